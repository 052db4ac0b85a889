"""Free ports for the services a test starts itself (a broker, a GPS daemon),
claimed as the C++ tests claim theirs (server/tests/ports.h): the system may
hand two test programs that run side by side the same free port, where each
one's daemon would meet the other's. The claim is a lock on an empty file
named after the port in /tmp/dravon-test-ports/, held until the program ends.
"""
import fcntl
import os
import socket

CLAIMS = "/tmp/dravon-test-ports"
_held = []  # the claims' descriptors, open until the program ends


def free_port():
    """A port that was free a moment ago and that no other test program holds."""
    for _ in range(101):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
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
