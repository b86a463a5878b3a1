#!/usr/bin/python3
"""Enrollment by QR, end to end: vesk-server with TLS, `vesk register` on a
terminal of its own, the phone's part done in headless Chromium from the
URL the QR code holds (the challenge code typed from the terminal), then
`vesk run` connects as the approved machine and a sealed console command
runs on it.

usage: enroll_browser.py <vesk> <vesk-server> <screenshot.png>
Exits 77 (skipped) when Chromium, chromedriver or Selenium are missing.
"""
import base64
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
DEADLINE = 120  # seconds for any one thing to show up, however loaded the machine


class Proc:
    """A child whose standard output and error are collected as they come."""

    def __init__(self, argv, env, stdin=subprocess.DEVNULL):
        self.p = subprocess.Popen(argv, env=env, stdin=stdin, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.out, self.err = b"", b""
        self.cv = threading.Condition()
        self.threads = [threading.Thread(target=self._drain, args=(s, n), daemon=True)
                        for s, n in ((self.p.stdout, "out"), (self.p.stderr, "err"))]
        for t in self.threads:
            t.start()

    def _drain(self, stream, name):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self.cv:
                setattr(self, name, getattr(self, name) + chunk)
                self.cv.notify_all()
        with self.cv:
            self.cv.notify_all()

    def text(self):
        with self.cv:
            return (self.out + self.err).decode(errors="replace")

    def wait_for(self, needle):
        """True once the output holds needle; False at the deadline or when the process ended."""
        with self.cv:
            return self.cv.wait_for(
                lambda: needle.encode() in self.out + self.err or self.p.poll() is not None,
                DEADLINE) and needle.encode() in self.out + self.err

    def wait(self):
        try:
            status = self.p.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            self.p.kill()
            status = self.p.wait()
        for t in self.threads:
            t.join(DEADLINE)
        return status

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        self.wait()


def run(argv, env, stdin=None):
    r = subprocess.run(argv, env=env, input=stdin, capture_output=True, text=True, timeout=DEADLINE)
    return r.returncode, r.stdout, r.stderr


def make_pki(d):
    """A throwaway CA and a certificate for 127.0.0.1; gives the certificate's SPKI hash."""
    def ossl(*args, stdin=None):
        r = subprocess.run(["openssl", *args], input=stdin, capture_output=True, check=True)
        return r.stdout
    ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-days", "1", "-subj", "/CN=vesk test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-subj", "/CN=localhost", "-keyout", d + "/server.key", "-out", d + "/server.csr")
    with open(d + "/server.ext", "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    ossl("x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-days", "1", "-extfile", d + "/server.ext", "-out", d + "/server.pem")
    pub = ossl("x509", "-in", d + "/server.pem", "-pubkey", "-noout")
    der = ossl("pkey", "-pubin", "-outform", "der", stdin=pub)
    return base64.b64encode(ossl("dgst", "-sha256", "-binary", stdin=der)).decode()


def decode_terminal_qr(banner, scratch):
    """What a phone camera reads from the QR code drawn in the terminal (light
    modules are block glyphs, two module rows a line); None without zbarimg."""
    if subprocess.run(["sh", "-c", "command -v zbarimg"], capture_output=True).returncode != 0:
        return None
    lines = [l for l in banner.split("\n") if l and set(l) <= set("\u2588\u2580\u2584 ")]
    rows = []
    for line in lines:
        upper = [c in "\u2588\u2580" for c in line]
        lower = [c in "\u2588\u2584" for c in line]
        rows += [upper, lower]
    width, scale = max(len(r) for r in rows), 8
    pgm = scratch + "/qr.pgm"
    with open(pgm, "wb") as f:
        f.write(b"P5 %d %d 255\n" % (width * scale, len(rows) * scale))
        for r in rows:
            r = r + [True] * (width - len(r))
            line = b"".join((b"\xff" if light else b"\x00") * scale for light in r)
            f.write(line * scale)
    r = subprocess.run(["zbarimg", "--quiet", "--raw", pgm], capture_output=True, text=True)
    return r.stdout.strip()


def main():
    vesk, server_exe, shot = sys.argv[1], sys.argv[2], sys.argv[3]
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        print("selenium missing: skipped")
        return SKIP
    if not (os.path.exists("/usr/bin/chromium") and os.path.exists("/usr/bin/chromedriver")):
        print("chromium or chromedriver missing: skipped")
        return SKIP

    with tempfile.TemporaryDirectory() as root:
        spki = make_pki(root)
        data, agent_dir, console_dir, profile = (os.path.join(root, n)
                                                 for n in ("data", "agent", "console", "profile"))
        for d in (data, console_dir, profile):
            os.mkdir(d, 0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("VESK_") and k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
        env.update(HOME=root, SSL_CERT_FILE=root + "/ca.pem")

        server = Proc([server_exe, "serve", "--listen", "127.0.0.1:0", "--tls-cert", root + "/server.pem",
                       "--tls-key", root + "/server.key", "--data", data], env)
        procs = [server]
        driver = None
        try:
            assert server.wait_for("serving on "), server.text()
            assert server.wait_for("\n"), server.text()
            base = re.search(r"serving on (https://\S+)", server.text()).group(1)

            # The machine's terminal: the banner, then a wait for the phone.
            agent_env = dict(env, VESK_STATE_DIR=agent_dir)
            register = Proc([vesk, "register", "--server", base, "--org", "acme"], agent_env)
            procs.append(register)
            assert register.wait_for("Waiting for approval"), register.text()
            banner = register.out.decode()
            printed = re.search(r"\n     (https://\S+/pair/\S+)\n", banner).group(1)
            code = re.search(r"\x1b\[1m(.+?)\x1b\[0m", banner).group(1)
            scanned = decode_terminal_qr(banner, root)
            if scanned is not None:
                assert scanned == printed, (scanned, printed)

            opts = webdriver.ChromeOptions()
            opts.binary_location = "/usr/bin/chromium"
            for flag in ("--headless", "--no-sandbox", "--disable-gpu",
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--no-first-run", "--user-data-dir=" + profile,
                         "--window-size=420,900",
                         # Trusts this one certificate only, as a phone given the CA would.
                         "--ignore-certificate-errors-spki-list=" + spki):
                opts.add_argument(flag)
            opts.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
            driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
            driver.set_page_load_timeout(DEADLINE)
            driver.get(scanned or printed)
            assert driver.find_element(By.NAME, "org").get_attribute("value") == "acme", driver.page_source
            assert code not in driver.page_source, "the page must never show the code"
            name = driver.find_element(By.NAME, "name")
            name.clear()
            name.send_keys("kiosk-1")
            driver.find_element(By.NAME, "code").send_keys(code)
            driver.save_screenshot(shot)
            form = driver.find_element(By.TAG_NAME, "form")
            driver.find_element(By.CSS_SELECTOR, "button[value=approve]").click()
            # The answer is a new page; under load it may come after click returns.
            def form_gone(_):
                try:
                    form.is_enabled()
                    return False
                except StaleElementReferenceException:
                    return True
                except WebDriverException as e:
                    # Caught while the page is being replaced, chromedriver can
                    # say so in its own words instead of "stale".
                    if "does not belong to the document" in str(e):
                        return True
                    raise
            WebDriverWait(driver, DEADLINE).until(form_gone)
            assert "Machine approved" in driver.page_source, driver.page_source
            driver.quit()
            driver = None

            # The machine claims the pairing and keeps the name chosen on the phone.
            assert register.wait() == 0, register.text()
            assert 'Enrolled as machine "acme-kiosk-1" (server key pinned).' in register.text(), register.text()
            for f in ("config.json", "agent.key", "e2e.key"):
                assert os.path.exists(os.path.join(agent_dir, f)), f

            agent = Proc([vesk, "run"], agent_env)
            procs.append(agent)
            assert agent.wait_for('as "acme-kiosk-1" (control plane identity verified)'), agent.text()

            status, key, err = run([server_exe, "add-api-key", "ops", "console", "--data", data], env)
            assert status == 0, err
            key = key.strip().split("\n")[-1]
            with open(os.open(console_dir + "/console.json", os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write('{"server": "%s", "api_key": "%s"}\n' % (base, key))
            console_env = dict(env, VESK_STATE_DIR=console_dir)
            status, out, err = run([vesk, "exec", "--e2e", "acme-kiosk-1", "echo paired-$((6*7))"],
                                   console_env)
            assert status == 0, (status, out, err)
            assert out == "paired-42\n", out
            assert err.startswith("vesk: pinned the E2E key for acme-kiosk-1 (sha256:"), err
            print("enrolled and ran a sealed command as acme-kiosk-1; screenshot", shot)
            return 0
        finally:
            if driver is not None:
                driver.quit()
            for p in reversed(procs):
                p.stop()


if __name__ == "__main__":
    sys.exit(main())
