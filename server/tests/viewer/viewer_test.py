#!/usr/bin/python3
"""The live view and then the recording of the same run in the viewer robot
teams use (the Foxglove Studio 1.48.0 web app, headless in Chromium, driven
by view.mjs), with one layout: raw messages of /echo, a plot of its field
speed, the map of the GPS plugin's typed channel /where/fix (fixes from a
stand-in gpsd), the log from warnings up, and (where the SDK's test built
it) a field of the typed channel of the plugin template built against the
installed SDK, under an identifier with '-' (front-shout: the viewers'
message paths take it unquoted). The recording, played through,
must list every topic the live view listed with the same schema, show the
same panel contents, and both must have nothing in their Problems tab.

Usage: viewer_test.py <dravon-server> <plugin dir> <test plugin dir> <viewer dir> <screenshots dir> [<template dir>]
(the viewer dir: view.mjs, shell.html, layout.json and their npm ci.)
Exit status 77 (skipped) when Chromium cannot start here."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

WAIT = 60  # seconds, at most, for what a busy machine may take (a wait ends as soon as it is met)
server_log = []


def fail(message, *seen):
    print("the server's log (last 20 lines):\n" + "".join(server_log[-20:]))
    for what in seen:
        print(json.dumps(what, indent=1))
    print("FAILED: " + message)
    sys.exit(1)


class Viewer:
    """view.mjs: one JSON command a line in, one JSON answer a line out."""

    def __init__(self, directory, recordings, shots):
        self.child = subprocess.Popen(["node", os.path.join(directory, "view.mjs"), recordings,
                                       os.path.join(directory, "layout.json"), shots],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.child.stdout.readline()
        if not first:
            status = self.child.wait()
            if status == 77:
                print("SKIPPED: Chromium cannot start here")
                sys.exit(77)
            fail("view.mjs ended at its start (status %d)" % status)
        self.port = json.loads(first)["port"]

    def ask(self, command):
        self.child.stdin.write(json.dumps(command) + "\n")
        self.child.stdin.flush()
        answer = self.child.stdout.readline()
        if not answer:
            fail("view.mjs ended on %r" % command)
        answer = json.loads(answer)
        if answer.get("event") == "error":
            fail("view.mjs: %s" % answer["error"])
        return answer

    def quit(self):
        self.child.stdin.write('{"quit": true}\n')
        self.child.stdin.flush()
        self.child.wait(30)


def start_server(program, config):
    del server_log[:]
    server = subprocess.Popen([program, "-v", "-c", config], stderr=subprocess.PIPE, text=True)
    running = threading.Event()

    def read_log():  # all of it, so that the server never blocks on a full pipe
        for line in server.stderr:
            server_log.append(line)
            if "Running" in line:
                running.set()

    threading.Thread(target=read_log, daemon=True).start()
    if not running.wait(WAIT):
        fail("the server did not start")
    line = next(line for line in server_log if "Running" in line)
    tcp = int(re.search(r"TCP port (\d+)", line).group(1))
    web = int(re.search(r"http://localhost:(\d+)/", line).group(1))
    return server, tcp, web


class Client:
    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.buffer = b""

    def line(self):
        while b"\n" not in self.buffer:
            data = self.socket.recv(4096)
            if not data:
                fail("the server closed the line client")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def say(self, text, *replies):
        """Sends text; the replies that come, in any order, must be these."""
        self.socket.sendall((text + "\n").encode())
        got = sorted(self.line() for _ in replies)
        if got != sorted(replies):
            fail("%r answered %r, not %r" % (text, got, list(replies)))


def until(viewer, name, done):
    """Collects until done(collected) holds (the app loads and subscribes at its pace)."""
    deadline = time.monotonic() + WAIT
    while True:
        seen = viewer.ask({"collect": name})
        if done(seen) or time.monotonic() > deadline:
            return seen
        time.sleep(0.5)


class StandInGpsd:
    """gpsd as the GPS plugin hears it: VERSION, then (after the plugin's
    ?WATCH) DEVICES, then each report given to say()."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.watching = threading.Event()
        self.connection = None
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        self.connection, _ = self.listener.accept()
        self.connection.sendall(b'{"class":"VERSION","release":"3.22","rev":"3.22","proto_major":3,"proto_minor":14}\n')
        asked = b""
        while b"?WATCH" not in asked:
            data = self.connection.recv(512)
            if not data:
                return
            asked += data
        self.connection.sendall(b'{"class":"DEVICES","devices":[{"class":"DEVICE","path":"/dev/ttyS9"}]}\n')
        self.watching.set()

    def say(self, report):
        self.connection.sendall((json.dumps(report, separators=(",", ":")) + "\n").encode())


def tpv(at, latitude, longitude):
    return {"class": "TPV", "device": "/dev/ttyS9", "mode": 3, "time": at, "lat": latitude, "lon": longitude,
            "altMSL": 512.0, "altHAE": 559.5, "speed": 1.5, "track": 90.0, "eph": 3.0, "epx": 2.0, "epy": 2.5,
            "epv": 4.0}


def main():
    if len(sys.argv) not in (6, 7):
        print(__doc__)
        return 2
    program, plugins, test_plugins, directory, shots = sys.argv[1:6]
    template = sys.argv[6] if len(sys.argv) == 7 and os.path.exists(os.path.join(sys.argv[6], "template.so")) else None
    os.makedirs(shots, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="dravon-viewer-test-")
    records = os.path.join(scratch, "records")
    os.mkdir(records)
    viewer = Viewer(directory, records, shots)
    gpsd = StandInGpsd()
    config = os.path.join(scratch, "robot.toml")
    with open(config, "w") as out:
        out.write('[server]\ntcp_port = 0\nudp_port = 0\nweb_port = 0\nweb_origins = ["http://127.0.0.1:%d"]\n'
                  '[[plugin]]\nid = "echo"\nfile = "%s/example.so"\n'
                  '[[plugin]]\nid = "where"\nfile = "%s/gps.so"\nargs = "port=%d"\n'
                  '[[plugin]]\nid = "talker"\nfile = "%s/test-logs.so"\n'
                  '[record]\npath = "%s"\nflush_ms = 100\nlog_level = "warning"\n'
                  % (viewer.port, plugins, plugins, gpsd.port, test_plugins, records))
        if template:
            out.write('[[plugin]]\nid = "front-shout"\nfile = "%s/template.so"\n' % template)
    server, tcp, web = start_server(program, config)
    client = Client(tcp)
    if not gpsd.watching.wait(WAIT):
        fail("the GPS plugin did not watch the stand-in gpsd")

    # The live view: the app connects and its panels subscribe, then the robot speaks.
    viewer.ask({"open": "ds=foxglove-websocket&ds.url=ws://127.0.0.1:%d/" % web})
    until(viewer, "live-loading", lambda seen: any(topic == "/where/fix" for topic, _ in seen["topics"]))
    time.sleep(2)
    start = time.time()
    for index, speed in enumerate([0.5, 1.25, 2.0, 1.5]):
        client.say("TO echo move speed=%s mode=auto" % speed, "OK", "MESSAGE echo move speed=%s mode=auto" % speed)
        at = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(start + index)) + ".000Z"
        gpsd.say(tpv(at, 48.1375 + index * 1e-5, 11.575))
        line = client.line()
        if not line.startswith("MESSAGE where FIX " + at):
            fail("the GPS plugin said %r" % line)
        time.sleep(0.3)
    if template:
        client.say("TO front-shout UTM 48.858222 2.2945", "OK", "MESSAGE front-shout UTM 31U 448251.818 5411935.117")
    client.say("TO talker warning wheel slip on the left", "OK", "MESSAGE talker logged")
    client.say("TO talker error bumper pressed", "OK", "MESSAGE talker logged")
    live = until(viewer, "live", lambda seen: "bumper pressed" in seen["panels"].get("RosOut!log", ""))
    time.sleep(2)
    live = viewer.ask({"collect": "live", "problems": True})
    server.send_signal(signal.SIGTERM)
    if server.wait(WAIT) != 0:
        fail("the server ended with status %d" % server.returncode)
    files = sorted(os.listdir(records))
    if len(files) != 1:
        fail("the recordings are %r" % files)

    # The recording, played through from its start.
    viewer.ask({"open": "ds=remote-file&ds.url=http://127.0.0.1:%d/recordings/%s" % (viewer.port, files[0])})
    until(viewer, "recording-loading", lambda seen: any(topic == "/where/fix" for topic, _ in seen["topics"]))
    time.sleep(2)
    viewer.ask({"press": " "})
    recorded = until(viewer, "recording", lambda seen: seen["panels"].get("RosOut!log", "") == live["panels"]["RosOut!log"])
    time.sleep(2)
    recorded = viewer.ask({"collect": "recording", "problems": True})

    # The same recording replayed to a live viewer of a server that runs no
    # plugin: its typed channel and text channels under their recorded topics.
    with open(config, "w") as out:
        out.write('[server]\ntcp_port = 0\nudp_port = 0\nweb_port = 0\nweb_origins = ["http://127.0.0.1:%d"]\n'
                  '[replay]\nfile = "%s/%s"\npaused = true\n' % (viewer.port, records, files[0]))
    server, tcp, web = start_server(program, config)
    client = Client(tcp)
    viewer.ask({"open": "ds=foxglove-websocket&ds.url=ws://127.0.0.1:%d/" % web})
    until(viewer, "replay-loading", lambda seen: any(topic == "/where/fix" for topic, _ in seen["topics"]))
    time.sleep(2)
    client.say("REPLAY PLAY", "OK")
    replayed = until(viewer, "replay", lambda seen: seen["panels"].get("Plot!plot", "") == live["panels"]["Plot!plot"]
                     and "Waiting" not in seen["panels"].get("map!map", "Waiting"))
    time.sleep(1)
    replayed = viewer.ask({"collect": "replay", "problems": True})
    server.send_signal(signal.SIGTERM)
    server.wait(WAIT)
    viewer.quit()

    def shown(seen):  # a panel's text without the time of its message, which the live view takes on arrival
        return {panel: re.sub(r" @ [0-9.]+ sec", "", text) for panel, text in seen["panels"].items()}

    expected = {
        "RawMessages!raw": 'dravon.Text\ntext\u00a0\n"move speed=1.5 mode=auto"\nspeed\u00a0\n1.5\nmode\u00a0\n"auto"',
        "Plot!plot": "Plot\n/echo.speed\n1.5",
        "map!map": "Map\n+\n\u2212\n\u00a9 OpenStreetMap contributors",
    }
    if template:
        expected["RawMessages!fix"] = "foxglove.LocationFix\n48.858222"
    log_lines = re.findall(r"\[ ?(?:WARN|ERROR)\]\[[^]]*\]\[talker\]:\u00a0[a-z ]+", live["panels"].get("RosOut!log", ""))
    failures = []
    for name, seen in (("live", live), ("recording", recorded), ("replay", replayed)):
        if seen["problems"] != "No problems found" or seen["errors"]:
            failures.append("%s: problems %r, page errors %r" % (name, seen["problems"], seen["errors"]))
        panels = shown(seen)
        for panel, text in expected.items():
            if panels.get(panel) != text:
                failures.append("%s: the panel %s shows %r, not %r" % (name, panel, panels.get(panel), text))
    if [re.sub(r"\]\[[^]]*\]", "][]", line) for line in log_lines] != [
            "[ WARN][][talker]:\u00a0wheel slip on the left", "[ERROR][][talker]:\u00a0bumper pressed"]:
        failures.append("live: the log shows %r" % live["panels"].get("RosOut!log"))
    if recorded["panels"].get("RosOut!log") != live["panels"].get("RosOut!log"):
        failures.append("the recording's log shows %r, the live view's %r"
                        % (recorded["panels"].get("RosOut!log"), live["panels"].get("RosOut!log")))
    # Every topic the live view listed, with its schema, in the recording and the replay.
    live_topics = set(map(tuple, live["topics"]))
    for name, seen in (("recording", recorded), ("replay", replayed)):
        missing = live_topics - set(map(tuple, seen["topics"]))
        if missing:
            failures.append("%s lacks the live view's topics %r" % (name, sorted(missing)))
    if ("/where/fix", "foxglove.LocationFix") not in live_topics:
        failures.append("the live view lists no /where/fix of foxglove.LocationFix: %r" % sorted(live_topics))
    if ("/dravon/replayed/log", "foxglove.Log") not in set(map(tuple, replayed["topics"])):
        failures.append("the replay has no /dravon/replayed/log: %r" % replayed["topics"])
    for name, seen in (("live", live), ("recording", recorded), ("replay", replayed)):
        print("%s: topics %s" % (name, ", ".join("%s (%s)" % tuple(topic) for topic in seen["topics"])))
        for panel, text in seen["panels"].items():
            print("  %s: %s" % (panel, json.dumps(text, ensure_ascii=False)))
        print("  Problems: %s" % seen["problems"])
    if failures:
        fail("; ".join(failures))
    print("the screenshots: %s/{live,recording,replay}.png" % shots)
    return 0


if __name__ == "__main__":
    sys.exit(main())
