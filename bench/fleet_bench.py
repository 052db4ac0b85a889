#!/usr/bin/python3
"""A fleet of robots (dravon-server with the echo and the MQTT bridge) on a
site Mosquitto bridged to a cloud Mosquitto (examples/fleet/), measured from
a ground station on the cloud broker, beside the same path driven by
mosquitto_sub and mosquitto_pub (the peer):

- each robot server's resident memory and processor time, idle and while
  every robot sends 100 messages a second;
- the round trip ground -> cloud -> site -> robot -> site -> cloud ->
  ground, one message every 0.1 s (p50, p99), with the ground's message at
  QoS 0 and at QoS 1 (the answer at QoS 1): through the bridge, the router
  and the echo plugin, and the roll call that the bridge answers itself (as
  dravon-fleet ping); the peer's robot is "mosquitto_sub | mosquitto_pub
  -l" on the site broker, at QoS 1;
- messages per second from one robot to the ground station at QoS 1; the
  peer is mosquitto_pub -l -q 1 on the site broker.

  bench/fleet_bench.py <build directory> [--robots N] [--smoke]

The ground station is a paho-mqtt client (Debian: python3-paho-mqtt), the
same for both paths.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import shutil

import paho.mqtt.client as mqtt

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "plugins", "mqtt", "tests"))
import fleet_test  # noqa: E402  (the brokers and robots of the fleet test)

TICKS = os.sysconf("SC_CLK_TCK")
# Between the round trips of one series: a ground station's commands come
# now and then, and the bridge answers ten roll calls a second.
SPACING = 0.1


class Ground:
    """The ground station: a paho client on the cloud broker that keeps, per
    topic, the time each payload arrived."""

    def __init__(self, port, filters):
        self.arrived, self.lock, self.changed = {}, threading.Lock(), threading.Condition(threading.Lock())
        self.count = 0
        self.client = mqtt.Client(client_id="", clean_session=True)
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port)
        self.client.socket().setsockopt(6, 1, 1)  # TCP_NODELAY, as the brokers
        for topic in filters:
            self.client.subscribe(topic, 1)
        self.client.loop_start()
        time.sleep(0.5)

    def on_message(self, client, userdata, message):
        with self.changed:
            now = time.perf_counter()
            self.arrived[(message.topic, message.payload)] = now
            self.arrived[message.topic] = now  # the last on the topic
            self.count += 1
            self.changed.notify_all()

    def wait(self, key, seconds=5):
        with self.changed:
            self.changed.wait_for(lambda: key in self.arrived, seconds)
            return self.arrived.get(key)

    def wait_count(self, count, seconds):
        with self.changed:
            return self.changed.wait_for(lambda: self.count >= count, seconds)

    def round_trips(self, robot_topic, answer_topic, samples, qos):
        times = []
        for number in range(samples):
            payload = ("rt%d-%d" % (qos, number)).encode()
            start = time.perf_counter()
            self.client.publish(robot_topic, payload, qos=qos)
            came = self.wait((answer_topic, payload))
            if came is None:
                raise RuntimeError("no answer on %s to %r" % (answer_topic, payload))
            times.append((came - start) * 1000)
            time.sleep(SPACING)
        return times

    def pings(self, robot, samples, qos):
        """The roll call's round trip: "?" on dravon/<robot>/ask, answered by
        the robot's bridge itself on dravon/<robot>/counters (ten a second)."""
        times, topic = [], "dravon/%s/counters" % robot
        for _ in range(samples):
            with self.changed:
                self.arrived.pop(topic, None)
            start = time.perf_counter()
            self.client.publish("dravon/%s/ask" % robot, "?", qos=qos)
            came = self.wait(topic)
            if came is None:
                raise RuntimeError("no answer on " + topic)
            times.append((came - start) * 1000)
            time.sleep(SPACING)
        return times

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


def usage(pids):
    """Resident kB and processor ticks of each process."""
    figures = []
    for pid in pids:
        with open("/proc/%d/status" % pid) as status:
            rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        figures.append((rss, int(fields[11]) + int(fields[12])))
    return figures


def measure(robots, brokers, seconds):
    """Per robot: mean resident MB and processor % over the interval; the
    processor % of each broker."""
    pids = [robot.child.pid for robot in robots] + [broker.child.pid for broker in brokers]
    before = usage(pids)
    time.sleep(seconds)
    after = usage(pids)
    cpu = [(a[1] - b[1]) / TICKS / seconds * 100 for a, b in zip(after, before)]
    rss = statistics.mean(rss for rss, _ in after[:len(robots)]) / 1024
    return (rss, statistics.mean(cpu[:len(robots)])), cpu[len(robots):]


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--robots", type=int, default=50)
    parser.add_argument("--smoke", action="store_true", help="a short run that only shows the benchmark works")
    options = parser.parse_args()
    fleet_test.use(options.build, SOURCE)
    robots_count = 3 if options.smoke else options.robots
    interval = 0.5 if options.smoke else 10
    samples = 10 if options.smoke else 200
    burst = 500 if options.smoke else 5000  # within a plugin box's limit (10,000)
    scratch = tempfile.mkdtemp(prefix="dravon-fleet-bench-")
    site, cloud = fleet_test.site_and_cloud_brokers(scratch)
    site_port, cloud_port = site.port, cloud.port
    robots, peers = [], []
    try:
        names = ["r%02d" % number for number in range(1, robots_count + 1)]
        for name in names:
            robots.append(fleet_test.Robot(name, [site_port], scratch))
        ground = Ground(cloud_port, ["dravon/+/out/#", "dravon/+/counters"])
        fleet_test.wait_for(lambda: len(fleet_test.status(cloud_port)) == robots_count, 30, "every robot online")
        time.sleep(1)
        idle, _ = measure(robots, [], interval)

        # Every robot sends 100 messages a second.
        sending = threading.Event()

        def send_steadily():
            number = 0
            next_time = time.perf_counter()
            while not sending.is_set():
                for robot in robots:
                    robot.send("load%d" % number)
                number += 1
                next_time += 0.01
                time.sleep(max(0.0, next_time - time.perf_counter()))
        sender = threading.Thread(target=send_steadily)
        sender.start()
        time.sleep(1)
        loaded, brokers_cpu = measure(robots, [site, cloud], interval)
        sending.set()
        sender.join()
        time.sleep(2)  # the last of them drain

        # Round trips, one message at a time.
        dravon_rt = [ground.round_trips("dravon/r01/in/to/echo", "dravon/r01/out/echo", samples, qos)
                     for qos in (0, 1)]
        ping_rt = [ground.pings("r01", samples, qos) for qos in (0, 1)]
        relay = subprocess.Popen("mosquitto_sub -p %d -q 1 -t dravon/peer/in/to/echo | "
                                 "mosquitto_pub -p %d -q 1 -l -t dravon/peer/out/echo" % (site_port, site_port),
                                 shell=True, start_new_session=True)
        peers.append(relay)
        time.sleep(1)
        peer_rt = [ground.round_trips("dravon/peer/in/to/echo", "dravon/peer/out/echo", samples, qos)
                   for qos in (0, 1)]

        # Rate at QoS 1, from one robot (and from the peer) to the ground.
        def rate(send):
            before = ground.count
            start = time.perf_counter()
            send()
            if not ground.wait_count(before + burst, 120):
                raise RuntimeError("%d of %d messages came" % (ground.count - before, burst))
            return burst / (time.perf_counter() - start)
        robot = robots[0]
        dravon_rate = rate(lambda: robot.connection.sendall(
            "".join("TO echo burst%d\n" % number for number in range(burst)).encode()))

        def peer_burst():
            subprocess.run(["mosquitto_pub", "-p", str(site_port), "-q", "1", "-l", "-t", "dravon/peer/out/burst"],
                           input="".join("burst%d\n" % number for number in range(burst)), text=True, check=True)
        peer_rate = rate(peer_burst)

        print("robots: %d on a site broker bridged to a cloud broker" % robots_count)
        print("per robot server, idle:            %.1f MB resident, %.2f%% of a processor" % idle)
        print("per robot server, 100 messages/s:  %.1f MB resident, %.2f%% of a processor" % loaded)
        print("meanwhile (%d messages/s), the site broker: %.1f%% of a processor, the cloud broker: %.1f%%" % (
            robots_count * 100, brokers_cpu[0], brokers_cpu[1]))
        for qos in (0, 1):
            for name, figures in (("through the bridge and an echo plugin", dravon_rt[qos]),
                                  ("the bridge's own answer (ping)", ping_rt[qos]),
                                  ("mosquitto_sub | mosquitto_pub", peer_rt[qos])):
                print("round trip (ms), the ground's message at QoS %d, %s: p50 %.3f  p99 %.3f" % (
                    qos, name, statistics.median(figures), percentile(figures, 0.99)))
        print("QoS 1 messages/s to the ground, Dravon bridge: %.0f" % dravon_rate)
        print("QoS 1 messages/s to the ground, mosquitto_pub: %.0f" % peer_rate)
        ground.stop()
    finally:
        for peer in peers:
            os.killpg(peer.pid, 15)
        for robot in robots:
            robot.stop()
        site.stop()
        cloud.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
