"""Harness of the system tests: the real kivo binary in a private network and mount
namespace of its own, with the stand-in service on loopback, a private /tmp/kivonet and
a hosts file bind-mounted over /etc/hosts."""
import ctypes
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import time

PR_SET_PDEATHSIG = 1
STANDIN = os.environ.get("KIVO_STANDIN", "")
PYTHON = "/usr/bin/python3"
V4_HOST = "ipv4.kivo.example"
V6_HOST = "ipv6.kivo.example"
ZONE = "dyn.kivo.example"
V4_BASE = "http://" + V4_HOST

HOST_NAME = "myhost"
PASSWORD = "secret"
DIGEST = hashlib.md5(PASSWORD.encode()).hexdigest()
HOST_ID = "h7"
BANNER = "K.I.V.O - Keeping IP Values Online\n"
USAGE = BANNER + "".join(line + "\n" for line in [
    "Usage:",
    "-b --start               - start kivo daemon",
    "-e --stop                - stop kivo daemon",
    "-s --status              - show status",
    "-r --run                 - run in console",
    "-a --a-record            - update also ipv4 address for lan devices",
    "-l arg --log-level arg   - maximum level for log messages. Where",
    "                           'arg' can be error, notice, info or debug",
    "-v --version             - show version",
    "-h --help                - show help",
])
STAMP = re.compile(r"^\d{1,2}:\d\d:\d\d \d{1,2}/\d{1,2}/\d{4} "
                   r"(TRACE|DEBUG|INFO|NOTICE|WARNING|ERROR|FATAL) ")


def die_with_parent():
    """Run in a child before exec: it gets SIGKILL when the test process ends, however that
    ends (a test runner's time-out included), so no holder outlives its test."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def wait_for(predicate, timeout=10.0, step=0.05, what="condition"):
    """Bounded poll; returns the predicate's last true value or raises."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


class Sandbox:
    """One private network + mount namespace, held open by a sleeping process."""

    def __init__(self, tmp, binary, bin_tmpfs=None):
        """bin_tmpfs: a size ("2m") puts the binary's directory, and so every file kivo
        writes next to it, on a tmpfs of that size mounted inside the namespace only."""
        self.tmp = str(tmp)
        self.state = os.path.join(self.tmp, "standin")
        self.bindir = os.path.join(self.tmp, "bin")
        os.makedirs(self.state)
        os.makedirs(self.bindir)
        self.kivo = os.path.join(self.bindir, "kivo")
        self.hosts = os.path.join(self.tmp, "hosts")
        self.dns_answer = "1.1.1.1"
        # Address of each endpoint host name; None maps it to the stand-in on loopback.
        self.endpoint_addrs = None
        self.write_hosts()
        self.config = {
            "ipv4": "192.0.2.10",
            "ipv6": "2001:db8::10",
            "accounts": [{"host": HOST_NAME, "digest": DIGEST, "host_id": HOST_ID,
                          "macs": []}],
            "update_status": 200,
            "faults": {},
        }
        self.write_config()
        setup = ("ip link set lo up && mkdir -p /tmp/kivonet && "
                 "mount -n -t tmpfs -o mode=0755,size=4m kivosys /tmp/kivonet && "
                 "mount -n --bind '%s' /etc/hosts && mkdir -p /run/netns && "
                 "mount -n -t tmpfs -o mode=0755,size=1m kivonetns /run/netns && " % self.hosts)
        if bin_tmpfs:
            setup += "mount -n -t tmpfs -o mode=0755,size=%s kivobin '%s' && " % (bin_tmpfs,
                                                                              self.bindir)
        setup += "echo ready && exec sleep 100000"
        self.procs = []
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c", setup],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
        # Whatever fails from here on, the holder and what runs in its namespace are ended:
        # the caller never gets a sandbox to close.
        try:
            line = self.holder.stdout.readline()
            assert line.strip() == b"ready", "namespace set-up failed"
            # The namespace's own view of the binary's directory (a tmpfs shows only there).
            self.view = ("/proc/%d/root%s" % (self.holder.pid, self.bindir) if bin_tmpfs
                         else self.bindir)
            shutil.copy2(binary, os.path.join(self.view, "kivo"))
            self.standin = self.spawn([PYTHON, STANDIN, "--state", self.state,
                                       "--listen", "127.0.0.1:80", "--listen", "[::1]:80"],
                                      stdout=subprocess.DEVNULL)
            # Ready when it has written its port, or failed when it has ended.
            wait_for(lambda: os.path.exists(os.path.join(self.state, "port"))
                     or self.standin.poll() is not None, 20, what="stand-in")
            assert self.standin.poll() is None, "the stand-in ended at start-up"
        except BaseException:
            self.close()
            raise

    # --- namespace -----------------------------------------------------------------
    def ns(self, argv):
        # --root: the holder's root, which is not the mount namespace's own root when the
        # tests run in a chroot (make fresh); the working directory is that root's.
        return ["nsenter", "--target", str(self.holder.pid), "--net", "--mount", "--root",
                "--wd=/", "--"] + argv

    def spawn(self, argv, **kw):
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        p = subprocess.Popen(self.ns(argv), env=env, **kw)
        self.procs.append(p)
        return p

    def sh(self, command, check=True):
        r = subprocess.run(self.ns(["sh", "-c", command]), capture_output=True, text=True,
                           timeout=60)
        if check:
            assert r.returncode == 0, "%s: %s" % (command, r.stderr)
        return r

    def close(self):
        # Daemons detached from us hold the pid file: end them by their pid.
        if self.holder.poll() is None:
            try:
                pid = self.read_pid()
                if pid:
                    self.sh("kill -9 %d 2>/dev/null || true" % pid, check=False)
            except (OSError, subprocess.SubprocessError):
                pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait(timeout=10)
        self.holder.stdout.close()

    def read_pid(self):
        r = self.sh("cat /tmp/kivonet/kivo.pid 2>/dev/null || true", check=False)
        m = re.match(r"(\d+)", r.stdout)
        return int(m.group(1)) if m else None

    # --- the stand-in ---------------------------------------------------------------
    def write_config(self):
        tmp = os.path.join(self.state, "config.json.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.config, f)
        os.rename(tmp, os.path.join(self.state, "config.json"))

    def set(self, **kw):
        self.config.update(kw)
        self.write_config()

    def fault(self, kind, mode):
        if mode is None:
            self.config["faults"].pop(kind, None)
        else:
            self.config["faults"][kind] = mode
        self.write_config()

    def set_macs(self, macs):
        self.config["accounts"][0]["macs"] = list(macs)
        self.write_config()

    def write_hosts(self, dns_answer=None):
        if dns_answer is not None:
            self.dns_answer = dns_answer
        # Rewritten in place: a rename would leave the bind mount on the old file.
        with open(self.hosts, "w", encoding="utf-8") as f:
            f.write("127.0.0.1 localhost\n::1 localhost6\n")
            for name in (V4_HOST, V6_HOST):
                addrs = (self.endpoint_addrs or {}).get(name) or ["127.0.0.1", "::1"]
                f.write("".join("%s %s\n" % (a, name) for a in addrs))
            f.write("%s %s.%s\n" % (self.dns_answer, HOST_ID, ZONE))

    def requests(self, kind=None):
        path = os.path.join(self.state, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            entries = [json.loads(line) for line in f if line.strip()]
        return [e for e in entries if kind is None or e["kind"] == kind]

    def updates(self):
        return [e["url"] for e in self.requests("update")]

    def count(self, kind):
        return len(self.requests(kind))

    # --- kivo -------------------------------------------------------------------
    def file(self, name):
        return os.path.join(self.view, name)

    def read(self, name):
        with open(self.file(name), encoding="utf-8", errors="replace", newline="") as f:
            return f.read()

    def exists(self, name):
        return os.path.exists(self.file(name))

    def write_cfg(self, text=None):
        with open(self.file("kivo.cfg"), "w", encoding="utf-8") as f:
            f.write(text if text is not None else "%s;%s;%s" % (HOST_ID, DIGEST, HOST_NAME))
        os.chmod(self.file("kivo.cfg"), 0o600)

    def run(self, args, stdin="", timeout=30):
        """Runs kivo to its end; returns the CompletedProcess."""
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        return subprocess.run(self.ns([self.kivo] + list(args)), input=stdin,
                              capture_output=True, text=True, timeout=timeout, env=env)

    def start(self, args, stdin=""):
        """Starts kivo in the console; returns the Popen (stdout/stderr to files)."""
        out = open(os.path.join(self.tmp, "kivo.stdout"), "ab")
        err = open(os.path.join(self.tmp, "kivo.stderr"), "ab")
        p = self.spawn([self.kivo] + list(args), stdin=subprocess.PIPE, stdout=out, stderr=err)
        if stdin:
            p.stdin.write(stdin.encode())
        p.stdin.close()
        out.close()
        err.close()
        return p

    def stdout_text(self):
        with open(os.path.join(self.tmp, "kivo.stdout"), encoding="utf-8",
                  errors="replace") as f:
            return f.read()

    def log(self):
        return self.read("kivo.log") if self.exists("kivo.log") else ""

    def iterations(self):
        """Iterations started so far, counted by the IPv4 address fetches."""
        return self.count("ipv4")

    def wait_iterations(self, n, timeout=30):
        return wait_for(lambda: self.iterations() >= n, timeout, what="%d iterations" % n)


def require_root():
    import pytest
    if os.geteuid() != 0:
        if os.environ.get("CI") == "true":
            pytest.fail("system tests need root (namespaces, mounts)")
        pytest.skip("system tests need root (namespaces, mounts)")


class Lan:
    """Simulated LAN devices: one namespace and veth pair each, fixed MAC, global IPv6."""

    def __init__(self, box):
        self.box = box
        self.devices = {}

    def add(self, name, mac, addr, index):
        b = self.box
        b.sh("ip netns add {n} && ip link add lan{i} type veth peer name eth0 netns {n} && "
             "ip link set lan{i} address 02:00:00:00:ff:0{i} up && "
             "ip addr add 2001:db8:{i}::1/64 dev lan{i} nodad && "
             "ip -n {n} link set lo up && ip -n {n} link set eth0 address {mac} up && "
             "ip -n {n} addr add {addr}/64 dev eth0 nodad".format(n=name, i=index, mac=mac,
                                                                  addr=addr))
        self.devices[name] = {"mac": mac, "addr": addr, "index": index}

    def reach(self):
        """Pings every device so that its neighbour entry is REACHABLE (bounded)."""
        for d in self.devices.values():
            wait_for(lambda: self.box.sh("ping -6 -c1 -W1 %s >/dev/null 2>&1" % d["addr"],
                                         check=False).returncode == 0, 10, step=0.2,
                     what="ping " + d["addr"])

    def readdress(self, name, addr):
        d = self.devices[name]
        # The device leaves its old address: the router forgets it too.
        self.box.sh("ip -n {n} addr del {old}/64 dev eth0 && "
                    "ip -n {n} addr add {new}/64 dev eth0 nodad && "
                    "ip -6 neigh del {old} dev lan{i}".format(n=name, old=d["addr"], new=addr,
                                                             i=d["index"]))
        d["addr"] = addr
        self.reach()

    def advertise(self, name, target, option_mac=None):
        """Sends one unsolicited Neighbor Advertisement from the device's side."""
        d = self.devices[name]
        script = os.path.join(os.path.dirname(__file__), "send_na.py")
        args = [PYTHON, script, "eth0", d["mac"], target]
        if option_mac:
            args.append(option_mac)
        self.box.sh("ip netns exec %s %s" % (name, " ".join(args)))
