#!/usr/bin/env python3
"""The house check on small trees of its own: each breach it must name, with
its file and line, and a tree that keeps the rules."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-house.py")


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as out:
                out.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout


class HouseCheckTest(unittest.TestCase):
    def test_a_house_that_keeps_its_rules_passes(self):
        code, out = run({
            "threads/threads.h": "#include <mutex>\n",
            "routing/routing.h": '#include "threads/threads.h"\n',
            "server/host/plugin-host.h": '#include "routing/routing.h"\n#include "server/log/log.h"\n',
            "server/log/log.h": "",
            "server/net/web.cpp": '#include <asio.hpp>\n#include "server/host/plugin-host.h"\n',
            "server/main.cpp": '#include "server/net/web.cpp"\n',
            "server/tests/host_test.cpp": '#include "server/main.cpp"\n#include <asio.hpp>\n',
        })
        self.assertEqual((code, out), (0, "The house keeps its rules\n"))

    def test_each_breach_is_named_where_it_is(self):
        code, out = run({
            "threads/threads.h": '#include "routing/routing.h"\n',
            "routing/routing.h": "",
            "recording/mcap.h": '\n#include "server/log/log.h"\n',
            "server/log/log.h": "",
            "server/host/plugin-host.cpp": '#include "server/host/plugin-host.h"\n#include "server/observe/recorder.h"\n',
            "server/host/plugin-host.h": "",
            "server/observe/recorder.h": "#include <asio/io_context.hpp>\n",
            "tools/dravon-fleet.cpp": '#include "plugins/mqtt/mqtt-common.h"\n',
            "plugins/mqtt/mqtt-common.h": "",
        })
        self.assertEqual(code, 1)
        self.assertEqual(out, "recording/mcap.h:2: a library includes server/log/log.h\n"
                              "server/host/plugin-host.cpp:2: server/host/ may not include server/observe/recorder.h\n"
                              "server/observe/recorder.h:1: includes Asio (asio/io_context.hpp), which only the "
                              "transports, plugins and tools may\n"
                              "threads/threads.h:1: threads/ may not include routing/routing.h\n"
                              "tools/dravon-fleet.cpp:1: tools/ may not include plugins/mqtt/mqtt-common.h\n"
                              "5 breach(es) of the house's rules\n")

    def test_a_header_the_guide_does_not_name(self):
        code, out = run({
            "docs/headers.md": "| `threads/threads.h` | ... |\n",
            "threads/threads.h": "",
            "threads/spin.h": "",
            "plugins/gps/gps.h": "",
            "threads/tests/helper.h": "",
        })
        self.assertEqual((code, out), (1, "threads/spin.h: not in docs/headers.md\n1 breach(es) of the house's rules\n"))

    def test_a_private_header_of_a_file_is_no_circle_but_a_way_back_through_it_is(self):
        fine = {
            "server/net/network.h": "",
            "server/net/network-internal.h": '#include "server/net/network.h"\n',
            "server/net/network.cpp": '#include "server/net/network-internal.h"\n',
            "server/net/web.cpp": '#include "server/net/network-internal.h"\n',
        }
        self.assertEqual(run(fine), (0, "The house keeps its rules\n"))
        back = dict(fine)
        back["server/net/network.cpp"] += '#include "server/net/web.h"\n'
        back["server/net/web.h"] = ""
        self.assertEqual(run(back), (1, "include circle: server/net/network -> server/net/web -> server/net/network\n"
                                        "1 breach(es) of the house's rules\n"))

    def test_a_circle_is_found_through_a_file_and_its_header(self):
        code, out = run({
            "server/net/network.h": "",
            "server/net/network.cpp": '#include "server/net/network.h"\n#include "server/net/web.h"\n',
            "server/net/web.h": "",
            "server/net/web.cpp": '#include "server/net/web.h"\n#include "server/net/network.h"\n',
        })
        self.assertEqual((code, out), (1, "include circle: server/net/network -> server/net/web -> server/net/network\n"
                                          "1 breach(es) of the house's rules\n"))


if __name__ == "__main__":
    unittest.main()
