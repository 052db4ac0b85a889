#!/usr/bin/python3
"""The console page in headless Chromium (Selenium), and /metrics through
prometheus_client's own parser, against a real dravon-server with the example
plugin; then the page's login against a server with a token file.
Usage: browser_test.py <dravon-server> <screenshot.png>
The screenshot is the README's docs/console.png (scripts/update-screenshots.sh
copies it there), so that it follows the page."""
import os
import re
import signal
import socket
import threading
import subprocess
import sys
import tempfile
import time
import urllib.request

from prometheus_client.parser import text_string_to_metric_families
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


# Each wait is generous: the machine may be shared, and the server may run
# under a sanitizer. What is shown is checked exactly.
WAIT = 15

server_log = []  # every line the server wrote to stderr, read as it comes
driver = None


def fail(message):
    """Says what was seen, then (last, where a log is read from its end) what failed."""
    print("the server's log (last 20 lines):\n" + "".join(server_log[-20:]))
    if driver is not None:
        try:
            for entry in driver.get_log("browser"):
                print("browser console: %s" % entry.get("message"))
            print("page: state %r, reply %r, %d log lines, text box %r" % tuple(driver.execute_script(
                "return [document.getElementById('state').textContent, document.getElementById('reply').textContent,"
                " document.querySelectorAll('#log div').length, document.getElementById('text').value]")))
        except Exception as error:
            print("the page could not be read: %s" % error)
    print("FAILED: " + message)
    sys.exit(1)


def start_server(program, *options):
    del server_log[:]
    server = subprocess.Popen([program, "-v", *options, "-t", "0", "-u", "0", "-w", "0", "-p", "echo", "-f", "example.so"],
                              stderr=subprocess.PIPE, text=True)
    running = threading.Event()

    def read_log():  # all of it, so that the server never blocks on a full pipe
        for line in server.stderr:
            server_log.append(line)
            if "Running" in line:
                running.set()
        running.set()

    threading.Thread(target=read_log, daemon=True).start()
    running.wait(WAIT)
    log = "".join(server_log)
    web, tcp = re.search(r"Listening on web port (\d+)", log), re.search(r"Listening on TCP port (\d+)", log)
    if not web or not tcp:
        server.kill()
        fail("the server did not start")
    return server, int(web.group(1)), int(tcp.group(1))


def flood(port, rate, seconds):
    """SENDs to the echo plugin at about rate lines per second; the page
    hears every echo. Replies and echoes are read away."""
    client = socket.create_connection(("127.0.0.1", port))
    client.sendall(b"UNSUBSCRIBE echo\n")  # this client hears nothing but replies
    reader = threading.Thread(target=lambda: [None for _ in iter(lambda: client.recv(65536), b"")], daemon=True)
    reader.start()
    start = time.time()
    for tick in range(int(seconds * 100)):
        client.sendall(b"".join(b"TO echo flood %d\n" % (tick * 1000 + i) for i in range(rate // 100)))
        time.sleep(max(0, start + (tick + 1) / 100 - time.time()))
    return client


def lists_example(d):
    return [c.text for c in d.find_elements(By.CSS_SELECTOR, "#plugins td")][:2] == ["echo", "example"]


def log_shows(d, text):
    """Whether a line of the page's message log ends with text (read in the page: it may hold 1,000 lines)."""
    return d.execute_script("return [...document.querySelectorAll('#log div')].some(r => r.textContent.endsWith(arguments[0]))",
                            text)


def wait(driver, seconds, condition, what):
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.05).until(lambda d: condition(d))
    except Exception:
        fail(what)


def console(program, screenshot):
    """The page against a server without a token: plugins, a message and its
    echo, the plot, the metrics, a flood, the banner when the server goes."""
    server, port, tcp = start_server(program)
    try:
        driver.get("http://127.0.0.1:%d/" % port)
        wait(driver, WAIT, lists_example, "the plugin table does not list the example plugin")
        # The table comes over HTTP; the log and Send need the WebSocket.
        wait(driver, WAIT, lambda d: d.find_element(By.ID, "state").text == "connected" and d.find_element(By.ID, "send").is_enabled(),
             "the page did not connect")
        wait(driver, WAIT, lambda d: d.find_element(By.ID, "uptime").text.endswith(" s, 1 client"),
             "the header does not count one client: %r" % driver.find_element(By.ID, "uptime").text)
        driver.find_element(By.ID, "text").send_keys("hello browser")
        sent = time.time()
        driver.find_element(By.ID, "send").click()
        wait(driver, WAIT, lambda d: log_shows(d, "echo hello browser"), "the echo did not appear in the log")
        print("echo shown after %.0f ms" % ((time.time() - sent) * 1000))
        # The plot draws the echo plugin's rate in its colour (#2563eb).
        drawn = """
            const c = document.getElementById('plot'), d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let n = 0;
            for (let i = 0; i < d.length; i += 4) if (d[i] < 60 && d[i + 1] < 120 && d[i + 2] > 200 && d[i + 3] > 200) ++n;
            return n;"""
        wait(driver, WAIT, lambda d: d.execute_script(drawn) > 20, "the plot shows no line for the echo plugin")

        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port) as response:
            text = response.read().decode()
        families = {family.name: family for family in text_string_to_metric_families(text)}
        for name in ("dravon_uptime_seconds", "dravon_clients", "dravon_messages_delivered", "dravon_messages_sent",
                     "dravon_messages_waiting", "dravon_messages_dropped", "dravon_plugin_running"):
            if name not in families:
                fail("no metric family %s in:\n%s" % (name, text))
        delivered = {s.labels["subscriber"]: s.value for s in families["dravon_messages_delivered"].samples
                     if s.name == "dravon_messages_delivered_total"}
        if delivered.get("echo") != 1.0:
            fail("echo's delivered counter is %s, not 1" % delivered.get("echo"))
        if families["dravon_clients"].samples[0].value != 1.0:
            fail("the page is not the one client")

        driver.save_screenshot(screenshot)

        # 10,000 messages a second for 2 s: the page keeps at most 1,000 lines
        # and still answers a click.
        flooder = flood(tcp, 10000, 2)
        driver.find_element(By.ID, "text").send_keys("after the flood")
        sent = time.time()
        driver.find_element(By.ID, "send").click()
        wait(driver, WAIT, lambda d: log_shows(d, "echo after the flood"), "the page did not show an echo after a flood")
        print("echo after the flood shown after %.0f ms" % ((time.time() - sent) * 1000))
        rows = driver.execute_script("return document.querySelectorAll('#log div').length")
        if rows > 1000:
            fail("the log keeps %d lines" % rows)
        print("after the flood: %d lines kept, %s" % (rows, driver.find_element(By.ID, "skipped").text or "none skipped"))
        flooder.close()
        driver.find_element(By.ID, "clear").click()

        os.kill(server.pid, signal.SIGKILL)
        server.wait()
        wait(driver, WAIT, lambda d: d.find_element(By.ID, "banner").is_displayed(),
             "no banner after the server went away")
    finally:
        if server.poll() is None:
            server.kill()


def recorder(program):
    """With [record], the page shows the recorder's state and starts and
    stops it."""
    with tempfile.TemporaryDirectory() as directory:
        os.mkdir(os.path.join(directory, "records"))
        config = os.path.join(directory, "dravon.toml")
        with open(config, "w") as out:
            out.write('[record]\npath = "records"\nflush_ms = 50\n')
        server, port, _ = start_server(program, "-c", config)
        try:
            driver.get("http://127.0.0.1:%d/" % port)
            wait(driver, WAIT, lambda d: d.find_element(By.ID, "record").text.startswith("on: " + directory + "/records/dravon-")
                 and d.find_element(By.ID, "recordtoggle").text == "Stop" and d.find_element(By.ID, "recordtoggle").is_enabled(),
                 "the page does not show the recording: %r" % driver.find_element(By.ID, "record").text)
            driver.find_element(By.ID, "recordtoggle").click()
            wait(driver, WAIT, lambda d: d.find_element(By.ID, "record").text.startswith("off (") and
                 d.find_element(By.ID, "recordtoggle").text == "Start",
                 "the recording did not stop: %r" % driver.find_element(By.ID, "record").text)
            driver.find_element(By.ID, "recordtoggle").click()
            wait(driver, WAIT, lambda d: d.find_element(By.ID, "record").text.startswith("on: "),
                 "the recording did not start again: %r" % driver.find_element(By.ID, "record").text)
            if len(os.listdir(os.path.join(directory, "records"))) != 2:
                fail("not two recordings: %s" % os.listdir(os.path.join(directory, "records")))
        finally:
            server.kill()
            server.wait()


def log_in(program):
    """With a token file, the page asks for the token; a wrong one is refused
    and asked for again, the right one opens both the HTTP API and the
    WebSocket."""
    with tempfile.TemporaryDirectory() as directory:
        token_file, config = os.path.join(directory, "token"), os.path.join(directory, "dravon.toml")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
            out.write("s3cret-token-for-tests\n")
        with open(config, "w") as out:
            out.write('[server]\ntoken_file = "%s"\n' % token_file)
        server, port, _ = start_server(program, "-c", config)
        try:
            driver.get("http://127.0.0.1:%d/" % port)
            wait(driver, WAIT, lambda d: d.find_element(By.ID, "token").is_displayed(), "the page did not ask for a token")
            if driver.find_elements(By.CSS_SELECTOR, "#plugins td"):
                fail("the plugin table is shown without a token")
            wait(driver, WAIT, lambda d: d.find_element(By.ID, "state").text == "token needed",
                 "the header does not say that a token is needed: %r" % driver.find_element(By.ID, "state").text)
            # A wrong token is said once and not tried again; the right one
            # connects.
            for token, reply, state in (("wrong", "ERROR bad token", "wrong token"), ("s3cret-token-for-tests", "OK", "connected")):
                driver.find_element(By.ID, "token").clear()
                driver.find_element(By.ID, "token").send_keys(token + "\n")  # Enter submits
                wait(driver, WAIT, lambda d: d.find_element(By.ID, "reply").text == reply and
                     d.find_element(By.ID, "state").text == state,
                     "the token %r did not get %r and %r" % (token, reply, state))
                if token == "wrong":
                    time.sleep(1.5)
                    refusals = "".join(server_log).count("gave a wrong token")
                    if refusals != 1 or driver.find_element(By.ID, "send").is_enabled():
                        fail("after a wrong token: %d refusals in the log, Send enabled: %s" %
                             (refusals, driver.find_element(By.ID, "send").is_enabled()))
            wait(driver, WAIT, lists_example, "the plugin table is not shown after logging in")
            if driver.find_element(By.ID, "token").is_displayed():
                fail("the token box is still shown after logging in")
            driver.find_element(By.ID, "text").send_keys("hello with a token")
            driver.find_element(By.ID, "send").click()
            wait(driver, WAIT, lambda d: log_shows(d, "echo hello with a token"), "no echo after logging in")
            if "s3cret-token-for-tests" in "".join(server_log):
                fail("the token is in the server's log")
        finally:
            server.kill()
            server.wait()


def main():
    global driver
    program, screenshot = sys.argv[1], sys.argv[2]
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,1000"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        console(program, screenshot)
        log_in(program)
        recorder(program)
    finally:
        driver.quit()
    print("passed; screenshot in " + screenshot)


if __name__ == "__main__":
    main()
