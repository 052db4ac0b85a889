#!/usr/bin/python3
"""The console page in headless Chromium (Selenium), and /metrics through
prometheus_client's own parser, against a real dravon-server with the example
plugin. Usage: browser_test.py <dravon-server> <screenshot.png>"""
import os
import re
import signal
import socket
import threading
import subprocess
import sys
import time
import urllib.request

from prometheus_client.parser import text_string_to_metric_families
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def fail(message):
    print("FAILED: " + message)
    sys.exit(1)


def start_server(program):
    server = subprocess.Popen([program, "-v", "-t", "0", "-u", "0", "-w", "0", "-p", "echo", "-f", "example.so"],
                              stderr=subprocess.PIPE, text=True)
    log = ""
    deadline = time.time() + 10
    while "Running" not in log and time.time() < deadline:
        line = server.stderr.readline()
        if not line:
            break
        log += line
    web, tcp = re.search(r"Listening on web port (\d+)", log), re.search(r"Listening on TCP port (\d+)", log)
    if not web or not tcp:
        server.kill()
        fail("the server did not start:\n" + log)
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


def wait(driver, seconds, condition, what):
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.05).until(lambda d: condition(d))
    except Exception:
        fail(what)


def main():
    program, screenshot = sys.argv[1], sys.argv[2]
    server, port, tcp = start_server(program)
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,1000"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get("http://127.0.0.1:%d/" % port)
        wait(driver, 5, lambda d: [c.text for c in d.find_elements(By.CSS_SELECTOR, "#plugins td")][:2] == ["echo", "example"],
             "the plugin table does not list the example plugin")
        driver.find_element(By.ID, "text").send_keys("hello browser")
        sent = time.time()
        driver.find_element(By.ID, "send").click()
        wait(driver, 2, lambda d: any(row.text.endswith("echo hello browser")
                                      for row in d.find_elements(By.CSS_SELECTOR, "#log div")),
             "the echo did not appear in the log within 2 s")
        print("echo shown after %.0f ms" % ((time.time() - sent) * 1000))
        # The plot draws the echo plugin's rate in its colour (#2563eb).
        drawn = """
            const c = document.getElementById('plot'), d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let n = 0;
            for (let i = 0; i < d.length; i += 4) if (d[i] < 60 && d[i + 1] < 120 && d[i + 2] > 200 && d[i + 3] > 200) ++n;
            return n;"""
        wait(driver, 5, lambda d: d.execute_script(drawn) > 20, "the plot shows no line for the echo plugin")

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
        # and still answers a click at once.
        flooder = flood(tcp, 10000, 2)
        driver.find_element(By.ID, "text").send_keys("after the flood")
        driver.find_element(By.ID, "send").click()
        wait(driver, 2, lambda d: d.execute_script(
            "return [...document.querySelectorAll('#log div')].some(r => r.textContent.endsWith('echo after the flood'))"),
             "the page did not show an echo within 2 s after a flood")
        rows = driver.execute_script("return document.querySelectorAll('#log div').length")
        if rows > 1000:
            fail("the log keeps %d lines" % rows)
        print("after the flood: %d lines kept, %s" % (rows, driver.find_element(By.ID, "skipped").text or "none skipped"))
        flooder.close()
        driver.find_element(By.ID, "clear").click()

        os.kill(server.pid, signal.SIGKILL)
        server.wait()
        wait(driver, 5, lambda d: d.find_element(By.ID, "banner").is_displayed(),
             "no banner after the server went away")
    finally:
        driver.quit()
        if server.poll() is None:
            server.kill()
    print("passed; screenshot in " + screenshot)


if __name__ == "__main__":
    main()
