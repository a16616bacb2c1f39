#!/usr/bin/python3
"""Time from a change to the update request at the stand-in, for the changes that start an
iteration, and what a burst costs. kivo (its shipped 60 s interval) runs in a namespace of
its own with a WAN veth, two LAN devices and the stand-in on loopback (the system tests'
harness):

    bench/latency.py <builddir> [--changes N] [--burst-only]

Kinds: a listed device's new address by advertisement and by neighbour entry, an address
added to the WAN interface, the default route replaced. Each change is a new value, so each
one needs an update. Changes come 3.2 s apart: the minimum spacing between event-started
iterations is 3 s, and a change is not to wait for it. Prints one JSON line per kind and
one per burst."""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
import kivosys  # noqa: E402
from kivosys import Lan, wait_for  # noqa: E402

MAC1 = "02:00:00:00:00:01"  # neighbour entries
MAC2 = "02:00:00:00:00:02"  # advertisements
GAP = 3.2


class Requests:
    """Follows requests.jsonl from where it was last read."""

    def __init__(self, box):
        self.path = os.path.join(box.state, "requests.jsonl")
        self.offset = 0
        self.seen = []

    def poll(self):
        if not os.path.exists(self.path):
            return
        with open(self.path, encoding="utf-8") as f:
            f.seek(self.offset)
            data = f.read()
        end = data.rfind("\n") + 1
        self.offset += len(data[:end].encode())
        self.seen += [json.loads(line) for line in data[:end].splitlines() if line.strip()]

    def count(self, kind):
        self.poll()
        return sum(1 for e in self.seen if e["kind"] == kind)

    def wait_update(self, needle, start, limit=70.0):
        """Seconds from start until an update names needle (polled every 5 ms)."""
        while True:
            before = len(self.seen)
            self.poll()
            for e in self.seen[before:]:
                if e["kind"] == "update" and needle in e["url"]:
                    return time.monotonic() - start
            if time.monotonic() - start > limit:
                raise AssertionError("no update naming " + needle)
            time.sleep(0.005)


def setup(box):
    box.sh("ip netns add isp && ip link add wan0 type veth peer name eth0 netns isp && "
           "ip -n isp link set eth0 up && ip link set wan0 up && "
           "ip addr add 198.51.100.2/24 dev wan0 && "
           "ip route add default via 198.51.100.1 dev wan0 && "
           "ip -6 addr add 2001:db8:ff::2/64 dev wan0 nodad && "
           "ip -6 route add default via 2001:db8:ff::1 dev wan0")
    lan = Lan(box)
    lan.add("dev1", MAC1, "2001:db8:1::11", 1)
    lan.add("dev2", MAC2, "2001:db8:2::11", 2)
    box.set_macs([MAC1, MAC2])
    box.write_cfg()
    return lan


def percentile(values, p):
    ordered = sorted(values)
    return ordered[max(0, min(len(ordered) - 1, int(round(p / 100.0 * len(ordered))) - 1))]


def latency(box, lan, req, changes):
    results = {k: [] for k in ("advertisement", "neighbour", "wan-address", "default-route")}
    sender = os.path.join(ROOT, "tests", "system", "send_na.py")
    wan_old = None
    for i in range(changes):
        # advertisement: the device takes a new address and announces it
        target = "2001:db8:2::%x" % (0x100 + i)
        start = time.monotonic()
        box.sh("ip netns exec dev2 %s %s eth0 %s %s" % (kivosys.PYTHON, sender, MAC2, target))
        results["advertisement"].append(req.wait_update("(%s)=[%s]" % (MAC2, target), start))
        time.sleep(max(0.0, GAP - (time.monotonic() - start)))

        # neighbour entry: the router learns the device's new address; the old one goes
        target = "2001:db8:1::%x" % (0x100 + i)
        old = "2001:db8:1::%x" % (0xff + i)
        start = time.monotonic()
        box.sh("ip -6 neigh del %s dev lan1 2>/dev/null; "
               "ip -6 neigh replace %s lladdr %s dev lan1 nud reachable" % (old, target, MAC1))
        results["neighbour"].append(req.wait_update("(%s)=[%s]" % (MAC1, target), start))
        time.sleep(max(0.0, GAP - (time.monotonic() - start)))

        # WAN address: a new IPv6 address replaces the old one (the service sees the new one)
        address = "2001:db8:ff::%x" % (0x100 + i)
        box.set(ipv6=address)
        start = time.monotonic()
        box.sh(("ip -6 addr del %s/64 dev wan0; " % wan_old if wan_old else "") +
               "ip -6 addr add %s/64 dev wan0 nodad" % address)
        wan_old = address
        results["wan-address"].append(req.wait_update("[%s]" % address, start))
        time.sleep(max(0.0, GAP - (time.monotonic() - start)))

        # default route: a new gateway, and the service sees a new IPv4 address
        address = ("198.51.100.%d" if i % 300 < 150 else "203.0.113.%d") % (100 + i % 150)
        box.set(ipv4=address)
        start = time.monotonic()
        box.sh("ip route replace default via 198.51.100.%d dev wan0" % (220 + i % 2))
        results["default-route"].append(req.wait_update("=%s" % address, start))
        time.sleep(max(0.0, GAP - (time.monotonic() - start)))
    for kind, values in results.items():
        print(json.dumps({"bench": "latency", "kind": kind, "changes": len(values),
                          "median_s": round(statistics.median(values), 3),
                          "p99_s": round(percentile(values, 99), 3),
                          "max_s": round(max(values), 3),
                          "min_s": round(min(values), 3)}), flush=True)


def burst(box, req):
    time.sleep(GAP)
    # 1,000 neighbour entries of unlisted MACs in one batch
    batch = os.path.join(box.tmp, "neigh.batch")
    with open(batch, "w", encoding="utf-8") as f:
        for i in range(1000):
            f.write("neigh replace 2001:db8:1::%x lladdr 02:00:00:01:%02x:%02x dev lan1 "
                    "nud reachable\n" % (0x8000 + i, i >> 8, i & 0xFF))
    iterations, updates = req.count("ipv4"), req.count("update")
    start = time.monotonic()
    box.sh("ip -batch " + batch)
    took = time.monotonic() - start
    time.sleep(5)
    print(json.dumps({"bench": "burst", "kind": "neighbour entries of unlisted MACs",
                      "notifications": 1000, "sent_in_s": round(took, 3),
                      "iterations": req.count("ipv4") - iterations,
                      "update_requests": req.count("update") - updates}), flush=True)

    # 1,000 advertisements of one listed device, each with another address: at once, and
    # spread over a second
    for prefix, spread in (("2001:db8:2:1::", 0), ("2001:db8:2:2::", 1)):
        time.sleep(GAP)
        iterations, updates = req.count("ipv4"), req.count("update")
        start = time.monotonic()
        box.sh("ip netns exec dev2 %s %s eth0 %s %s 1000 - %s" % (
            kivosys.PYTHON, os.path.join(ROOT, "tests", "system", "send_na_burst.py"), MAC2,
            prefix, spread))
        took = time.monotonic() - start
        time.sleep(6)
        print(json.dumps({"bench": "burst", "kind": "advertisements of one listed device",
                          "advertisements": 1000, "sent_in_s": round(took, 3),
                          "iterations": req.count("ipv4") - iterations,
                          "update_requests": req.count("update") - updates}), flush=True)


def idle(box, seconds=20):
    """Context switches of every kivo thread over a stretch without events or iterations."""
    pid = box.read_pid()
    def switches():
        r = box.sh("cat /proc/%d/task/*/status | grep ctxt_switches" % pid)
        return sum(int(line.split()[1]) for line in r.stdout.splitlines())
    before = switches()
    time.sleep(seconds)
    return switches() - before


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--changes", type=int, default=100)
    ap.add_argument("--burst-only", action="store_true")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    os.environ.setdefault("KIVO_STANDIN", os.path.join(ROOT, "tests", "standin", "standin.py"))
    kivosys.STANDIN = os.environ["KIVO_STANDIN"]
    with tempfile.TemporaryDirectory(prefix="kivo-latency-") as tmp:
        box = kivosys.Sandbox(tmp, os.path.join(build, "kivo"))
        try:
            lan = setup(box)
            req = Requests(box)
            box.start(["-r"])
            wait_for(lambda: req.count("update") >= 1, 20, what="the first update")
            # Right after the first iteration: no change, no timer due for 60 s.
            time.sleep(2)
            print(json.dumps({"bench": "idle", "seconds": 20,
                              "context_switches_all_threads": idle(box)}), flush=True)
            if not args.burst_only:
                latency(box, lan, req, args.changes)
            burst(box, req)
        finally:
            box.close()


if __name__ == "__main__":
    main()
