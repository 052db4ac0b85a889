#!/usr/bin/env python3
"""A fleet of 20 robots (dravon-server with the echo and the MQTT bridge)
seen from a ground station with dravon-fleet, on real brokers started here on
free loopback ports and stopped by process id.

  fleet_test.py <build directory> <source directory> site-cloud|cluster

site-cloud: dravon-fleet's errors, and examples/fleet/fleet.acl on a broker
where everyone logs in; then the robots on a site Mosquitto bridged (examples/fleet/
site-broker.conf) to a cloud Mosquitto (cloud-broker.conf); the ground
station on the cloud broker. status lists 20 online; send all reaches 20;
the cloud broker is away for 5 s while every robot goes on sending, and
afterwards the ground station (a kept session) has every message, in order
per robot; a robot killed with SIGKILL is offline within its keep-alive.

cluster: the robots on a two-node RabbitMQ cluster (examples/fleet/
rabbitmq-cluster.sh), half of them on each node (four at QoS 0), a ground
station on each node; one node stops, its robots move to the other, and
nothing they send after that is lost; a robot's retained status reaches a
subscription of its exact topic, and its will comes when it is killed. Skipped (exit status 77, with the reason) where RabbitMQ
is not installed or cannot start here.
"""
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "server", "tests"))
from ports import free_port  # noqa: E402

# Set by use(): the build's programs and the source tree's examples.
BIN = FLEET = SOURCE = None
ROBOTS = ["r%02d" % number for number in range(1, 21)]
KEEPALIVE = 5
SKIP = 77


# Started as root, Mosquitto would become user "mosquitto", who may not
# write its sessions into the scratch directory: it stays who the test is.
OWN_USER = "user %s\n" % pwd.getpwuid(os.getuid()).pw_name


def use(build, source):
    global BIN, FLEET, SOURCE
    BIN, SOURCE = os.path.join(build, "bin"), source
    FLEET = os.path.join(BIN, "dravon-fleet")


def wait_for(condition, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.1)
    raise AssertionError("after %d s still not: %s" % (seconds, what))


def copy(source, scratch, name, replacements):
    """examples/fleet/<source> in the scratch directory, with its ports and
    paths replaced."""
    with open(os.path.join(SOURCE, "examples", "fleet", source)) as text:
        content = text.read()
    for old, new in replacements:
        assert old in content, "%s has no %r" % (source, old)
        content = content.replace(old, new)
    content = OWN_USER + content
    path = os.path.join(scratch, name)
    with open(path, "w") as out:
        out.write(content)
    return path


class Mosquitto:
    """A broker on its configuration's port, started and stopped by pid."""

    def __init__(self, config, port):
        self.config, self.port, self.child = config, port, None
        self.log = config + ".log"
        self.start()

    def start(self):
        with open(self.log, "a") as log:
            self.child = subprocess.Popen(["mosquitto", "-v", "-c", self.config], stdout=log, stderr=log)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        try:
            wait_for(listening, 10, "mosquitto listening on %d" % self.port)
        except AssertionError:
            self.child.kill()
            self.child.wait()
            raise

    def stop(self):
        self.child.send_signal(signal.SIGTERM)  # it saves its sessions and queues
        self.child.wait(10)


class Robot:
    """A server with the echo plugin bridged both ways, and a client of its
    line protocol; what the client is sent back is read and dropped."""

    def __init__(self, name, brokers, scratch, extra=""):
        self.name = name
        config = os.path.join(scratch, name + ".toml")
        with open(config, "w") as out:
            out.write('[[plugin]]\nid = "echo"\nfile = "example.so"\n'
                      '[[plugin]]\nid = "mqtt"\nfile = "mqtt.so"\nrelays = false\n'
                      'args = "robot=%s broker=%s keepalive=%d%s"\n'
                      '[[route]]\nfrom = "echo"\nto = "mqtt"\n[[route]]\nfrom = "mqtt"\nto = "echo"\n'
                      % (name, ",".join("127.0.0.1:%d" % port for port in brokers), KEEPALIVE, extra))
        self.child = subprocess.Popen([os.path.join(BIN, "dravon-server"), "-v", "-t", "0", "-u", "0", "-w", "0",
                                       "-c", config], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.log, port = [], None
        deadline = time.time() + 10
        while time.time() < deadline:
            line = self.child.stderr.readline()
            if not line:
                break
            self.log.append(line)
            found = re.search(r"Listening on TCP (?:\S+ )?port (\d+)", line)
            if found:
                port = int(found.group(1))
            if "Running;" in line:
                break
        if not port:
            self.stop(signal.SIGKILL)
            raise AssertionError("robot %s did not start:\n%s" % (name, "".join(self.log)))
        threading.Thread(target=lambda: self.log.extend(self.child.stderr), daemon=True).start()
        self.connection = socket.create_connection(("127.0.0.1", port), timeout=10)
        threading.Thread(target=self.drain, daemon=True).start()

    def drain(self):
        try:
            while self.connection.recv(65536):
                pass
        except OSError:
            pass

    def send(self, text):
        """To its echo, whose answer the bridge publishes on out/echo."""
        self.connection.sendall(("TO echo %s\n" % text).encode())

    def stop(self, how=signal.SIGTERM):
        if self.child.poll() is None:
            self.child.send_signal(how)
            self.child.wait(10)


class Watch:
    """dravon-fleet watch in the background; its lines as they come."""

    def __init__(self, port, *options):
        self.child = subprocess.Popen([FLEET, "--broker", "127.0.0.1:%d" % port] + list(options) + ["watch"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines, self.errors = [], []
        threading.Thread(target=lambda: self.lines.extend(line.rstrip("\n") for line in self.child.stdout),
                         daemon=True).start()
        threading.Thread(target=lambda: self.errors.extend(line.rstrip("\n") for line in self.child.stderr),
                         daemon=True).start()

    def heard(self):
        """Per robot, the texts its echo published, in the order they came."""
        texts = {}
        for line in list(self.lines):
            found = re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\S+) echo (.*)", line)
            assert found, "watch printed %r" % line
            texts.setdefault(found.group(1), []).append(found.group(2))
        return texts

    def stop(self):
        self.child.send_signal(signal.SIGINT)
        assert self.child.wait(10) == 0, "watch ended with %s: %s" % (self.child.returncode, self.errors)


def fleet(port, *words):
    result = subprocess.run([FLEET, "--broker", "127.0.0.1:%d" % port] + list(words), capture_output=True,
                            text=True, timeout=30)
    return result.returncode, result.stdout, result.stderr


def status(port):
    """dravon-fleet status: robot -> (state, counters)."""
    code, out, err = fleet(port, "status")
    lines = {}
    for line in out.splitlines():
        found = re.fullmatch(r"(r\d\d) (online |offline) (-|\S+Z) (.*)", line)
        assert found, "status printed %r" % line
        lines[found.group(1)] = (found.group(2).strip(), found.group(4))
    return lines


def all_online_and_connected(port, robots, counters=r"connected=1 .*"):
    seen = status(port)
    return sorted(seen) == robots and all(state == "online" and re.fullmatch(counters, text)
                                          for state, text in seen.values())


def in_order(texts, expected):
    """QoS 1 may deliver a message twice: the first of each, in order."""
    first = []
    for text in texts:
        if text not in first:
            first.append(text)
    return first == expected


def send_all_reaches_every_robot(port, watches):
    code, out, err = fleet(port, "send", "all", "echo", "0")
    assert (code, out) == (0, "sent to 20 robots: " + " ".join(ROBOTS) + "\n"), (code, out, err)
    for watch in watches:
        wait_for(lambda: sorted(watch.heard()) == ROBOTS, 10, "20 answers to send all")
        assert all(texts == ["0"] for texts in watch.heard().values()), watch.heard()


def wrong_commands(unused_port):
    """dravon-fleet's errors: a wrong command exits 1, no broker 2, each
    saying what was wrong."""
    hint = "; 'dravon-fleet help' lists the commands\n"
    for words, code, said in [
            (["status", "now"], 1, "dravon-fleet: status takes no words" + hint),
            (["ping"], 1, "dravon-fleet: ping needs one robot, or all" + hint),
            (["send", "r1", "echo"], 1, "dravon-fleet: send needs a robot (or all), a plugin and a text" + hint),
            (["watch", "r1", "--count", "0"], 1, "dravon-fleet: --count needs a number above 0" + hint),
            (["ping", "r/1"], 1, "dravon-fleet: 'r/1' cannot be a robot's name (one topic level)" + hint),
            (["--wait", "0", "status"], 1, "dravon-fleet: --wait needs milliseconds from 1 to 600000, not '0'" + hint),
            (["--username", "u", "--password-file", "/nonexistent", "status"], 2,
             "dravon-fleet: password file /nonexistent: No such file or directory\n"),
            (["--prefix", "a/b", "status"], 1, "dravon-fleet: --prefix must be one topic level, not 'a/b'" + hint),
            (["--password-file", "p", "status"], 1, "dravon-fleet: --password-file needs --username" + hint),
            (["re\x1b[2Jboot"], 1, "dravon-fleet: unknown command 're\\x1b[2Jboot'" + hint),
            (["re\u009bboot"], 1, "dravon-fleet: unknown command 're\\xc2\\x9bboot'" + hint),
            (["status"], 2, "dravon-fleet: cannot reach the broker 127.0.0.1:%d: Connection refused\n" % unused_port)]:
        result = subprocess.run([FLEET, "--broker", "127.0.0.1:%d" % unused_port] + words, capture_output=True,
                                text=True, timeout=30)
        assert (result.returncode, result.stdout, result.stderr) == (code, "", said), (words, result)


def access_list(scratch):
    """examples/fleet/fleet.acl on a broker where everyone logs in: a robot
    reaches its own topics and hands messages to another robot under its own
    name only; the ground station reaches all and asks the roll call."""
    passwords = os.path.join(scratch, "passwords")
    for user in ("r1", "r2", "ground-1"):
        subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if user == "r1" else []) +
                       [passwords, user, "secret-" + user], check=True, capture_output=True)
    port = free_port()
    config = os.path.join(scratch, "acl.conf")
    with open(config, "w") as out:
        out.write(OWN_USER + "listener %d 127.0.0.1\nallow_anonymous false\npassword_file %s\nacl_file %s\n" % (
            port, passwords, os.path.join(SOURCE, "examples", "fleet", "fleet.acl")))
    broker = Mosquitto(config, port)
    try:
        def subscriber(user, count, *filters):
            words = ["mosquitto_sub", "-p", str(port), "-u", user, "-P", "secret-" + user, "-v", "-C", str(count),
                     "-W", "5"]
            for topic in filters:
                words += ["-t", topic]
            return subprocess.Popen(words, stdout=subprocess.PIPE, text=True)
        ground = subscriber("ground-1", 4, "dravon/#")
        robot = subscriber("r2", 3, "dravon/r2/in/#", "dravon/r1/#", "dravon/ask")
        time.sleep(0.5)  # subscribed
        for user, topic, text in [("r1", "dravon/r1/out/echo", "own"), ("r1", "dravon/r2/in/to/echo", "forged"),
                                  ("r1", "dravon/r2/in/from/r1/echo", "forwarded"),
                                  ("r1", "dravon/r2/in/from/r3/echo", "in another's name"),
                                  ("r1", "dravon/ask", "a robot's roll call"), ("ground-1", "dravon/ask", "?"),
                                  ("ground-1", "dravon/r2/in/to/echo", "command")]:
            subprocess.run(["mosquitto_pub", "-p", str(port), "-u", user, "-P", "secret-" + user, "-q", "1", "-t",
                            topic, "-m", text], check=True)
        assert ground.communicate(timeout=10)[0] == ("dravon/r1/out/echo own\ndravon/r2/in/from/r1/echo forwarded\n"
                                                     "dravon/ask ?\ndravon/r2/in/to/echo command\n")
        assert robot.communicate(timeout=10)[0] == ("dravon/r2/in/from/r1/echo forwarded\ndravon/ask ?\n"
                                                    "dravon/r2/in/to/echo command\n")
    finally:
        broker.stop()


def fake_robots(scratch):
    """A peer that fills the broker with robots that are not there: status
    keeps the first 10,000 and says how many it did not keep."""
    port = free_port()
    config = os.path.join(scratch, "fakes.conf")
    with open(config, "w") as out:
        out.write(OWN_USER + "listener %d 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n"
                  "max_queued_messages 0\n" % port)
    broker = Mosquitto(config, port)
    try:
        # Retained statuses, from Debian's paho (in Debian's python).
        subprocess.run(["/usr/bin/python3", "-c", """
import sys, paho.mqtt.client as mqtt
client = mqtt.Client()
client.connect("127.0.0.1", int(sys.argv[1]))
client.loop_start()
for number in range(10050):
    client.publish("dravon/fake%05d/status" % number, "online", qos=1, retain=True).wait_for_publish()
client.disconnect()
client.loop_stop()
""", str(port)], check=True, timeout=120)
        code, out, err = fleet(port, "status")
        lines = out.splitlines()
        assert code == 0 and len(lines) == 10000, (code, len(lines), err)
        assert lines[0] == "fake00000 online  - -" and lines[-1] == "fake09999 online  - -", (lines[0], lines[-1])
        assert err == ("dravon-fleet: 50 messages of robots beyond the first 10000 (or with names longer than 256 "
                       "bytes) not kept: the list is not complete\n"), err
    finally:
        broker.stop()


def site_and_cloud_brokers(scratch):
    """examples/fleet/site-broker.conf bridged to cloud-broker.conf, each on
    a free port, keeping their sessions in the scratch directory."""
    cloud_port, site_port = free_port(), free_port()
    cloud = Mosquitto(copy("cloud-broker.conf", scratch, "cloud.conf",
                           [("listener 1884 ", "listener %d " % cloud_port),
                            ("persistence_location /tmp/", "persistence_location %s/" % scratch)]), cloud_port)
    try:
        site = Mosquitto(copy("site-broker.conf", scratch, "site.conf",
                              [("listener 1883 ", "listener %d " % site_port),
                               ("address 127.0.0.1:1884", "address 127.0.0.1:%d" % cloud_port),
                               ("persistence_location /tmp/", "persistence_location %s/" % scratch)]), site_port)
    except BaseException:
        cloud.stop()
        raise
    return site, cloud


def site_and_cloud(scratch):
    wrong_commands(free_port())
    access_list(scratch)
    fake_robots(scratch)
    site, cloud = site_and_cloud_brokers(scratch)
    site_port, cloud_port = site.port, cloud.port
    robots = []
    try:
        for name in ROBOTS:
            robots.append(Robot(name, [site_port], scratch))
        wait_for(lambda: all_online_and_connected(cloud_port, ROBOTS), 15, "20 robots online on the cloud broker")
        ground = Watch(cloud_port, "--session", "ground-1")
        time.sleep(0.5)  # subscribed
        send_all_reaches_every_robot(cloud_port, [ground])

        # The cloud broker goes for 5 s; the robots go on sending.
        cloud.stop()
        away = time.time()
        for number in range(1, 11):
            for robot in robots:
                robot.send(number)
            time.sleep(0.4)
        time.sleep(max(0.0, 5 - (time.time() - away)))
        cloud.start()
        expected = ["0"] + [str(number) for number in range(1, 11)]
        try:
            wait_for(lambda: all(len(set(texts)) == 11 for texts in ground.heard().values()), 40,
                     "every message sent while the cloud broker was away, at the ground station")
        except AssertionError:
            print("heard: %r\nwatch said: %r" % (ground.heard(), ground.errors))
            raise
        for name, texts in ground.heard().items():
            assert in_order(texts, expected), "%s: %r" % (name, texts)
        assert any("lost the broker" in line for line in ground.errors), ground.errors

        # A robot that dies is offline within its keep-alive.
        killed = time.time()
        robots[6].stop(signal.SIGKILL)
        wait_for(lambda: status(cloud_port).get("r07", ("",))[0] == "offline", KEEPALIVE, "r07 offline")
        print("r07 offline after %.1f s" % (time.time() - killed))
        seen = status(cloud_port)
        assert seen["r07"] == ("offline", "-"), seen["r07"]
        assert all(seen[name][0] == "online" for name in ROBOTS if name != "r07"), seen
        ground.stop()
    finally:
        for robot in robots:
            robot.stop()
        site.stop()
        cloud.stop()


def cluster(scratch):
    script = os.path.join(SOURCE, "examples", "fleet", "rabbitmq-cluster.sh")
    if not os.path.exists("/usr/lib/rabbitmq/bin/rabbitmq-server"):
        print("SKIPPED: RabbitMQ is not installed (Debian: rabbitmq-server)")
        return SKIP
    mqtt = [free_port(), free_port()]
    environment = dict(os.environ, MQTT_PORTS="%d %d" % tuple(mqtt),
                       AMQP_PORTS="%d %d" % (free_port(), free_port()),
                       DIST_PORTS="%d %d" % (free_port(), free_port()), ERL_EPMD_PORT=str(free_port()))
    home = os.path.join(scratch, "rabbitmq")
    started = time.time()
    try:
        result = subprocess.run([script, "start", home], env=environment, capture_output=True, text=True,
                                timeout=120)
        failure = result.returncode != 0 and result.stdout + result.stderr
    except subprocess.TimeoutExpired:
        failure = "no cluster after 120 s"
    if failure:
        print("SKIPPED: the RabbitMQ cluster cannot start here: %s" % failure[-2000:])
        kill_nodes(home, environment["ERL_EPMD_PORT"])
        return SKIP
    print("cluster up after %.1f s" % (time.time() - started))
    robots, watches = [], []
    try:
        # Odd robots on node a first, even ones on node b.
        # The last four publish and subscribe at QoS 0.
        for index, name in enumerate(ROBOTS):
            robots.append(Robot(name, mqtt if index % 2 == 0 else mqtt[::-1], scratch, " qos=0" if index >= 16 else ""))
        wait_for(lambda: all_online_and_connected(mqtt[1], ROBOTS), 15, "20 robots answering on node b")
        watches = [Watch(mqtt[0]), Watch(mqtt[1])]
        time.sleep(0.5)  # subscribed
        send_all_reaches_every_robot(mqtt[0], watches)

        # Node a stops: its robots move to node b, and what they send then
        # reaches the ground station there.
        with open(os.path.join(home, "a", "pid")) as pid:
            os.kill(int(pid.read()), signal.SIGTERM)
        wait_for(lambda: watches[0].child.poll() is not None or any("lost the broker" in line for line in watches[0].errors),
                 30, "node a gone")
        on_a = ROBOTS[0::2]
        wait_for(lambda: all_online_and_connected(mqtt[1], ROBOTS) and
                 all(re.search(r" reconnects=1 ", counters) for name, (state, counters) in status(mqtt[1]).items()
                     if name in on_a), 30, "the robots of node a on node b")
        for number in range(1, 6):
            for robot in robots:
                robot.send(number)
        expected = [str(number) for number in range(6)]
        wait_for(lambda: all(len(set(texts)) == 6 for texts in watches[1].heard().values()), 15,
                 "every message sent after the move, on node b")
        for name, texts in watches[1].heard().items():
            assert in_order(texts, expected), "%s: %r" % (name, texts)
        watches[1].stop()

        # The status: retained on the node it was published on and handed to
        # a subscription of its exact topic; the will of a robot killed.
        station = subprocess.Popen(["mosquitto_sub", "-p", str(mqtt[1]), "-q", "1", "-t", "dravon/r02/status",
                                    "-C", "2", "-W", "15"], stdout=subprocess.PIPE, text=True)
        assert station.stdout.readline() == "online\n", "r02's retained status on node b"
        robots[1].stop(signal.SIGKILL)
        assert station.stdout.readline() == "offline\n", "r02's will on node b"
        station.wait(5)
        print("done %.1f s after the cluster's start" % (time.time() - started))
    finally:
        for watch in watches:
            if watch.child.poll() is None:
                watch.child.kill()
        for robot in robots:
            robot.stop()
        kill_nodes(home, environment["ERL_EPMD_PORT"])


def kill_nodes(home, epmd_port):
    """Both nodes by pid, then the port mapper they started."""
    for node in ("a", "b"):
        try:
            with open(os.path.join(home, node, "pid")) as pid:
                number = int(pid.read())
        except (OSError, ValueError):
            continue
        try:
            os.kill(number, signal.SIGTERM)
            for _ in range(100):
                os.kill(number, 0)
                time.sleep(0.1)
            os.kill(number, signal.SIGKILL)
        except ProcessLookupError:
            pass
    subprocess.run(["epmd", "-port", epmd_port, "-kill"], capture_output=True)


def main():
    use(sys.argv[1], sys.argv[2])
    case = sys.argv[3]
    scratch = tempfile.mkdtemp(prefix="dravon-fleet-")
    try:
        status_code = (site_and_cloud if case == "site-cloud" else cluster)(scratch)
        if status_code == SKIP:
            return SKIP
        print("fleet test (%s) passed" % case)
        shutil.rmtree(scratch, ignore_errors=True)
        return 0
    except BaseException:
        print("the brokers' logs and the robots' configurations are kept in " + scratch)
        raise


if __name__ == "__main__":
    sys.exit(main())
