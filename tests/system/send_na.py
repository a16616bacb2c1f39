#!/usr/bin/python3
"""Sends one ICMPv6 Neighbor Advertisement (86 bytes, target link-layer address option)
out of an interface through an AF_PACKET socket: send_na.py IFACE SRC_MAC TARGET [OPT_MAC]"""
import socket
import struct
import sys


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def frame(src_mac, target, opt_mac):
    src_ip = socket.inet_pton(socket.AF_INET6, target)
    dst_ip = socket.inet_pton(socket.AF_INET6, "ff02::1")
    icmp = struct.pack("!BBHI", 136, 0, 0, 0x20000000) + src_ip + b"\x02\x01" + mac_bytes(opt_mac)
    pseudo = src_ip + dst_ip + struct.pack("!I3xB", len(icmp), 58)
    icmp = icmp[:2] + struct.pack("!H", checksum(pseudo + icmp)) + icmp[4:]
    ip6 = struct.pack("!IHBB", 6 << 28, len(icmp), 58, 255) + src_ip + dst_ip
    eth = mac_bytes("33:33:00:00:00:01") + mac_bytes(src_mac) + struct.pack("!H", 0x86DD)
    return eth + ip6 + icmp


def main():
    iface, src_mac, target = sys.argv[1:4]
    opt_mac = sys.argv[4] if len(sys.argv) > 4 else src_mac
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    s.send(frame(src_mac, target, opt_mac))


if __name__ == "__main__":
    main()
