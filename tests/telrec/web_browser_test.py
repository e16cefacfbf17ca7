#!/usr/bin/python3
"""telrec's page in headless chromium, run by web_browser_test.cpp.

The service listens at $TELREC_URL; "vtel COMMAND" lines on standard output
ask the test program to act on the virtual telephone, which answers "ok" on
standard input. Exits 0 when every check passed; the first failure ends it
with its reason.
"""
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

URL = os.environ["TELREC_URL"]
TOKEN = os.environ["TELREC_TOKEN"]
LOGIN = os.environ["TELREC_LOGIN"]  # what telrec open gave xdg-open
DATA = os.environ["TELREC_DATA"]
ARTIFACTS = os.environ["TELREC_ARTIFACTS"]


def log(text):
    print(text, flush=True)


def vtel(command):
    print("vtel " + command, flush=True)
    reply = sys.stdin.readline().strip()
    if reply != "ok":
        raise AssertionError(f"vtel {command}: {reply}")


def check(ok, what):
    if not ok:
        raise AssertionError(what)


def rows():
    db = sqlite3.connect(f"file:{DATA}/calls.db?mode=ro", uri=True)
    try:
        return db.execute(
            "SELECT id, number, status, recording FROM calls ORDER BY id").fetchall()
    finally:
        db.close()


def wait_for(what, cond, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            value = cond()
        except StaleElementReferenceException:
            value = None  # the page redrew the list meanwhile
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def status_of(url, headers=None, method="GET"):
    req = urllib.request.Request(url, headers=headers or {}, method=method,
                                 data=b"" if method == "POST" else None)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def make_calls():
    # An answered incoming call of about three seconds, an outgoing one,
    # and one that rang unanswered.
    vtel("call 88123456")
    vtel("ring")
    time.sleep(0.3)
    vtel("handset up")
    time.sleep(3.5)
    vtel("handset down")
    wait_for("the first call's row", lambda: len(rows()) == 1 and rows()[0][2] == "recorded")
    vtel("handset up")
    vtel("key 0 3 0")
    vtel("dialdone")
    time.sleep(1.5)
    vtel("handset down")
    vtel("call 5551234")
    vtel("ring")
    wait_for("three closed calls",
             lambda: len(rows()) == 3 and all(r[2] != "in progress" for r in rows()))


def browser(profile):
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--autoplay-policy=no-user-gesture-required", "--window-size=1280,1000",
                "--no-first-run", "--no-default-browser-check", f"--user-data-dir={profile}"):
        options.add_argument(arg)
    options.binary_location = "/usr/bin/chromium"
    service = Service(executable_path="/usr/bin/chromedriver",
                      log_path=os.path.join(ARTIFACTS, "chromedriver.log"))
    return webdriver.Chrome(service=service, options=options)


def call_rows(d):
    return d.find_elements(By.CSS_SELECTOR, "#calls tbody tr.call")


def numbers(d):
    return d.execute_script(
        "return [...document.querySelectorAll('#calls tbody tr.call .number')]"
        ".map(e => e.textContent)")


def row_of(d, number):
    for r in call_rows(d):
        if r.find_element(By.CSS_SELECTOR, ".number").text == number:
            return r
    return None


def search(d, number="", direction=""):
    box = d.find_element(By.NAME, "number")
    box.clear()
    box.send_keys(number)
    Select(d.find_element(By.NAME, "direction")).select_by_value(direction)
    d.find_element(By.CSS_SELECTOR, "#search button[type=submit]").click()


def main():
    started = time.monotonic()
    make_calls()
    log(f"calls made in {time.monotonic() - started:.1f} s")

    # Refused: no session, a rebound name, a POST without the page's header,
    # another user with the right cookie.
    cookie = {"Cookie": "telrec_session=" + TOKEN}
    port = URL.rsplit(":", 1)[1]
    first = rows()[0][0]
    check(status_of(URL + "/api/calls") == 403, "a request without the secret was served")
    check(status_of(URL + "/api/calls", {**cookie, "Host": f"evil.example:{port}"}) == 403,
          "a request for another Host was served")
    check(status_of(f"{URL}/api/calls/{first}/delete", cookie, "POST") == 403,
          "a POST without the header was served")
    if os.geteuid() == 0:  # only root can be another user for a moment
        other = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s", "-o",
             "/dev/null", "-w", "%{http_code}", "-b", "telrec_session=" + TOKEN,
             URL + "/api/calls"], capture_output=True, text=True, check=False)
        check(other.stdout == "403", f"another user's request got {other.stdout!r}")
    else:
        log("not root: the request of another user is left out")
    check(len(rows()) == 3, "a refused request changed the log")

    with tempfile.TemporaryDirectory() as profile:
        d = browser(profile)
        try:
            page_started = time.monotonic()
            d.get(LOGIN)
            check(d.current_url == URL + "/", f"the login stayed at {d.current_url}")
            wait_for("the three calls", lambda: len(call_rows(d)) == 3)
            # Newest first.
            check(numbers(d) == ["5551234", "030", "88123456"], f"the list: {numbers(d)}")
            check(d.get_cookie("telrec_session")["httpOnly"], "the cookie is readable by scripts")
            check(d.execute_script("return document.cookie") == "", "a script sees the cookie")
            # The page's own script cannot POST without the header either.
            status = d.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                f"fetch('/api/calls/{first}/delete', {{method: 'POST'}}).then(r => done(r.status));")
            check(status == 403, f"a POST without the header from the page got {status}")

            # Search narrows, then shows all again.
            search(d, "8812")
            wait_for("the search by number", lambda: numbers(d) == ["88123456"])
            search(d, "", "missed")
            wait_for("the search by direction", lambda: numbers(d) == ["5551234"])
            search(d, "", "")
            wait_for("all calls again", lambda: len(call_rows(d)) == 3)
            bars = d.find_elements(By.CSS_SELECTOR, "#chart-hours rect.bar")
            check(len(bars) == 24, f"{len(bars)} bars for the hours")
            check(len(d.find_elements(By.CSS_SELECTOR, "#chart-days rect.bar")) >= 1,
                  "no bars for the days")

            # A call in progress appears within a second or two and ends.
            vtel("call 4711")
            vtel("ring")
            vtel("handset up")
            wait_for("the call in progress", lambda: "4711" in d.find_element(By.ID, "live").text
                     and d.find_element(By.ID, "live").is_displayed(), 10)
            wait_for("its row in progress", lambda: row_of(d, "4711") is not None and
                     "in-progress" in row_of(d, "4711").get_attribute("class"), 10)
            time.sleep(1.5)
            vtel("handset down")
            wait_for("the call's end", lambda: not d.find_element(By.ID, "live").is_displayed()
                     and row_of(d, "4711") is not None and
                     row_of(d, "4711").find_element(By.CSS_SELECTOR, ".status").text ==
                     "recorded", 15)

            # The player plays the recording and seeks to its middle.
            audio = row_of(d, "88123456").find_element(By.TAG_NAME, "audio")
            d.execute_script("arguments[0].muted = true;", audio)
            played = d.execute_async_script(
                "const [a, done] = arguments;"
                "a.play().then(() => done('ok'), e => done(String(e)));", audio)
            check(played == "ok", f"play(): {played}")
            wait_for("playback to advance",
                     lambda: d.execute_script("return arguments[0].currentTime", audio) > 0.5, 10)
            duration = d.execute_script("return arguments[0].duration", audio)
            check(2.5 < duration < 6, f"the recording lasts {duration} s")
            seeked = d.execute_async_script(
                "const [a, done] = arguments;"
                "a.addEventListener('seeked', () => done(a.currentTime), {once: true});"
                "a.currentTime = a.duration / 2;", audio)
            check(abs(seeked - duration / 2) < 0.5, f"seeked to {seeked} of {duration}")
            wait_for("playback after the seek", lambda: d.execute_script(
                "return arguments[0].currentTime", audio) > seeked + 0.3, 10)
            d.execute_script("arguments[0].pause()", audio)
            link = row_of(d, "88123456").find_element(By.CSS_SELECTOR, "a.download")
            check(link.get_attribute("href").endswith("/recording?download=1"),
                  "the download link")

            d.save_screenshot(os.path.join(ARTIFACTS, "telrec-page.png"))

            # Delete with the confirmation: row and file go.
            target = [r for r in rows() if r[1] == "030"][0]
            check(target[3] and os.path.exists(target[3]), "the call to delete has no file")
            row_of(d, "030").find_element(By.CSS_SELECTOR, "button.delete").click()
            dialog = d.find_element(By.ID, "confirm")
            wait_for("the confirmation", dialog.is_displayed, 5)
            check("030" in dialog.text, "the confirmation names another call")
            d.find_element(By.ID, "confirm-cancel").click()
            time.sleep(0.5)
            check(row_of(d, "030") is not None and len(rows()) == 4, "cancel deleted the call")
            row_of(d, "030").find_element(By.CSS_SELECTOR, "button.delete").click()
            wait_for("the confirmation", dialog.is_displayed, 5)
            d.find_element(By.ID, "confirm-delete").click()
            wait_for("the row to go", lambda: row_of(d, "030") is None)
            check(all(r[0] != target[0] for r in rows()), "the row is still in the log")
            check(not os.path.exists(target[3]), "the recording is still there")

            # Sixty calls of an older year: the list goes in pages of 50.
            db = sqlite3.connect(f"{DATA}/calls.db", timeout=10)
            with db:
                for i in range(60):
                    day = f"2020-03-{1 + i // 3:02d}"
                    hour = f"{9 + i % 3:02d}:00:00"
                    db.execute(
                        "INSERT INTO calls (uuid, desk, serial, product, direction, number, "
                        "start_local, start_utc, status, source) VALUES (?, 'desk', 'A1B2', "
                        "'Phone', 'missed', ?, ?, ?, 'missed', 'uploaded')",
                        (f"old-{i}", f"7000{i:02d}", f"{day} {hour}", f"{day}T{hour}Z"))
            db.close()
            d.refresh()
            wait_for("the first page", lambda: len(call_rows(d)) == 50)
            first_page = numbers(d)
            check(first_page[:3] == ["4711", "5551234", "88123456"], f"first page: {first_page}")
            d.find_element(By.ID, "older").click()
            wait_for("the second page", lambda: len(call_rows(d)) == 13)
            second_page = numbers(d)
            check(not set(first_page) & set(second_page), "a call on both pages")
            check(second_page[-1] == "700000", f"the oldest call last: {second_page}")
            check(not d.find_element(By.ID, "older").is_enabled(), "Older after the last page")
            d.find_element(By.ID, "newer").click()
            wait_for("the first page again", lambda: numbers(d) == first_page)
            check(not d.find_element(By.ID, "newer").is_enabled(), "Newer on the first page")
            # A date range (the date fields set as a person's picker would)
            # and a telephone: the list and the per-day chart follow.
            d.execute_script(
                "const f = document.getElementById('search');"
                "f.since.value = '2020-03-01'; f.until.value = '2020-03-05';")
            Select(d.find_element(By.NAME, "telephone")).select_by_value("A1B2")
            d.find_element(By.CSS_SELECTOR, "#search button[type=submit]").click()
            wait_for("the calls of five days", lambda: len(call_rows(d)) == 15)
            wait_for("a bar per day", lambda: len(
                d.find_elements(By.CSS_SELECTOR, "#chart-days rect.bar")) == 5)
            d.find_element(By.CSS_SELECTOR, "#search button[type=reset]").click()
            wait_for("all calls after Clear", lambda: len(call_rows(d)) == 50)

            # A narrow window: the calls become cards, nothing wider than it.
            d.set_window_size(420, 900)
            time.sleep(0.5)
            wide = d.execute_script(
                "return document.documentElement.scrollWidth > window.innerWidth + 1")
            check(not wide, "the page scrolls sideways in a narrow window")
            head = d.find_element(By.CSS_SELECTOR, "#calls thead")
            check(not head.is_displayed(), "the table's head in a narrow window")
            d.save_screenshot(os.path.join(ARTIFACTS, "telrec-page-narrow.png"))
            # The session gone (as after a restart of telrec, which makes a
            # new secret): the page says how to come back.
            d.delete_all_cookies()
            wait_for("the page to notice", lambda: "telrec open" in
                     d.find_element(By.ID, "message").text, 5)
            log(f"browser part took {time.monotonic() - page_started:.1f} s")
        except Exception:
            # What the page showed and said, for the failure's reader.
            d.save_screenshot(os.path.join(ARTIFACTS, "telrec-page-failed.png"))
            for entry in d.get_log("browser"):
                log(f"console: {entry['level']} {entry['message']}")
            log("page text: " + d.find_element(By.TAG_NAME, "body").text.replace("\n", " | "))
            raise
        finally:
            d.quit()
    log(f"all checks passed in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # pylint: disable=broad-except
        print(f"FAILED: {type(e).__name__}: {e}", flush=True)
        sys.exit(1)
