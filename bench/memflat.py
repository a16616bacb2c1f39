#!/usr/bin/python3
"""Memory stays flat over many iterations: kivo-zero runs 10,000 iterations while the public
addresses and one device's address change every 100 iterations; RSS at iteration 100 and at
10,000. Then valgrind memcheck over 200 iterations of the same load.

    bench/memflat.py <builddir> [iterations] [memcheck-iterations]
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
os.environ.setdefault("KIVO_STANDIN", os.path.join(ROOT, "tests", "standin", "standin.py"))
import kivosys  # noqa: E402

kivosys.STANDIN = os.environ["KIVO_STANDIN"]
MAC = "02:00:00:00:00:01"


def addr(k):
    return "2001:db8:1:0:aaaa:bbbb:cccc:%x" % (k + 1)


def iterations(box):
    path = os.path.join(box.state, "requests.jsonl")
    if not os.path.exists(path):
        return 0
    with open(path, "rb") as f:
        return f.read().count(b'"kind": "ipv4"')


class Load:
    """The stand-in answers one pair of addresses for 100 iterations, then the other; the
    device takes a new address every 100 iterations."""

    def __init__(self, box):
        self.box = box
        self.k = 0
        box.set(ipv4=["192.0.2.10"] * 100 + ["192.0.2.11"] * 100,
                ipv6=["2001:db8::10"] * 100 + ["2001:db8::11"] * 100)
        box.sh("ip link add lan0 type veth peer name lan1 && ip link set lan0 up && "
               "ip link set lan1 up && ip addr add 2001:db8:1::1/64 dev lan0 nodad && "
               "ip -6 neigh add %s lladdr %s dev lan0 nud permanent"
               % (addr(0), MAC))
        box.set_macs([MAC])
        box.write_cfg()

    def step(self, n):
        """Moves the device on when the run has passed its next hundred iterations."""
        if n // 100 > self.k:
            old = addr(self.k)
            self.k = n // 100
            self.box.sh("ip -6 neigh del %s dev lan0; ip -6 neigh add %s lladdr %s dev lan0 "
                        "nud permanent" % (old, addr(self.k), MAC))


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        text = f.read()
    return {k: int(re.search(r"^%s:\s+(\d+)" % k, text, re.M).group(1))
            for k in ("VmRSS", "RssAnon", "VmHWM")}


def flat(builddir, base, total):
    box = kivosys.Sandbox(os.path.join(base, "flat"), os.path.join(builddir, "kivo-zero"))
    try:
        load = Load(box)
        p = box.start(["-r"])
        marks = {}
        t0 = time.monotonic()
        while True:
            n = iterations(box)
            load.step(n)
            for mark in (100, 1000, total // 2, total):
                if n >= mark and mark not in marks:
                    marks[mark] = dict(rss(p.pid), at=n)
            if n >= total:
                break
            if p.poll() is not None:
                raise RuntimeError("kivo ended")
            time.sleep(0.02)
        seconds = time.monotonic() - t0
        updates = box.count("update")
        p.kill()
        p.wait()
        return {"marks": marks, "seconds": round(seconds, 1), "updates": updates,
                "rss_growth_kib": marks[total]["VmRSS"] - marks[100]["VmRSS"],
                "anon_growth_kib": marks[total]["RssAnon"] - marks[100]["RssAnon"]}
    finally:
        box.close()


def memcheck(builddir, base, total):
    box = kivosys.Sandbox(os.path.join(base, "memcheck"), os.path.join(builddir, "kivo-zero"))
    log = os.path.join(base, "memcheck.log")
    try:
        load = Load(box)
        p = box.spawn(["valgrind", "--leak-check=full", "--show-leak-kinds=all",
                       "--errors-for-leak-kinds=definite,indirect", "--log-file=" + log,
                       box.kivo, "-r"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
        while iterations(box) < total:
            load.step(iterations(box))
            if p.poll() is not None:
                raise RuntimeError("kivo ended under valgrind")
            time.sleep(0.05)
        # SIGTERM ends kivo through its shutdown, which stops the listener and empties
        # naTable, so what is left is what the libraries keep until exit.
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=120)
        with open(log) as f:
            text = f.read()
        out = {"iterations": iterations(box), "updates": box.count("update")}
        for key, pattern in (("errors", r"ERROR SUMMARY: ([\d,]+) errors"),
                             ("definitely_lost", r"definitely lost: ([\d,]+) bytes"),
                             ("indirectly_lost", r"indirectly lost: ([\d,]+) bytes"),
                             ("possibly_lost", r"possibly lost: ([\d,]+) bytes"),
                             ("still_reachable", r"still reachable: ([\d,]+) bytes")):
            m = re.search(pattern, text)
            out[key] = int(m.group(1).replace(",", "")) if m else 0
        out["log_tail"] = text[-1500:]
        return out
    finally:
        box.close()


def main():
    builddir = os.path.abspath(sys.argv[1])
    total = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    mc = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    base = tempfile.mkdtemp(prefix="kivo-memflat-")
    res = {"flat": flat(builddir, base, total)}
    print(json.dumps(res["flat"]), flush=True)
    res["memcheck"] = memcheck(builddir, base, mc)
    print(json.dumps({k: v for k, v in res["memcheck"].items() if k != "log_tail"}), flush=True)
    with open(os.path.join(builddir, "memflat.json"), "w") as f:
        json.dump(res, f, indent=1)


if __name__ == "__main__":
    main()
