#!/usr/bin/python3
"""kivo beside inadyn, each in a private network namespace of its own with the stand-in
service on loopback: memory after 100 checks, time from exec to the first request,
instructions per check (callgrind), requests and connections per check, wake-ups while
idle, and binary size. Every comparison is made in one run, side by side or alternating.

    bench/footprint.py <builddir> [--router <routerbuilddir>] [--quick]

With --router, the router flavour (tools/router.sh) is measured in the same run as a third
client, "kivo-router", beside the Debian-linked "kivo" and inadyn.
"""
import json
import os
import re
import shutil
import signal
import statistics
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
INADYN = shutil.which("inadyn") or "/usr/sbin/inadyn"

INADYN_CONF = """period = 600
custom kivo@standin {
    ssl = false
    checkip-server = ipv4.kivo.example
    checkip-path = /
    checkip-ssl = false
    ddns-server = ipv4.kivo.example
    ddns-path = "/h7:user@example.com?%h=%i"
    hostname = myhost
    username = user
    password = secret
}
"""


class Client:
    """One client in a sandbox of its own; checks are counted by IPv4 address fetches."""

    def __init__(self, kind, binary, tmp, label=None):
        self.kind = kind
        self.label = label or kind
        self.tmp = tmp
        self.box = kivosys.Sandbox(tmp, binary)
        self.p = None
        if kind == "kivo":
            self.box.write_cfg()
        else:
            with open(os.path.join(tmp, "inadyn.conf"), "w") as f:
                f.write(INADYN_CONF)

    def argv(self):
        if self.kind == "kivo":
            return [self.box.kivo, "-r"]
        cache = os.path.join(self.tmp, "cache")
        shutil.rmtree(cache, ignore_errors=True)
        os.makedirs(cache)
        return [INADYN, "-n", "--no-pidfile", "-f", os.path.join(self.tmp, "inadyn.conf"),
                "--cache-dir", cache, "-l", "warning"]

    def start(self, prefix=()):
        out = open(os.path.join(self.tmp, self.label + ".out"), "ab")
        self.p = self.box.spawn(list(prefix) + self.argv(), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT)
        out.close()
        return self.p

    def checks(self):
        return self.box.count("ipv4")

    def trigger(self):
        """Asks for the next check: inadyn on SIGUSR2, kivo by its own interval."""
        if self.kind == "inadyn":
            os.kill(self.p.pid, signal.SIGUSR2)

    def run_checks(self, n, timeout=60):
        """Runs until n checks have started; inadyn's are triggered one after the other."""
        while self.checks() < n:
            before = self.checks()
            self.trigger()
            kivosys.wait_for(lambda: self.checks() > before, timeout, step=0.01,
                             what="%s check %d" % (self.kind, before + 1))
            if self.kind == "inadyn":
                time.sleep(0.05)  # let the check finish (its update, its cache file)

    def stop(self):
        if self.p is not None and self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.p = None

    def pid(self):
        return self.p.pid

    def close(self):
        self.stop()
        self.box.close()


def status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return fields


def kib(text):
    return int(text.split()[0])


def switches(pid):
    """Voluntary and involuntary context switches of every thread."""
    vol = invol = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        s = status_task(pid, tid)
        vol += int(s["voluntary_ctxt_switches"])
        invol += int(s["nonvoluntary_ctxt_switches"])
    return vol, invol


def status_task(pid, tid):
    fields = {}
    with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return fields


def per_check(client, first, last):
    """Requests and TCP connections per check over checks first..last-1."""
    reqs = client.box.requests()
    idx = [i for i, e in enumerate(reqs) if e["kind"] == "ipv4"]
    window = reqs[idx[first]:idx[last]]
    peers = {e.get("peer") for e in window}
    n = last - first
    return len(window) / n, len(peers) / n


# --- measurements -----------------------------------------------------------------------

def kivo_clients(flavours, base, prefix, program="kivo-fast"):
    return [Client("kivo", os.path.join(d, program), os.path.join(base, "%s-%s" % (prefix, label)),
                   label) for label, d in flavours]


def memory_and_requests(flavours, base, checks):
    clients = kivo_clients(flavours, base, "mem")
    clients.append(Client("inadyn", INADYN, os.path.join(base, "mem-inadyn")))
    try:
        for c in clients:
            c.start()
        time.sleep(0.5)
        # Side by side: each kivo runs by its 1 s interval, inadyn is triggered meanwhile.
        clients[-1].run_checks(checks + 1, timeout=30)
        for c in clients[:-1]:
            c.run_checks(checks + 1, timeout=checks * 2 + 30)
        time.sleep(0.3)
        out = {}
        for c in clients:
            s = status(c.pid())
            rpc, cpc = per_check(c, checks // 2, checks)
            out[c.label] = {"VmRSS": kib(s["VmRSS"]), "VmHWM": kib(s["VmHWM"]),
                            "RssAnon": kib(s["RssAnon"]), "RssFile": kib(s["RssFile"]),
                            "threads": int(s["Threads"]),
                            "requests_per_check": rpc, "connections_per_check": cpc}
            with open("/proc/%d/smaps_rollup" % c.pid()) as f:
                out[c.label]["smaps_rollup"] = f.read()
        return out
    finally:
        for c in clients:
            c.close()


def startup(flavours, base, rounds):
    """Exec to first request, alternating the clients' runs; median of rounds each."""
    clients = kivo_clients(flavours, base, "st")
    clients.append(Client("inadyn", INADYN, os.path.join(base, "st-inadyn")))
    times = {c.label: [] for c in clients}
    try:
        for _ in range(rounds):
            for c in clients:
                path = os.path.join(c.box.state, "requests.jsonl")
                before = os.path.getsize(path) if os.path.exists(path) else 0
                t0 = time.monotonic()
                c.start()
                while not (os.path.exists(path) and os.path.getsize(path) > before):
                    if time.monotonic() - t0 > 20:
                        raise RuntimeError(c.label + " made no request")
                    time.sleep(0.0005)
                times[c.label].append(time.monotonic() - t0)
                c.p.kill()
                c.p.wait()
                c.p = None
        return {k: {"median_ms": statistics.median(v) * 1000,
                    "runs_ms": [round(x * 1000, 1) for x in v]} for k, v in times.items()}
    finally:
        for c in clients:
            c.close()


def callgrind_summary(out):
    with open(out) as f:
        m = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
    if not m:
        raise RuntimeError("no callgrind summary in " + out)
    return int(m.group(1))


def startup_instructions(flavours, base):
    """Instructions of printing the version and ending (`-v`): loading, relocation and the
    libraries' initialisation, and nothing of the work."""
    res = {}
    programs = [(label, os.path.join(d, "kivo")) for label, d in flavours]
    programs.append(("inadyn", INADYN))
    for label, path in programs:
        out = os.path.join(base, "cg-start-%s.out" % label)
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, path, "-v"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        res[label] = callgrind_summary(out)
    return res


def callgrind_total(client, checks, out):
    """Instructions of a whole run under callgrind that is ended as check checks+1 starts."""
    client.start(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                  "--trace-children=no"])
    time.sleep(2 if client.kind == "inadyn" else 0)
    client.run_checks(checks + 1, timeout=120)
    client.p.send_signal(signal.SIGTERM)
    client.p.wait(timeout=120)
    client.p = None
    return callgrind_summary(out)


def instructions(flavours, base, lo, hi):
    """Per check, unchanged and changed, as the difference of two runs of lo and hi checks."""
    res = {}
    programs = [(label, "kivo", os.path.join(d, "kivo-fast")) for label, d in flavours]
    programs.append(("inadyn", "inadyn", INADYN))
    for label, kind, binary in programs:
        for changed in (False, True):
            totals = []
            for n in (lo, hi):
                c = Client(kind, binary, os.path.join(base, "cg-%s-%s-%d" % (label, changed, n)),
                           label)
                try:
                    if changed:
                        c.box.set(ipv4=["192.0.2.%d" % i for i in range(1, 250)],
                                  ipv6=["2001:db8::%x" % i for i in range(1, 250)])
                    totals.append(callgrind_total(c, n, os.path.join(c.tmp, "callgrind.out")))
                    if n == hi:
                        rpc, _ = per_check(c, lo, hi)
                finally:
                    c.close()
            res["%s_%s" % (label, "changed" if changed else "unchanged")] = {
                "per_check": (totals[1] - totals[0]) / (hi - lo), "runs": totals,
                "requests_per_check": rpc}
    return res


def https_instructions(label, builddir, base, lo, hi):
    """Per unchanged check of kivo-https (https endpoints) against the stand-in's TLS side,
    with a CA bundle the size of the system's: the system bundle with the stand-in's test CA
    appended, where kivo-https looks for its bundle. None when the build has no kivo-https."""
    binary = os.path.join(builddir, "kivo-https")
    if not os.path.exists(binary):
        return None
    with open("/etc/ssl/certs/ca-certificates.crt") as f:
        system_bundle = f.read()
    totals = []
    for n in (lo, hi):
        c = Client("kivo", binary, os.path.join(base, "cg-https-%s-%d" % (label, n)), label)
        try:
            c.box.spawn([kivosys.PYTHON, kivosys.STANDIN, "--state", c.box.state,
                         "--listen-tls", "127.0.0.1:443", "--listen-tls", "[::1]:443"],
                        stdout=subprocess.DEVNULL)
            kivosys.wait_for(lambda: os.path.exists(os.path.join(c.box.state, "tls-port")), 30,
                             what="TLS stand-in")
            with open(os.path.join(c.box.state, "tls", "ca.pem")) as f:
                test_ca = f.read()
            with open("/proc/%d/root/tmp/kivonet/test-ca.pem" % c.box.holder.pid, "w") as f:
                f.write(system_bundle + test_ca)
            totals.append(callgrind_total(c, n, os.path.join(c.tmp, "callgrind.out")))
            if n == hi:
                rpc, cpc = per_check(c, lo, hi)
        finally:
            c.close()
    return {"per_check": (totals[1] - totals[0]) / (hi - lo), "runs": totals,
            "requests_per_check": rpc, "connections_per_check": cpc,
            "bundle_certificates": system_bundle.count("BEGIN CERTIFICATE") + 1}


def idle(flavours, base, seconds):
    """Context switches of the shipped kivo (60 s interval) and of inadyn (period 600)
    over one window between iterations, side by side."""
    clients = kivo_clients(flavours, base, "idle", "kivo")
    clients.append(Client("inadyn", INADYN, os.path.join(base, "idle-inadyn")))
    try:
        for c in clients:
            c.start()
        kivosys.wait_for(lambda: all(c.checks() >= 1 for c in clients), 20, what="first")
        time.sleep(1.5)
        a = {c.label: switches(c.pid()) for c in clients}
        time.sleep(seconds)
        b = {c.label: switches(c.pid()) for c in clients}
        checks = {c.label: c.checks() for c in clients}
        return {k: {"voluntary": b[k][0] - a[k][0], "involuntary": b[k][1] - a[k][1],
                    "checks_in_window": checks[k] - 1} for k in a}
    finally:
        for c in clients:
            c.close()


def sizes(flavours, base):
    res = {}
    programs = []
    for label, d in flavours:
        stripped = os.path.join(base, label + ".stripped")
        subprocess.run(["strip", "-o", stripped, os.path.join(d, "kivo")], check=True)
        programs.append((label, stripped))
    programs.append(("inadyn", INADYN))
    for label, path in programs:
        needed = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
        ldd = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
        res[label] = {"stripped": os.path.getsize(path),
                      "needed": re.findall(r"Shared library: \[(.*?)\]", needed),
                      "shared_libs_loaded": len([l for l in ldd.splitlines() if "=>" in l])}
    return res


def main():
    if not os.path.exists(INADYN) or shutil.which("valgrind") is None:
        sys.exit("footprint needs inadyn and valgrind (bench/run.sh installs them)")
    args = sys.argv[1:]
    quick = "--quick" in args
    flavours = [("kivo", os.path.abspath(args[0]))]
    if "--router" in args:
        flavours.append(("kivo-router", os.path.abspath(args[args.index("--router") + 1])))
    base = tempfile.mkdtemp(prefix="kivo-footprint-")
    results = {"sizes": sizes(flavours, base)}
    print(json.dumps(results["sizes"]), flush=True)
    results["startup_instructions"] = startup_instructions(flavours, base)
    print(json.dumps(results["startup_instructions"]), flush=True)
    results["startup"] = startup(flavours, base, 5)
    print(json.dumps(results["startup"]), flush=True)
    results["instructions"] = instructions(flavours, base, 3, 8 if quick else 13)
    print(json.dumps(results["instructions"]), flush=True)
    results["https"] = {label: https_instructions(label, d, base, 3, 8 if quick else 13)
                        for label, d in flavours}
    print(json.dumps(results["https"]), flush=True)
    results["memory"] = memory_and_requests(flavours, base, 20 if quick else 100)
    print(json.dumps({k: {x: y for x, y in v.items() if x != "smaps_rollup"}
                      for k, v in results["memory"].items()}), flush=True)
    results["idle"] = idle(flavours, base, 20 if quick else 55)
    print(json.dumps(results["idle"]), flush=True)
    with open(os.path.join(flavours[0][1], "footprint.json"), "w") as f:
        json.dump(results, f, indent=1)
    shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
