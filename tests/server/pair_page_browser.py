#!/usr/bin/python3
"""The phone page approved in a real browser (headless Chromium, no JavaScript
needed by the page): start vesk-server, open a pairing as an agent would, type
the challenge code into the page, approve, and check the pairing's state.

usage: pair_page_browser.py <vesk-server> <screenshot.png>
Exits 77 (skipped) when Chromium, chromedriver or Selenium are missing.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import urllib.request

SKIP = 77


def main():
    server_exe, shot = sys.argv[1], sys.argv[2]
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

    with tempfile.TemporaryDirectory() as data, tempfile.TemporaryDirectory() as profile:
        proc = subprocess.Popen([server_exe, "serve", "--listen", "127.0.0.1:0", "--data", data],
                                stderr=subprocess.PIPE, text=True)
        try:
            base = None
            for line in proc.stderr:
                m = re.search(r"serving on (\S+)", line)
                if m:
                    base = m.group(1)
                    break
            assert base, "server did not start"

            def post(path, body):
                req = urllib.request.Request(base + path, json.dumps(body).encode(),
                                             {"Content-Type": "application/json"})
                with urllib.request.urlopen(req, timeout=60) as r:
                    return json.load(r)

            started = post("/v1/pair/start", {"pub_key": "ab" * 32, "hostname": "laptop-7",
                                              "os": "linux", "arch": "amd64",
                                              "agent_version": "v0.6.2"})
            token, code = started["token"], started["code"]

            opts = webdriver.ChromeOptions()
            opts.binary_location = "/usr/bin/chromium"
            for flag in ("--headless", "--no-sandbox", "--disable-gpu",
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--no-first-run", "--user-data-dir=" + profile,
                         "--window-size=420,900"):
                opts.add_argument(flag)
            # The page must work with scripts off, as on a locked-down phone.
            opts.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
            driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
            try:
                driver.get(base + "/pair/" + token + "?name=laptop-7&org=ops")
                assert driver.find_element(By.NAME, "name").get_attribute("value") == "laptop-7"
                assert driver.find_element(By.NAME, "org").get_attribute("value") == "ops"
                assert code not in driver.page_source, "the page must never show the code"
                driver.find_element(By.NAME, "code").send_keys(code.replace("-", "").lower())
                driver.save_screenshot(shot)
                driver.find_element(By.CSS_SELECTOR, "button[value=approve]").click()
                # The answer is a new page; under load it may come after click returns.
                WebDriverWait(driver, 60).until(
                    ec.text_to_be_present_in_element((By.TAG_NAME, "h1"), "Machine approved"))
                assert "Machine approved" in driver.page_source, driver.page_source
            finally:
                driver.quit()
            state = post("/v1/pair/status", {"token": token})
            assert state["state"] == "approved", state
            assert state["machine"] == "ops-laptop-7", state
            print("approved as", state["machine"], "; screenshot", shot)
            return 0
        finally:
            proc.terminate()
            proc.wait(timeout=60)


if __name__ == "__main__":
    sys.exit(main())
