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

"curl -s localhost:8686/..." goes to the server's web port. "< " lines
before the first "> " are what arrives unasked: they must come in that order,
with other lines between them allowed ("..." in the README).

Peers get ports of their own too: "mosquitto -c <file>" runs a copy of the
file listening on a free port, and "-c <file>" of a server whose file names
the broker at localhost:1883 a copy naming that port; mosquitto_sub and
mosquitto_pub get "-p <port>", dravon-fleet "--broker localhost:<port>", and the lines after "mosquitto_sub ... &" and
after a "mosquitto_pub" are what the subscriber prints (in any order).
"gpsfake -P 2947" gets a free port, given to the session's gps plugin as
"port=N", and starts once the session's "nc" has connected, so that nothing
it replays is missed; how many fixes the GPS counters show ("fixes=N")
depends on when gpsd first reports one, and is not compared. A "sh" block that builds and runs the plugin template
is run with HOME and /tmp/template in a scratch directory (its first command,
the project's own build, is the build this test runs against), and the "nc"
session after it talks to the server it starts.

  readme_test.py <README.md> <build directory> [<more.md>...]

The files after the build directory (docs/ pages, named from the README's
directory) are run the same way, from the README's directory.
"""
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from ports import free_port

WAIT = 20  # seconds for a server to start or a reply to come


def sessions(text):
    """(line number, fence, lines) of every fenced block that holds a "$ "
    line, or is the "sh" block that builds the plugin template."""
    block, start, fence = None, 0, ""
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            if block is None:
                block, start, fence = [], number, line[3:].strip()
            else:
                if any(l.startswith("$ ") for l in block) or (fence == "sh" and any(TEMPLATE in l for l in block)):
                    yield start, fence, block
                block = None
        elif block is not None:
            block.append(line)


TEMPLATE = "examples/plugin-template"


SUPPORTED = re.compile(r"^(build/default/bin/(dravon-server|dravon|dravon-board-sim)\b|nc 127\.0\.0\.1 8684$|echo \$\?$"
                       r"|printf .* \| nc -u -w ?1 127\.0\.0\.1 8684$"
                       r"|curl -s localhost:8686/|mosquitto -c |mosquitto_(sub|pub) |gpsfake )")


def plugins_named(lines):
    """The plugin files a session loads, from its lines and its -c files."""
    names = set()
    for line in lines:
        names.update(re.findall(r"\b([\w-]+\.so)\b", line))
        for config in re.findall(r"-c (\S+\.toml)", line):
            if os.path.exists(config):
                with open(config) as text:
                    names.update(re.findall(r'file = "([\w-]+\.so)"', text.read()))
    return names


def is_32_bit(program):
    """Whether the program is a 32-bit ELF file (the build cannot load a
    plugin that the system's compiler builds)."""
    with open(program, "rb") as elf:
        return elf.read(5)[4:5] == b"\x01"


def uncounted(line):
    """A line without the GPS counters' number of fixes."""
    return re.sub(r"^(MESSAGE \S+ S connected=\d) fixes=\d+ ", r"\1 fixes=N ", line)


class Session:
    def __init__(self, start, lines, build, scratch):
        self.start, self.lines, self.build, self.scratch = start, lines, build, scratch
        self.children, self.port, self.web_port, self.udp_port, self.status = [], None, None, None, 0
        self.broker_port, self.gpsd_port, self.deferred = free_port(), free_port(), []
        self.subscriber, self.heard, self.checked = None, [], 0
        self.peer_logs = []
        self.gps = any("gpsfake " in line for line in lines)

    def copy(self, path, old, new):
        """A copy of the file at path in the scratch directory, old replaced by new."""
        with open(path) as text:
            content = text.read()
        if old not in content:
            return path
        copied = os.path.join(self.scratch, os.path.basename(path))
        with open(copied, "w") as out:
            out.write(content.replace(old, new))
        return copied

    def peers(self, words):
        """A peer's command with the session's own ports."""
        name = os.path.basename(words[0])
        if name == "mosquitto":
            at = words.index("-c") + 1
            words[at] = self.copy(words[at], "listener 1883", "listener %d" % self.broker_port)
        elif name in ("mosquitto_sub", "mosquitto_pub"):
            words[1:1] = ["-p", str(self.broker_port)]
        elif name == "gpsfake":
            words[words.index("-P") + 1] = str(self.gpsd_port)
        return words

    def follow(self, child):
        for line in child.stdout:
            self.heard.append(line.rstrip("\n"))

    def expect_heard(self, expected):
        """The subscriber's next lines are expected (in any order)."""
        deadline = time.time() + WAIT
        while len(self.heard) < self.checked + len(expected) and time.time() < deadline:
            time.sleep(0.05)
        got = self.heard[self.checked:self.checked + len(expected)]
        self.checked += len(got)
        if sorted(got) != sorted(expected):
            self.fail("the subscriber printed %r, the README shows %r" % (got, expected))

    def fail(self, message):
        raise AssertionError("%s: %s" % (self.start, message))

    def program(self, command):
        words = shlex.split(command)
        if words[0].startswith("build/default/bin/"):
            words[0] = os.path.join(self.build, "bin", os.path.basename(words[0]))
        else:
            words = self.peers(words)
        return words

    def start_server(self, words):
        if "-c" in words:
            at = words.index("-c") + 1
            words[at] = self.copy(words[at], "localhost:1883", "localhost:%d" % self.broker_port)
        if self.gps and "gps.so" in words and "-a" not in words:
            words[words.index("gps.so") + 1:words.index("gps.so") + 1] = ["-a", "port=%d" % self.gpsd_port]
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
            found = re.search(r"Listening on (TCP|UDP|web) (?:\S+ )?port (\d+)", line)
            if found and found.group(1) == "TCP":
                self.port = int(found.group(2))
            if found and found.group(1) == "UDP":
                self.udp_port = int(found.group(2))
            if found and found.group(1) == "web":
                self.web_port = int(found.group(2))
            if "Running;" in line:
                return
        self.fail("the server did not start:\n" + log)

    def background(self, command, output):
        words = self.program(command[:-1].strip())
        name = os.path.basename(words[0])
        if name == "dravon-server":
            self.start_server(words)
        elif name == "gpsfake":
            self.deferred.append(words)
        elif name == "mosquitto_sub":
            self.subscriber = subprocess.Popen(words, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.children.append(self.subscriber)
            threading.Thread(target=self.follow, args=(self.subscriber,), daemon=True).start()
            self.expect_heard(output)
        else:
            child = subprocess.Popen(words, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.children.append(child)
            if name == "mosquitto":
                deadline = time.time() + WAIT
                while time.time() < deadline:
                    try:
                        socket.create_connection(("127.0.0.1", self.broker_port), timeout=1).close()
                        break
                    except OSError:
                        time.sleep(0.05)
            else:
                time.sleep(0.5)  # the simulator makes its link

    def start_deferred(self):
        for words in self.deferred:
            log = open(os.path.join(self.scratch, os.path.basename(words[0]) + ".log"), "w")
            self.children.append(subprocess.Popen(words, stdout=log, stderr=log))
            self.peer_logs.append((self.children[-1], log.name))
        self.deferred = []

    def peers_said(self):
        """How the peers started once nc connected are, and the end of what
        they printed: for a failure's message."""
        said = []
        for child, path in self.peer_logs:
            with open(path) as log:
                said.append("%s (%s): %r" % (os.path.basename(child.args[0]),
                                             "running" if child.poll() is None else "ended %d" % child.returncode,
                                             log.read()[-500:]))
        return "; ".join(said)

    def run(self, command, expected):
        if command == "echo $?":
            output = "%d\n" % self.status
        elif command.startswith("curl "):
            words = [word.replace("localhost:8686", "localhost:%d" % self.web_port) for word in shlex.split(command)]
            result = subprocess.run(words, capture_output=True, text=True, timeout=WAIT)
            self.status, output = result.returncode, result.stdout + result.stderr
        elif command.startswith("printf ") and "| nc -u " in command:
            # A datagram to the server's UDP port, through the shell as written.
            line = re.sub(r"127\.0\.0\.1 8684$", "127.0.0.1 %d" % self.udp_port, command)
            result = subprocess.run(["sh", "-c", line], capture_output=True, text=True, timeout=WAIT)
            self.status, output = result.returncode, result.stdout + result.stderr
        elif command.startswith("mosquitto_pub "):
            result = subprocess.run(self.program(command), capture_output=True, text=True, timeout=WAIT)
            self.status = result.returncode
            if result.returncode != 0:
                self.fail("%s failed: %s" % (command, result.stderr))
            self.expect_heard(expected)
            return
        else:
            words = self.program(command)
            if os.path.basename(words[0]) == "dravon-fleet":
                words[1:1] = ["--broker", "localhost:%d" % self.broker_port]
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
        self.start_deferred()
        try:
            for sent, expected in steps:
                if sent is None:
                    # Unasked: in this order, other lines between them.
                    wanted = [line for line in expected if line != "..."]
                    seen = []
                    while wanted:
                        try:
                            line = reader.readline()
                        except OSError as error:
                            self.fail("%s waiting for %r; it had %r; %s" % (error, wanted[0], seen[-5:],
                                                                         self.peers_said()))
                        if not line:
                            self.fail("the connection ended before %r came; it had %r" % (wanted[0], seen))
                        seen.append(line.rstrip("\n"))
                        if seen[-1] == wanted[0]:
                            wanted.pop(0)
                    continue
                connection.sendall((sent + "\n").encode())
                got = [reader.readline().rstrip("\n") for _ in expected]
                if sorted(map(uncounted, got)) != sorted(map(uncounted, expected)):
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
                self.background(command, output)
            elif command == "nc 127.0.0.1 8684":
                steps = []
                while index < len(lines) and lines[index].startswith(("> ", "< ")):
                    if lines[index].startswith("> "):
                        steps.append((lines[index][2:], []))
                    elif steps:
                        steps[-1][1].append(lines[index][2:])
                    else:
                        steps.append((None, [lines[index][2:]]))
                    index += 1
                    # "..." stands between unasked lines.
                    while index < len(lines) and lines[index] == "..." and steps and steps[-1][0] is None:
                        steps[-1][1].append("...")
                        index += 1
                self.talk(steps)
            else:
                self.run(command, output)

    def build_template(self, home):
        """The "sh" block: installs this build into home, builds the template
        against it and starts the server with it, in the scratch directory."""
        environment = dict(os.environ, HOME=home)
        commands = [line.strip() for line in self.lines if line.strip()]
        for command in commands[1:-1]:  # the first is this test's own build
            command = command.replace("/tmp/template", os.path.join(self.scratch, "template"))
            command = command.replace("build/default", os.path.relpath(self.build))
            result = subprocess.run(command, shell=True, env=environment, capture_output=True, text=True, timeout=240)
            if result.returncode != 0:
                self.fail("%s failed:\n%s%s" % (command, result.stdout[-2000:], result.stderr[-2000:]))
        last = commands[-1].replace("/tmp/template", os.path.join(self.scratch, "template"))
        self.start_server(shlex.split(last.replace('"$HOME', '"' + home)))

    def run_script(self, home):
        """Another "sh" block about the template (its build without CMake):
        run by bash in the scratch directory, with the install in home."""
        os.symlink(os.path.abspath("examples"), os.path.join(self.scratch, "examples"))
        result = subprocess.run(["bash", "-e", "-c", "\n".join(self.lines)], cwd=self.scratch,
                                env=dict(os.environ, HOME=home), capture_output=True, text=True, timeout=240)
        if result.returncode != 0:
            self.fail("the block failed:\n%s%s" % (result.stdout[-2000:], result.stderr[-2000:]))

    def stop(self):
        for child in reversed(self.children):
            child.terminate()
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        shutil.rmtree(self.scratch, ignore_errors=True)


def main():
    readme, build = sys.argv[1], os.path.abspath(sys.argv[2])
    os.chdir(os.path.dirname(os.path.abspath(readme)))
    found = []
    for name in [os.path.basename(readme)] + sys.argv[3:]:
        with open(name) as text:
            found += [("%s line %d" % (name, start), fence, lines) for start, fence, lines in sessions(text.read())]
    ran, left = [], []
    home = tempfile.mkdtemp(prefix="dravon-readme-home-")  # where the template's blocks install
    template = None  # the session of the template's server, for the block after it
    built = set(os.listdir(os.path.join(build, "bin", "plugins", "lib")))
    narrow = is_32_bit(os.path.join(build, "bin", "dravon-server"))
    try:
        for start, fence, lines in found:
            missing = plugins_named(lines) - built - {"template.so"}
            if missing or (narrow and fence == "sh") or (narrow and template is None and any(
                    TEMPLATE in l for l in lines)):
                # Plugins this build has not (the 32-bit one has no plugins
                # on 64-bit-only libraries, and cannot load the template).
                left.append(start)
                continue
            if fence == "sh":
                session = Session(start, lines, build, tempfile.mkdtemp(prefix="dravon-readme-"))
                try:
                    if any(line.startswith("cmake -S " + TEMPLATE) for line in lines):
                        session.build_template(home)
                        template, session = session, None
                    else:
                        session.run_script(home)
                finally:
                    if session is not None:
                        session.stop()
                ran.append(start)
                continue
            if template is not None:
                # The session that talks to the template's server.
                session, template = template, None
                session.lines = lines
            else:
                commands = [l[2:].strip().rstrip("&").strip() for l in lines if l.startswith("$ ")]
                # "nc" and curl need the block's own server.
                serves = any(c.startswith("build/default/bin/dravon-server") and "--check" not in c for c in commands)
                if not all(SUPPORTED.match(command) for command in commands) or (
                        any(c.startswith(("nc ", "curl ", "printf ")) for c in commands) and not serves):
                    left.append(start)
                    continue
                session = Session(start, lines, build, tempfile.mkdtemp(prefix="dravon-readme-"))
            try:
                session.play()
            except (OSError, subprocess.SubprocessError) as error:
                session.fail(str(error))
            finally:
                session.stop()
            ran.append(start)
    finally:
        if template is not None:
            template.stop()
        shutil.rmtree(home, ignore_errors=True)
    print("sessions run: %s" % ", ".join(map(str, ran)))
    if left:
        print("left out (they need plugins this build has not): %s" % ", ".join(map(str, left)))
    if not ran:
        raise AssertionError("no README session was run")
    print("%d passed, 0 failed" % len(ran))


if __name__ == "__main__":
    try:
        main()
    except AssertionError as error:
        print("FAIL: %s" % error)
        sys.exit(1)
