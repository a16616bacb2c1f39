#!/usr/bin/python3
"""Sends COUNT Neighbor Advertisements for one MAC out of an interface as fast as it can,
target PREFIX + a counter in hex, the last one LAST if given (not "-"), spread evenly over
SECONDS if given: send_na_burst.py IFACE SRC_MAC PREFIX COUNT [LAST [SECONDS]]"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from send_na import frame  # noqa: E402


def main():
    iface, mac, prefix, count = sys.argv[1:5]
    last = sys.argv[5] if len(sys.argv) > 5 and sys.argv[5] != "-" else None
    seconds = float(sys.argv[6]) if len(sys.argv) > 6 else 0.0
    start = time.monotonic()
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    n = int(count)
    for i in range(n):
        if seconds:
            time.sleep(max(0.0, start + seconds * i / n - time.monotonic()))
        target = last if last and i == n - 1 else "%s%x" % (prefix, 0x1000 + i)
        s.send(frame(mac, target, mac))


if __name__ == "__main__":
    main()
