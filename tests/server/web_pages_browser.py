#!/usr/bin/python3
"""The operator pages in a real browser (headless Chromium, scripts off),
against a real vesk-server, a real `vesk run` agent and real console verbs:

- a plaintext `vesk exec` that the fleet policy holds is approved on the
  approvals panel, and the console's rerun then runs on the agent;
- a machine is revoked from the fleet page (with its confirmation step) and
  its agent exits 0;
- hostile host facts and commands render as text; a sealed command shows in
  the audit without its text.

usage: web_pages_browser.py <vesk-server> <vesk> <screenshot dir>
Exits 77 (skipped) when Chromium, chromedriver or Selenium are missing.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIP = 77
WAIT = 120  # seconds; generous, the machine may be loaded
HOSTILE = "<script>alert(\"h\")</script>'&\u0001\u202e"


class Proc:
    """A child whose standard error is collected as it arrives."""

    def __init__(self, argv, env, stdin=None):
        self.p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if stdin:
            self.p.stdin.write(stdin.encode())
            self.p.stdin.close()
        self.out, self.err = [], []
        self.cv = threading.Condition()
        self.threads = [threading.Thread(target=self._drain, args=(s, into), daemon=True)
                        for s, into in ((self.p.stdout, self.out), (self.p.stderr, self.err))]
        for t in self.threads:
            t.start()

    def _drain(self, stream, into):
        for line in iter(stream.readline, b""):
            with self.cv:
                into.append(line.decode(errors="replace"))
                self.cv.notify_all()
        with self.cv:
            self.cv.notify_all()

    def text(self):
        with self.cv:
            return "".join(self.out) + "".join(self.err)

    def wait_for(self, pattern, limit=WAIT):
        deadline = time.monotonic() + limit
        with self.cv:
            while True:
                m = re.search(pattern, "".join(self.out) + "".join(self.err))
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.p.poll() is not None and not any(t.is_alive() for t in self.threads)):
                    raise AssertionError("no %r in:\n%s" % (pattern, "".join(self.err)))
                self.cv.wait(min(left, 1.0))

    def finish(self, limit=WAIT):
        status = self.p.wait(timeout=limit)
        for t in self.threads:
            t.join(timeout=limit)
        return status

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def main():
    server_exe, vesk_exe, shots = sys.argv[1], sys.argv[2], sys.argv[3]
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support import expected_conditions as ec
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        print("selenium missing: skipped")
        return SKIP
    if not (os.path.exists("/usr/bin/chromium") and os.path.exists("/usr/bin/chromedriver")):
        print("chromium or chromedriver missing: skipped")
        return SKIP
    os.makedirs(shots, exist_ok=True)

    with tempfile.TemporaryDirectory() as root:
        data = os.path.join(root, "data")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("VESK_") and k.lower() not in
               ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        env["HOME"] = root

        def admin(*args, stdin=None):
            r = subprocess.run([server_exe, *args, "--data", data], input=stdin, env=env,
                               capture_output=True, text=True, timeout=WAIT)
            assert r.returncode == 0, r.stderr
            return r.stdout

        def new_key(name, scope):
            return admin("add-api-key", name, scope).strip().splitlines()[-1]

        enroll_key, console_key, admin_key = (new_key("fleet", "enroll"), new_key("ops", "console"),
                                              new_key("boss", "admin"))
        admin("set-policy", "-", stdin="deny:rm -rf\n")
        server = Proc([server_exe, "serve", "--listen", "127.0.0.1:0", "--data", data], env)
        procs = [server]
        driver = None
        try:
            base = server.wait_for(r"serving on (\S+)").group(1)

            def state(name):
                d = os.path.join(root, name)
                os.makedirs(d, mode=0o700, exist_ok=True)
                return dict(env, VESK_STATE_DIR=d)

            # The agent: enrolled with the API key, then `vesk run`.
            agent_env = state("agent")
            r = subprocess.run([vesk_exe, "register", "--server", base, "--api-key", "-",
                                "--name", "ops-web1"], input=enroll_key + "\n", env=agent_env,
                               capture_output=True, text=True, timeout=WAIT)
            assert r.returncode == 0, r.stdout + r.stderr
            agent = Proc([vesk_exe, "run"], agent_env)
            procs.append(agent)
            agent.wait_for(r"control plane identity verified")

            # A machine whose host facts are hostile (enrolled through the API).
            body = json.dumps({"api_key": enroll_key, "pub_key": "ab" * 32, "name": "ops-evil",
                               "hostname": HOSTILE, "os": HOSTILE, "arch": "amd64",
                               "agent_version": HOSTILE}).encode()
            req = urllib.request.Request(base + "/v1/register/apikey", body,
                                         {"Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=WAIT) as resp:
                assert json.load(resp)["machine"] == "ops-evil"

            console_env = state("console")
            path = os.path.join(console_env["VESK_STATE_DIR"], "console.json")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                json.dump({"server": base, "api_key": console_key}, f)

            def vesk(*args):
                return subprocess.run([vesk_exe, *args], env=console_env, capture_output=True,
                                      text=True, timeout=WAIT)

            # Held by the fleet policy; the command itself is harmless.
            target = os.path.join(root, "victim")
            os.mkdir(target)
            command = "rm -rf %s && echo '<script>alert(1)</script>' \"done\"" % target
            held = vesk("exec", "--no-e2e", "ops-web1", command)
            assert held.returncode == 3, held.stdout + held.stderr
            assert "pending approval" in held.stderr and "approvals panel" in held.stderr, held.stderr
            approval_id = re.search(r"approval (\d+)", held.stderr).group(1)
            sealed = vesk("exec", "ops-web1", "echo", "sealed-secret-words")
            assert sealed.returncode == 0 and "sealed-secret-words" in sealed.stdout, \
                sealed.stdout + sealed.stderr

            profile = os.path.join(root, "profile")
            opts = webdriver.ChromeOptions()
            opts.binary_location = "/usr/bin/chromium"
            for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--no-first-run", "--user-data-dir=" + profile,
                         "--window-size=412,1500"):
                opts.add_argument(flag)
            # Usable without scripts, as on a locked-down phone.
            opts.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
            driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
            driver.set_page_load_timeout(WAIT)
            wait = WebDriverWait(driver, WAIT)

            def shot(name):
                driver.save_screenshot(os.path.join(shots, name + ".png"))

            def no_markup_from_outside():
                assert not driver.find_elements(By.TAG_NAME, "script"), driver.page_source
                assert not driver.find_elements(By.TAG_NAME, "img"), driver.page_source

            # A console key cannot sign in.
            driver.get(base + "/ui/")
            wait.until(ec.presence_of_element_located((By.NAME, "key"))).send_keys(console_key)
            driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
            wait.until(ec.text_to_be_present_in_element((By.CLASS_NAME, "err"), "lacks the admin scope"))
            assert console_key not in driver.page_source
            shot("ui_signin_refused")

            driver.find_element(By.NAME, "key").send_keys(admin_key)
            driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
            wait.until(ec.title_contains("Approvals"))
            assert admin_key not in driver.page_source
            cookie = driver.get_cookie("vesk_session")
            assert cookie and cookie["httpOnly"] and cookie["sameSite"] == "Strict", cookie

            # The held command, exactly as the machine will get it.
            card = wait.until(ec.presence_of_element_located(
                (By.XPATH, "//div[@class='card'][.//h3[contains(., 'Approval %s')]]" % approval_id)))
            assert '"rm -rf %s && echo \'<script>alert(1)</script>\' \\"done\\""' % target in card.text, card.text
            assert "ops" in card.text and "ops-web1" in card.text, card.text
            no_markup_from_outside()
            shot("ui_approvals")
            card.find_element(By.CSS_SELECTOR, "button[value=approve]").click()
            wait.until(ec.text_to_be_present_in_element((By.CLASS_NAME, "note"),
                                                        "Approval %s approved" % approval_id))
            decided = driver.find_element(
                By.XPATH, "//div[@class='card'][.//h3[contains(., 'Approval %s')]]" % approval_id)
            assert "boss (web)" in decided.text, decided.text
            shot("ui_approvals_decided")

            rerun = vesk("exec", "--no-e2e", "ops-web1", command)
            assert rerun.returncode == 0, rerun.stdout + rerun.stderr
            assert "<script>alert(1)</script> done" in rerun.stdout, rerun.stdout
            assert not os.path.exists(target)

            # A streamed line from `vesk console` waits for its approval, then runs.
            target2 = os.path.join(root, "victim2")
            os.mkdir(target2)
            console = Proc([vesk_exe, "console", "ops-web1"], console_env,
                           stdin="rm -rf %s && echo streamed-ok\n" % target2)
            procs.append(console)
            stream_id = console.wait_for(r"pending approval was recorded \(id (\d+)\)").group(1)
            driver.get(base + "/ui/approvals")
            card = wait.until(ec.presence_of_element_located(
                (By.XPATH, "//div[@class='card'][.//h3[contains(., 'Approval %s')]]" % stream_id)))
            card.find_element(By.CSS_SELECTOR, "button[value=approve]").click()
            wait.until(ec.text_to_be_present_in_element((By.CLASS_NAME, "note"),
                                                        "Approval %s approved" % stream_id))
            console.wait_for(r"streamed-ok")
            assert console.finish() == 0, console.text()
            assert not os.path.exists(target2)

            # The fleet: hostile host facts as text; revoke with confirmation.
            driver.find_element(By.LINK_TEXT, "Fleet").click()
            wait.until(ec.title_contains("Fleet"))
            evil = driver.find_element(By.XPATH, "//div[@class='card'][.//h3[contains(., 'ops-evil')]]")
            assert '<script>alert("h")</script>\'&\\x01\\u202e' in evil.text, evil.text
            web1 = driver.find_element(By.XPATH, "//div[@class='card'][.//h3[contains(., 'ops-web1')]]")
            assert "online" in web1.text and "sha256:" in web1.text, web1.text
            no_markup_from_outside()
            shot("ui_fleet")
            web1.find_element(By.CSS_SELECTOR, "button[value=revoke]").click()
            wait.until(ec.title_contains("Revoke machine"))
            assert agent.p.poll() is None, "nothing happens before the confirmation"
            shot("ui_fleet_confirm")
            driver.find_element(By.CSS_SELECTOR, "main button.no").click()
            wait.until(ec.text_to_be_present_in_element((By.CLASS_NAME, "note"), "ops-web1 was revoked"))
            status = agent.finish()
            assert status == 0, "agent exited %d:\n%s" % (status, agent.text())
            web1 = driver.find_element(By.XPATH, "//div[@class='card'][.//h3[contains(., 'ops-web1')]]")
            assert "revoked" in web1.text and "Last seen" in web1.text, web1.text

            # The audit: newest first, the UI's own actions named by key, sealed text absent.
            driver.find_element(By.LINK_TEXT, "Audit").click()
            wait.until(ec.title_contains("Audit"))
            cards = driver.find_elements(By.CSS_SELECTOR, "main div.card")
            assert "revoke:boss" in cards[0].text, cards[0].text
            assert "sealed-secret-words" not in driver.page_source
            assert any("sealed" in c.text for c in cards)
            assert any("approve:boss" in c.text for c in cards)
            no_markup_from_outside()
            shot("ui_audit")
            driver.find_element(By.NAME, "machine").send_keys("ops-web1")
            driver.find_element(By.CSS_SELECTOR, "main form button").click()
            wait.until(ec.url_contains("machine=ops-web1"))
            assert all("ops-web1" in c.text for c in driver.find_elements(By.CSS_SELECTOR, "main div.card"))

            # Signing out ends the session.
            driver.find_element(By.CSS_SELECTOR, "header button").click()
            wait.until(ec.presence_of_element_located((By.NAME, "key")))
            driver.get(base + "/ui/fleet")
            wait.until(ec.presence_of_element_located((By.NAME, "key")))
            shot("ui_signin")
            print("approved, rerun, revoked (agent exit 0); screenshots in", shots)
            return 0
        finally:
            if driver is not None:
                driver.quit()
            for p in reversed(procs):
                p.stop()


if __name__ == "__main__":
    sys.exit(main())
