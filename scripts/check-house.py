#!/usr/bin/env python3
"""The house's rules, checked on every source file of the project.

  scripts/check-house.py [<source root>]

Each directory (a room) may include only the rooms beneath it; a library
includes no part of the server, no plugin and not Asio; a tool includes no
plugin and no part of the server; and no two files depend on each other
through their includes (a file, its header and its "-internal" headers
count as one); and docs/headers.md names every header of the libraries and
the server. Prints each
breach as "<file>:<line>: <what>" and exits 1 when there is one, 0 when the
house keeps its rules.
"""
import os
import re
import sys

# Room (a path prefix, the longest that matches wins) -> what it may include
# besides itself and the standard and system headers. Rooms not named here
# (tests, bench/, examples/) may include what they need.
LIBRARIES = ["threads/", "routing/", "loader/", "application/", "seriallink/", "geodesy/", "lineprotocol/",
             "recording/", "fleet/"]
MAY_USE = {
    "threads/": [],
    "routing/": ["threads/"],
    # The plugins' kit (plugin-support.h) passes on the header-only log limit
    # and back-off that the server uses too.
    "loader/": ["routing/message-data.h", "application/log-limit.h"],
    "application/": ["loader/plugin-api-version.h"],
    "seriallink/": ["threads/"],
    "geodesy/": [],
    "lineprotocol/": ["application/"],
    "recording/": [],
    "fleet/": [],
    "server/log/": ["application/"],
    "server/host/": ["server/log/", "loader/", "routing/", "threads/", "application/"],
    "server/observe/": ["server/host/", "server/log/", "loader/", "routing/", "threads/", "application/",
                        "recording/", "lineprotocol/"],
    "server/net/": ["server/observe/", "server/host/", "server/log/", "loader/", "routing/", "threads/",
                    "application/", "recording/", "lineprotocol/"],
    "server/": ["server/net/", "server/observe/", "server/host/", "server/log/", "loader/", "routing/", "threads/",
                "application/", "recording/", "lineprotocol/"],
    "plugins/": ["loader/", "routing/message-data.h", "application/", "threads/", "seriallink/", "geodesy/",
                 "fleet/"],
    "tools/": ["application/", "lineprotocol/", "recording/", "fleet/", "seriallink/", "threads/", "loader/",
               "routing/", "geodesy/"],
}
# Where Asio may be included: the server's transports, plugins, tools.
ASIO_ROOMS = ["server/net/", "plugins/", "tools/"]
UNCHECKED = ("/tests/", "/fuzz/", "bench/", "examples/", "build/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCES = (".h", ".cpp", ".hpp", ".cc")


def room_of(path, rooms):
    best = None
    for room in rooms:
        if path.startswith(room) and (best is None or len(room) > len(best)):
            best = room
    return best


def project_files(root):
    for directory, subdirectories, files in os.walk(root):
        subdirectories[:] = [d for d in subdirectories if not d.startswith(".") and d not in ("build", "node_modules")]
        for name in files:
            if name.endswith(SOURCES):
                yield os.path.relpath(os.path.join(directory, name), root)


def module_of(path):
    """A file and its header are one module; so are "X-internal.h" and
    "X-internal-*.h", the inside of X that only X's own files include."""
    stem = os.path.splitext(path)[0]
    directory, name = os.path.split(stem)
    if "-internal" in name:
        name = name[: name.index("-internal")]
    return os.path.join(directory, name)


def find_cycle(graph):
    """One cycle of the module graph as a list of modules, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(root):
    breaches = []
    graph = {}
    files = sorted(project_files(root))
    known = set(files)
    for path in files:
        checked = not any(part in "/" + path for part in UNCHECKED)
        room = room_of(path, MAY_USE)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                quoted, name = match.group(1) == '"', match.group(2)
                where = f"{path}:{number}: "
                if name.startswith("asio") and checked and room_of(path, ASIO_ROOMS) is None:
                    breaches.append(where + f"includes Asio ({name}), which only the transports, plugins and tools may")
                if not quoted or name not in known:
                    continue
                if module_of(name) != module_of(path):
                    graph.setdefault(module_of(path), set()).add(module_of(name))
                if not checked or room is None or name.startswith(room):
                    continue
                if room in LIBRARIES and (name.startswith("server/") or name.startswith("plugins/")):
                    breaches.append(where + f"a library includes {name}")
                elif not any(name.startswith(allowed) for allowed in MAY_USE[room]):
                    breaches.append(where + f"{room} may not include {name}")
    # The guide to the headers names every one.
    guide_path = os.path.join(root, "docs", "headers.md")
    if os.path.exists(guide_path):
        with open(guide_path, encoding="utf-8") as guide_file:
            guide = guide_file.read()
        for path in files:
            if path.endswith(".h") and not any(part in "/" + path for part in UNCHECKED) and \
                    not path.startswith("plugins/") and f"`{path}`" not in guide:
                breaches.append(f"{path}: not in docs/headers.md")
    cycle = find_cycle(graph)
    if cycle:
        breaches.append("include circle: " + " -> ".join(cycle))
    return breaches


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    breaches = check(root)
    for breach in breaches:
        print(breach)
    if breaches:
        print(f"{len(breaches)} breach(es) of the house's rules")
        return 1
    print("The house keeps its rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
