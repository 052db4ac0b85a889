"""Free ports for the services a test starts itself (a broker, a GPS daemon),
chosen and claimed as the C++ tests choose and claim theirs
(server/tests/ports.h): from below the system's ephemeral ports, which
binds to port 0 draw from (a port of that range, once let go, may be handed
to another test's server before this test's daemon binds it), and claimed
with a lock on an empty file named after the port in /tmp/dravon-test-ports/,
held until the program ends (test programs run side by side).
"""
import fcntl
import os
import random
import socket

CLAIMS = "/tmp/dravon-test-ports"
_held = []  # the claims' descriptors, open until the program ends


def _below_ephemeral():
    """The ports to choose from: below ip_local_port_range, never under 10000."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
            low = int(ports.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    start = max(10000, low - 16384)
    return range(start, low) if low - start >= 1000 else None


def free_port():
    """A port that is free and that no other test program holds."""
    candidates, pick = _below_ephemeral(), random.Random(os.getpid() ^ int.from_bytes(os.urandom(4), "little"))
    port = 0
    for attempt in range(301):
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", pick.choice(candidates) if candidates and attempt < 200 else 0))
            except OSError:
                continue
            port = probe.getsockname()[1]
        os.makedirs(CLAIMS, mode=0o777, exist_ok=True)
        claim = os.open(os.path.join(CLAIMS, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(claim, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(claim)
            continue
        _held.append(claim)
        return port
    return port  # no claim to be had: a free port is the best there is
