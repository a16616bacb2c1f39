#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets: real inputs of each parser. The netlink seeds
are datagrams of real dumps, taken in a private network namespace (run under unshare -n as
root), their port and sequence rewritten to the fuzz target's."""
import os
import socket
import struct
import subprocess
import sys

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
PORT, SEQ = 4242, 1000


def put(target, name, data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(HERE, target, name), "wb") as f:
        f.write(data)


def text_seeds():
    put("device_list", "two", "h7;02:00:00:00:00:01;02:00:00:00:00:02")
    put("device_list", "id_only", "h7")
    put("device_list", "mixed", "h7; 02:00:00:00:00:01\r\n\t02:00:00:00:00:02;;03:00:00:00:00:03")
    put("device_list", "empty", "")
    put("address", "v4", "192.0.2.10")
    put("address", "v6", "2001:db8::10")
    put("address", "v4cr", "192.0.2.10\r")
    put("address", "mapped", "::ffff:192.0.2.1 \t")
    put("address", "garbage", "<html><body>\x01\x02 not an address \xff</body></html>")
    put("address", "loopback", "127.0.0.1")
    put("address", "linklocal", "fe80::1\n")
    put("device_list", "portal", "<html><body>Welcome</body></html>")
    put("device_list", "bad_tokens", "h7;02:00:00:00:00:01\x01;02:00:00:00:00:02#x;0A:BB:CC:DD:EE:FF")
    password = "Xk9!pQ2@z%Y&w=v#u/t+s,r:q?p*o'n~"
    once = "".join(c if c.isalnum() or c in "-._~" else "%%%02X" % ord(c) for c in password)
    twice = once.replace("%", "%25")
    put("mask", "raw", chr(31) + password + "password=" + password)
    put("mask", "encoded", chr(31) + password + "Connection failed for "
        "http://ipv4.kivo.example/mac.kivo?host=myhost&password=" + once)
    put("mask", "twice", chr(31) + password + "next=" + twice)
    put("mask", "digest", chr(31) + "5ebe2294ecd0e0f08eab7690d2a6ee69" +
        "x 5EBE2294ECD0E0F08EAB7690D2A6EE69 y")
    put("mask", "percent", chr(2) + "%%%" + "%25%%2525")
    put("config", "plain", "h7;5ebe2294ecd0e0f08eab7690d2a6ee69;myhost")
    put("config", "lineend", "h7;5ebe2294ecd0e0f08eab7690d2a6ee69;myhost\r\n")
    put("config", "short", "h7;5ebe2294ecd0e0f08eab7690d2a6ee69")
    put("config", "badname", "h7;x;my host/\x01")
    put("cache", "both", "192.0.2.10;2001:db8::10")
    put("cache", "none", "none;none")
    put("cache", "one", "192.0.2.10\n")
    put("macfile", "two", "02:00:00:00:00:01;2001:db8:1::2;none\n"
                          "02:00:00:00:00:02;none;192.0.2.10\n")
    put("macfile", "short", "02:00:00:00:00:01;2001:db8:1::2\n")
    put("macfile", "tabs", "02:00:00:00:00:01\t2001:db8:1::2 ;none;extra\r\n\n")
    put("body", "address", b"\x00192.0.2.10\n")
    put("body", "list", b"\x07h7;02:00:00:00:00:01\n02:00:00:00:00:02\n")
    put("body", "big", b"\x40" + (b"x" * 99 + b"\n") * 50)
    put("body", "lf", b"\x00\n")
    put("body", "nul", b"\x03ab\x00cd\nef\n")


def na_message(target, opt, opt_type=2, length=32, extra=b""):
    """An advertisement's ICMPv6 message as an ICMPv6 raw socket delivers it."""
    m = bytearray(32)
    m[0] = 136
    m[4] = 0x20
    m[8:24] = socket.inet_pton(socket.AF_INET6, target)
    m[24] = opt_type
    m[25] = 1
    m[26:32] = opt
    return bytes(m[:length] + extra)


def record(message, flags=0):
    """One record of the na_frame target: flags (bit 0: unicast destination, bit 1: hop limit
    64), length."""
    return bytes([flags, len(message)]) + message


def frame_seeds():
    dev = bytes([2, 0, 0, 0, 0, 1])
    other = bytes([2, 0, 0, 0, 0, 2])
    put("na_frame", "option", record(na_message("2001:db8:1::2", dev)))
    put("na_frame", "bare", record(na_message("2001:db8:1::2", dev, length=24)))
    put("na_frame", "linklocal", record(na_message("fe80::2", dev)))
    put("na_frame", "two", record(na_message("2001:db8:1::2", dev)) +
        record(na_message("2001:db8:1::3", other), flags=1))
    put("na_frame", "short", record(na_message("2001:db8:1::2", dev, length=20)))
    put("na_frame", "options", record(na_message("2001:db8:1::4", other, opt_type=14,
                                                 extra=b"\x02\x01" + dev)))
    put("na_frame", "hops", record(na_message("2001:db8:1::5", dev), flags=2))


def dump(kind, family):
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
    s.bind((0, 0))
    port = s.getsockname()[0]
    if kind == "link":
        body = struct.pack("BxxxHHI", socket.AF_UNSPEC, 8, 29, 1)  # IFLA_EXT_MASK = 1
        msg_type = 18  # RTM_GETLINK
    else:
        body = struct.pack("BxxxiHBB", family, 0, 0, 0, 0)
        msg_type = 30  # RTM_GETNEIGH
    s.send(struct.pack("IHHII", 16 + len(body), msg_type, 0x301, 1, port) + body)
    datagrams = []
    while True:
        d = s.recv(65536)
        out = bytearray()
        done = False
        at = 0
        while at + 16 <= len(d):
            length, typ, flags, seq, pid = struct.unpack_from("IHHII", d, at)
            m = bytearray(d[at:at + length])
            struct.pack_into("II", m, 8, SEQ, PORT)
            out += m + b"\0" * ((4 - length % 4) % 4)
            done = done or typ == 3
            at += (length + 3) & ~3
        datagrams.append(bytes(out))
        if done:
            return datagrams


def without_done(datagram):
    out = bytearray()
    at = 0
    while at + 16 <= len(datagram):
        length, typ = struct.unpack_from("IH", datagram, at)
        step = (length + 3) & ~3
        if typ != 3:
            out += datagram[at:at + step]
        at += step
    return bytes(out)


def netlink_seeds():
    if os.geteuid() != 0:
        sys.exit("netlink seeds need root")
    subprocess.run(["sh", "-c", """
        ip link set lo up
        ip link add lan0 type veth peer name lan1
        ip link set lan0 address 02:00:00:00:ff:01 up
        ip link set lan1 up
        ip -6 neigh add 2001:db8:1::2 lladdr 02:00:00:00:00:01 dev lan0 nud permanent
        ip -6 neigh add 2001:db8:1::3 lladdr 02:00:00:00:00:02 dev lan0 nud reachable
        ip -6 neigh add fe80::5 lladdr 02:00:00:00:00:05 dev lan0 nud stale
        ip -6 neigh add proxy 2001:db8:1::9 dev lan0
        ip link add gre0x type ip6gre local 2001:db8::1 remote 2001:db8::2 2>/dev/null || true
        """], check=True)
    links = dump("link", 0)
    neigh = dump("neigh", socket.AF_INET6)
    for i, d in enumerate(links):
        put("netlink", "link%d" % i, b"\x00" + d)
    for i, d in enumerate(neigh):
        put("netlink", "neigh%d" % i, b"\x00" + d)
    # One datagram holding both: the link map then applies to the neighbours.
    put("netlink", "both", b"\x00" + without_done(b"".join(links)) + neigh[0])
    put("netlink", "truncated", b"\x01" + neigh[0][:len(neigh[0]) // 2])


if __name__ == "__main__":
    text_seeds()
    frame_seeds()
    if "--netlink" in sys.argv:
        netlink_seeds()
