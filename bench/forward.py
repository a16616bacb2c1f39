#!/usr/bin/python3
"""What kivo's presence costs the packets a router forwards.

A router namespace forwards 64-byte UDP (iperf3, as fast as one sender goes) from a "src"
namespace to a "dst" namespace, over veth pairs, for IPv4 and IPv6. Runs without kivo and
with each given kivo binary running in the router namespace are interleaved, round by round,
in an order that rotates, so that a slow stretch of a shared machine falls on all of them.

Each run measures a window in the middle of the transfer (the first second and the end are
left out):
  pps      the router's forwarded-datagram counter (Ip ForwDatagrams, Ip6OutForwDatagrams)
           over the window's length;
  ns/pkt   the irq and softirq time of the CPU that the iperf3 client and server are pinned
           to (/proc/stat) over the window, per forwarded packet. On veth the router's whole receive and forwarding path, and
           any packet tap on it, runs in softirq; with the kernel's irq time accounting
           (this kernel has it: the softirq column grows with the traffic) that time is
           counted there, whether it ran on the sender's CPU or in ksoftirqd, and not in
           the sender's own time. Softirq work of other processes on that CPU is in it
           too, a few per cent at most while nothing else uses the network.
  task ns/pkt  for reference: the run time of the iperf3 client and server and of kivo
           (/proc/PID/schedstat), per forwarded packet: iperf3's own work, mostly, which
           swings with the machine's other load.
Figures are medians over the rounds; ratios are against the runs without kivo. Other load
on the machine adds noise to both; the rotation keeps it from favouring one side.

Run in a private network namespace with a private /run/netns (bench/run.sh does):
  forward.py [--rounds N] [--seconds S] LABEL=KIVO [LABEL=KIVO...]
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
# The sender and the receiver share one CPU, at a raised priority, so that the softirq work
# of the whole path lands there and other load on the machine takes less of it.
CPU = os.cpu_count() - 1
PINNED = ["nice", "-n", "-10", "taskset", "-c", str(CPU)]
DEST = {4: "203.0.113.2", 6: "2001:db8:b::2"}
COUNTER = {4: ("/proc/net/snmp", "Ip:", "ForwDatagrams"),
           6: ("/proc/net/snmp6", None, "Ip6OutForwDatagrams")}


def sh(command):
    subprocess.run(["sh", "-c", command], check=True)


def set_up():
    sh("ip netns add src && ip netns add rtr && ip netns add dst"
       " && ip -n rtr link add r0 type veth peer name s0 netns src"
       " && ip -n rtr link add r1 type veth peer name d0 netns dst"
       " && ip -n rtr addr add 198.51.100.1/24 dev r0 && ip -n rtr addr add 203.0.113.1/24 dev r1"
       " && ip -n rtr addr add 2001:db8:a::1/64 dev r0 nodad"
       " && ip -n rtr addr add 2001:db8:b::1/64 dev r1 nodad"
       " && ip -n src addr add 198.51.100.2/24 dev s0 && ip -n dst addr add 203.0.113.2/24 dev d0"
       " && ip -n src addr add 2001:db8:a::2/64 dev s0 nodad"
       " && ip -n dst addr add 2001:db8:b::2/64 dev d0 nodad"
       " && for n in src rtr dst; do ip -n $n link set lo up; done"
       " && ip -n rtr link set r0 up && ip -n rtr link set r1 up"
       " && ip -n src link set s0 up && ip -n dst link set d0 up"
       " && ip -n src route add default via 198.51.100.1"
       " && ip -n dst route add default via 203.0.113.1"
       " && ip -n src -6 route add default via 2001:db8:a::1"
       " && ip -n dst -6 route add default via 2001:db8:b::1"
       " && ip netns exec rtr sysctl -qw net.ipv4.ip_forward=1"
       " && ip netns exec rtr sysctl -qw net.ipv6.conf.all.forwarding=1")
    for family, dest in DEST.items():
        flag = "-6" if family == 6 else "-4"
        end = time.monotonic() + 10
        while subprocess.run(["ip", "netns", "exec", "src", "ping", flag, "-c1", "-W1", dest],
                             stdout=subprocess.DEVNULL).returncode != 0:
            if time.monotonic() > end:
                sys.exit("the router does not forward IPv%d" % family)


def forwarded(family):
    path, prefix, name = COUNTER[family]
    text = subprocess.run(["ip", "netns", "exec", "rtr", "cat", path], check=True,
                          capture_output=True, text=True).stdout
    if family == 6:
        for line in text.splitlines():
            key, value = line.split()
            if key == name:
                return int(value)
    else:
        lines = [line.split() for line in text.splitlines() if line.startswith(prefix)]
        return int(lines[1][lines[0].index(name)])
    raise RuntimeError("no counter " + name)


def task_ns(pid):
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0])
    except OSError:
        return 0


def irq_ns():
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            # cpuN user nice system idle iowait irq softirq
            if fields[0] == "cpu%d" % CPU:
                return (int(fields[6]) + int(fields[7])) * 1_000_000_000 // CLK_TCK
    raise RuntimeError("no cpu%d in /proc/stat" % CPU)


class Kivo:
    """One kivo binary running in the router namespace from a directory of its own."""

    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="kivo-forward-")
        self.kivo = os.path.join(self.dir, "kivo")
        shutil.copy2(binary, self.kivo)
        with open(os.path.join(self.dir, "kivo.cfg"), "w") as f:
            f.write("h7;%s;myhost" % hashlib.md5(b"secret").hexdigest())
        os.chmod(os.path.join(self.dir, "kivo.cfg"), 0o600)
        self.proc = None

    def start(self):
        # No service answers in the router namespace: the iterations fail at once and the
        # process sleeps, while its listener runs as always.
        self.proc = subprocess.Popen(["ip", "netns", "exec", "rtr", self.kivo, "-r", "-l", "error"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, cwd=self.dir)
        time.sleep(1.5)  # start-up done, the listener's socket open
        if self.proc.poll() is not None:
            sys.exit("kivo ended at start-up: " + self.kivo)
        # The packet taps registered in the router's namespace: each one is handed every
        # packet of its protocol that the router receives or sends, forwarded ones included.
        ptype = subprocess.run(["ip", "netns", "exec", "rtr", "cat", "/proc/net/ptype"],
                               check=True, capture_output=True, text=True).stdout
        self.taps = [" ".join(line.split()) for line in
                     ptype.splitlines() if "packet_rcv" in line]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def run_once(family, seconds, kivo):
    server = subprocess.Popen(["ip", "netns", "exec", "dst"] + PINNED + ["iperf3", "-s", "-1"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    client = subprocess.Popen(["ip", "netns", "exec", "src"] + PINNED + ["iperf3", "-%d" % family, "-c",
                               DEST[family], "-u", "-b", "0", "-l", "64",
                               "-t", str(seconds + 2)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tasks = [client.pid, server.pid] + ([kivo.proc.pid] if kivo else [])
    time.sleep(1.0)

    def sample():
        return (time.monotonic(), forwarded(family), irq_ns(),
                sum(task_ns(p) for p in tasks))

    t0, f0, i0, k0 = sample()
    time.sleep(seconds)
    t1, f1, i1, k1 = sample()
    client.wait(timeout=seconds + 30)
    server.wait(timeout=30)
    packets = max(f1 - f0, 1)
    return {"pps": packets / (t1 - t0), "ns_per_packet": (i1 - i0) / packets,
            "task_ns_per_packet": (k1 - k0) / packets}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("kivos", nargs="+", metavar="LABEL=KIVO")
    args = parser.parse_args()
    set_up()
    kivos = {}
    for given in args.kivos:
        label, _, path = given.partition("=")
        kivos[label] = Kivo(path)
    labels = ["none"] + list(kivos)
    runs = {(f, l): [] for f in DEST for l in labels}
    try:
        for r in range(args.rounds):
            for family in DEST:
                order = labels[r % len(labels):] + labels[:r % len(labels)]
                for label in order:
                    kivo = kivos.get(label)
                    if kivo:
                        kivo.start()
                    try:
                        got = run_once(family, args.seconds, kivo)
                    finally:
                        if kivo:
                            kivo.stop()
                    runs[(family, label)].append(got)
                    if kivo:
                        got["taps"] = kivo.taps
                    print(json.dumps({"round": r, "family": "IPv%d" % family, "kivo": label,
                                      "packet_taps": got.get("taps", []),
                                      "pps": round(got["pps"]),
                                      "ns_per_packet": round(got["ns_per_packet"], 1),
                                      "task_ns_per_packet": round(got["task_ns_per_packet"])}),
                          flush=True)
    finally:
        for kivo in kivos.values():
            kivo.close()

    for family in DEST:
        base = runs[(family, "none")]
        base_pps = statistics.median(x["pps"] for x in base)
        base_ns = statistics.median(x["ns_per_packet"] for x in base)
        for label in labels:
            got = runs[(family, label)]
            pps = statistics.median(x["pps"] for x in got)
            ns = statistics.median(x["ns_per_packet"] for x in got)
            task = statistics.median(x["task_ns_per_packet"] for x in got)
            slower = sum(1 for x, b in zip(got, base) if x["pps"] < b["pps"])
            print(json.dumps({"summary": "IPv%d" % family, "kivo": label,
                              "median_pps": round(pps), "pps_ratio": round(pps / base_pps, 3),
                              "median_ns_per_packet": round(ns, 1),
                              "cpu_ratio": round(ns / base_ns, 3),
                              "median_task_ns_per_packet": round(task),
                              "rounds_slower_than_none": "%d/%d" % (slower, len(got))}),
                  flush=True)


if __name__ == "__main__":
    main()
