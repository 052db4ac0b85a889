#!/usr/bin/env python3
"""Runs the shell sessions of the README as written, so that the README and
the programs cannot drift apart.

A session is a fenced block with "$ " lines. Its commands run from the
repository root, with two changes that keep the test off a robot's own
server: a server started with "&" gets "-v -t 0 -u 0 -w 0" (ports of the
system's choosing, read from its log), and "nc 127.0.0.1 8684" and the
dravon client go to that port. After "nc", "> " lines are sent one by one and
the "< " lines after each are what must come back (in any order: a reply and
a delivery may cross). Other output lines must be what the command printed,
exactly; those after a command started with "&" are not checked. "echo $?"
prints the last command's exit status.

"curl -s localhost:8686/..." goes to the server's web port. Sessions whose
commands need peers that this test does not start (a broker, gpsd, a build)
are listed as left out, by their line in the README.

  readme_test.py <README.md> <build directory>
"""
import os
import re
import shlex
import socket
import subprocess
import sys
import time

WAIT = 10  # seconds for a server to start or a reply to come


def sessions(text):
    """(line number, lines) of every fenced block that holds a "$ " line."""
    block, start = None, 0
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            if block is None:
                block, start = [], number
            else:
                if any(l.startswith("$ ") for l in block):
                    yield start, block
                block = None
        elif block is not None:
            block.append(line)


SUPPORTED = re.compile(r"^(build/default/bin/(dravon-server|dravon|dravon-board-sim)\b|nc 127\.0\.0\.1 8684$|echo \$\?$"
                       r"|curl -s localhost:8686/)")


class Session:
    def __init__(self, start, lines, build):
        self.start, self.lines, self.build = start, lines, build
        self.children, self.port, self.web_port, self.status = [], None, None, 0

    def fail(self, message):
        raise AssertionError("README line %d: %s" % (self.start, message))

    def program(self, command):
        words = shlex.split(command)
        words[0] = os.path.join(self.build, "bin", os.path.basename(words[0]))
        return words

    def start_server(self, words):
        words = [words[0], "-v", "-t", "0", "-u", "0", "-w", "0"] + words[1:]
        child = subprocess.Popen(words, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
        self.children.append(child)
        deadline = time.time() + WAIT
        log = ""
        while time.time() < deadline:
            line = child.stderr.readline()
            if not line:
                break
            log += line
            found = re.search(r"Listening on (TCP|web) (?:\S+ )?port (\d+)", line)
            if found and found.group(1) == "TCP":
                self.port = int(found.group(2))
            if found and found.group(1) == "web":
                self.web_port = int(found.group(2))
            if "Running;" in line:
                return
        self.fail("the server did not start:\n" + log)

    def background(self, command):
        words = self.program(command[:-1].strip())
        if os.path.basename(words[0]) == "dravon-server":
            self.start_server(words)
        else:
            child = subprocess.Popen(words, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.children.append(child)
            time.sleep(0.5)  # the simulator makes its link

    def run(self, command, expected):
        if command == "echo $?":
            output = "%d\n" % self.status
        elif command.startswith("curl "):
            words = [word.replace("localhost:8686", "localhost:%d" % self.web_port) for word in shlex.split(command)]
            result = subprocess.run(words, capture_output=True, text=True, timeout=WAIT)
            self.status, output = result.returncode, result.stdout + result.stderr
        else:
            words = self.program(command)
            if os.path.basename(words[0]) == "dravon":
                if self.port is None:  # beside the server of the README's first command
                    self.start_server([os.path.join(self.build, "bin", "dravon-server"), "-p", "echo", "-f", "example.so"])
                words[1:1] = ["-t", str(self.port)]
            result = subprocess.run(words, capture_output=True, text=True, timeout=WAIT)
            self.status, output = result.returncode, result.stdout + result.stderr
        if output != "".join(line + "\n" for line in expected):
            self.fail("%s printed %r, the README shows %r" % (command, output, expected))

    def talk(self, steps):
        connection = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        reader = connection.makefile("r")
        try:
            for sent, expected in steps:
                connection.sendall((sent + "\n").encode())
                got = [reader.readline().rstrip("\n") for _ in expected]
                if sorted(got) != sorted(expected):
                    self.fail("after %r came %r, the README shows %r" % (sent, got, expected))
        finally:
            connection.close()

    def play(self):
        index, lines = 0, self.lines
        while index < len(lines):
            line = lines[index]
            index += 1
            if not line.startswith("$ "):
                continue
            command = line[2:].strip()
            output = []
            while index < len(lines) and not lines[index].startswith(("$ ", "> ", "< ")):
                output.append(lines[index])
                index += 1
            if command.endswith("&"):
                self.background(command)
            elif command == "nc 127.0.0.1 8684":
                steps = []
                while index < len(lines) and lines[index].startswith(("> ", "< ")):
                    if lines[index].startswith("> "):
                        steps.append((lines[index][2:], []))
                    elif steps:
                        steps[-1][1].append(lines[index][2:])
                    index += 1
                self.talk(steps)
            else:
                self.run(command, output)

    def stop(self):
        for child in reversed(self.children):
            child.terminate()
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()


def main():
    readme, build = sys.argv[1], os.path.abspath(sys.argv[2])
    os.chdir(os.path.dirname(os.path.abspath(readme)))
    with open(readme) as text:
        found = list(sessions(text.read()))
    ran, left = [], []
    for start, lines in found:
        commands = [l[2:].strip().rstrip("&").strip() for l in lines if l.startswith("$ ")]
        # "nc" and curl need the block's own server (one started in an
        # earlier block, after a build of its own, is left out with that block).
        serves = any(c.startswith("build/default/bin/dravon-server") and "--check" not in c for c in commands)
        if not all(SUPPORTED.match(command) for command in commands) or (
                any(c.startswith(("nc ", "curl ")) for c in commands) and not serves):
            left.append(start)
            continue
        session = Session(start, lines, build)
        try:
            session.play()
        except (OSError, subprocess.SubprocessError) as error:
            session.fail(str(error))
        finally:
            session.stop()
        ran.append(start)
    print("README sessions run (by line): %s" % ", ".join(map(str, ran)))
    print("left out (they need peers this test does not start): %s" % ", ".join(map(str, left)))
    if not ran:
        raise AssertionError("no README session was run")
    print("%d passed, 0 failed" % len(ran))


if __name__ == "__main__":
    try:
        main()
    except AssertionError as error:
        print("FAIL: %s" % error)
        sys.exit(1)
