#!/usr/bin/env python3
"""Holds the server's default ports (TCP and UDP 8684, TCP 8686) while the
tests run, as a robot's own server would: no test may depend on them. A port
that something else holds already is left to it. Runs until it is killed."""
import signal
import socket
import sys

held, sockets = [], []  # the sockets must stay referenced, or they close
for port, kind in ((8684, socket.SOCK_STREAM), (8684, socket.SOCK_DGRAM), (8686, socket.SOCK_STREAM)):
    sock = socket.socket(socket.AF_INET6, kind)
    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    try:
        sock.bind(("::", port))
    except OSError as error:
        print(f"port {port} is held already ({error.strerror})", file=sys.stderr)
        sock.close()
        continue
    if kind == socket.SOCK_STREAM:
        sock.listen()
    sockets.append(sock)
    held.append(f"{'TCP' if kind == socket.SOCK_STREAM else 'UDP'} {port}")
print("holding " + ", ".join(held) if held else "holding nothing", flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
signal.pause()
