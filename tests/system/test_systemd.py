"""The Debian package under a real systemd: systemd boots as PID 1 in a container
(systemd-nspawn, its own private network with the stand-in service on its loopback) from a
cached Debian 12 root (tools/systemd-root.sh), and the package is installed, started, signalled,
taken over from a hand-started instance, removed and purged there."""
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

import kivosys

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.dirname(os.environ.get("KIVO_BIN", ""))
DIST = BUILD + "-dist"
PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def wait_for(predicate, timeout, what):
    return kivosys.wait_for(predicate, timeout, step=0.2, what=what)


def power_off_with_parent():
    """systemd-nspawn gets SIGTERM (a clean power-off) when the test process ends, however
    that ends: a SIGKILL would leave the container's systemd running without it."""
    ctypes.CDLL(None, use_errno=True).prctl(kivosys.PR_SET_PDEATHSIG, signal.SIGTERM)


class Machine:
    """A container booted with systemd as PID 1 on an overlay of the cached root."""

    def __init__(self, tmp, base, deb):
        self.tmp = str(tmp)
        self.name = "kivotest-%d" % os.getpid()
        upper = os.path.join(self.tmp, "upper")
        work = os.path.join(self.tmp, "work")
        self.root = os.path.join(self.tmp, "root")
        for d in (upper, work, self.root):
            os.makedirs(d)
        # What the test puts in before the boot goes straight into the overlay's upper layer.
        os.makedirs(os.path.join(upper, "etc"))
        with open(os.path.join(upper, "etc/hosts"), "w", encoding="utf-8") as f:
            f.write("127.0.0.1 localhost\n::1 localhost6\n")
            for name in (kivosys.V4_HOST, kivosys.V6_HOST):
                f.write("127.0.0.1 %s\n::1 %s\n" % (name, name))
            f.write("1.1.1.1 %s.%s\n" % (kivosys.HOST_ID, kivosys.ZONE))
        self.upper = upper
        os.makedirs(os.path.join(upper, "root"))
        shutil.copy(deb, os.path.join(upper, "root/kivo.deb"))
        self.console = open(os.path.join(self.tmp, "console"), "wb")
        script = ("mount -n -t overlay kivosd -o lowerdir=%s,upperdir=%s,workdir=%s %s && "
                  "exec systemd-nspawn --quiet --register=no --keep-unit --private-network "
                  "--boot --directory %s --machine %s"
                  % (base, upper, work, self.root, self.root, self.name))
        self.nspawn = subprocess.Popen(["unshare", "--mount", "--propagation", "private",
                                        "sh", "-c", script],
                                       stdin=subprocess.DEVNULL, stdout=self.console,
                                       stderr=subprocess.STDOUT, preexec_fn=power_off_with_parent)
        self.leader = None
        self.standin = None
        try:
            self.leader = wait_for(self.find_leader, 30, "the container's PID 1")
            wait_for(lambda: self.run("systemctl is-system-running", check=False).stdout.strip()
                     in ("running", "degraded"), 90, "the boot")
        except BaseException:
            self.close()
            raise

    def find_leader(self):
        """systemd-nspawn's child that is PID 1 of its own pid namespace."""
        if self.nspawn.poll() is not None:
            raise AssertionError("systemd-nspawn ended: " + self.console_text())
        try:
            with open("/proc/%d/task/%d/children" % (self.nspawn.pid, self.nspawn.pid)) as f:
                children = [int(c) for c in f.read().split()]
        except FileNotFoundError:
            return None
        for child in children:
            try:
                with open("/proc/%d/status" % child) as f:
                    m = re.search(r"^NSpid:\s+\d+\s+1$", f.read(), re.M)
            except FileNotFoundError:
                continue
            if m:
                return child
        return None

    def console_text(self):
        with open(os.path.join(self.tmp, "console"), "rb") as f:
            return f.read().decode(errors="replace")[-4000:]

    def enter(self, argv):
        return ["nsenter", "--target", str(self.leader), "--mount", "--uts", "--ipc", "--net",
                "--pid", "--cgroup", "--root", "--wd", "--", "/usr/bin/env", "-i", PATH,
                "LANG=C.UTF-8"] + argv

    def run(self, command, check=True, timeout=120, stdin=None):
        r = subprocess.run(self.enter(["sh", "-c", command]), capture_output=True, text=True,
                           timeout=timeout, input=stdin)
        if check:
            assert r.returncode == 0, "%s: %s%s" % (command, r.stdout, r.stderr)
        return r

    def start_standin(self):
        """The stand-in on the container's loopback: its network namespace, this machine's
        files."""
        self.state = os.path.join(self.tmp, "standin")
        os.makedirs(self.state)
        config = {"ipv4": "192.0.2.10", "ipv6": "2001:db8::10",
                  "accounts": [{"host": kivosys.HOST_NAME, "digest": kivosys.DIGEST,
                                "host_id": kivosys.HOST_ID, "macs": []}],
                  "update_status": 200, "faults": {}}
        with open(os.path.join(self.state, "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)
        self.standin = subprocess.Popen(
            ["nsenter", "--target", str(self.leader), "--net", "--", kivosys.PYTHON,
             kivosys.STANDIN, "--state", self.state, "--listen", "127.0.0.1:80",
             "--listen", "[::1]:80"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(os.path.join(self.state, "port"))
                 or self.standin.poll() is not None, 20, "the stand-in")
        assert self.standin.poll() is None, "the stand-in ended at start-up"

    def requests(self, kind):
        path = os.path.join(self.state, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [e for e in (json.loads(line) for line in f if line.strip())
                    if e["kind"] == kind]

    def unit(self, prop):
        return self.run("systemctl show -P %s kivo.service" % prop).stdout.strip()

    def kivo_pid(self):
        """The pid (in the container) that kivo -s reports, or None."""
        r = self.run("kivo -s 2>/dev/null || true")
        m = re.search(r"RUNNING, pid: (\d+)$", r.stdout, re.M)
        return int(m.group(1)) if m else None

    def alive(self, pid):
        return self.run("test -d /proc/%d" % pid, check=False).returncode == 0

    def close(self):
        if self.standin is not None and self.standin.poll() is None:
            self.standin.kill()
            self.standin.wait(timeout=10)
        # SIGTERM asks systemd-nspawn for a clean power-off; the container's PID 1 takes its
        # whole pid namespace with it if that does not come in time.
        if self.nspawn.poll() is None:
            self.nspawn.send_signal(signal.SIGTERM)
            try:
                self.nspawn.wait(timeout=30)
            except subprocess.TimeoutExpired:
                if self.leader is not None:
                    try:
                        os.kill(self.leader, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.nspawn.kill()
                self.nspawn.wait(timeout=30)
        self.console.close()


@pytest.fixture
def deb(tmp_path):
    """The package as make deb builds it."""
    r = subprocess.run([os.path.join(SOURCE, "packaging/build-dist.sh"), DIST, "2"],
                       capture_output=True, text=True, timeout=1800)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr
    out = tmp_path / "deb"
    out.mkdir()
    r = subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=DIST, capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    assert len(debs) == 1, debs
    return str(out / debs[0])


@pytest.fixture
def machine(tmp_path, deb):
    kivosys.require_root()
    for tool in ("systemd-nspawn", "debootstrap"):
        assert shutil.which(tool), tool + " is missing: make deps installs it"
    r = subprocess.run([os.path.join(SOURCE, "tools/systemd-root.sh")], capture_output=True,
                       text=True, timeout=1800)
    assert r.returncode == 0, r.stderr
    m = Machine(tmp_path / "machine", r.stdout.strip(), deb)
    try:
        m.start_standin()
        yield m
    finally:
        m.close()


def test_package_under_systemd(machine):
    m = machine
    # No account yet: installed, enabled, not started, and the owner is told what to do.
    r = m.run("dpkg -i /root/kivo.deb")
    assert "no account yet" in r.stdout, r.stdout
    assert m.unit("ActiveState") == "inactive"
    assert m.unit("UnitFileState") == "enabled"

    # The first start on the console: the prompts answered, then Ctrl-C.
    m.run("printf 'myhost\\nsecret\\n' | kivo -r >/root/first.out 2>&1 & pid=$!; "
          "n=0; while [ ! -s /var/lib/kivo/kivo.log ] && [ $n -lt 150 ]; do "
          "sleep 0.2; n=$((n + 1)); done; kill -INT $pid; wait $pid")
    assert m.run("cat /var/lib/kivo/kivo.cfg").stdout == "%s;%s;%s" % (
        kivosys.HOST_ID, kivosys.DIGEST, kivosys.HOST_NAME)

    # The unit: an iteration reaches the service; SIGUSR1 asks for one more at once.
    # (The console's run published the addresses already: the unit's iteration asks for them.)
    assert m.requests("update")
    seen = len(m.requests("ipv4"))
    m.run("systemctl start kivo")
    wait_for(lambda: len(m.requests("ipv4")) > seen, 60, "the unit's first iteration")
    main = int(m.unit("MainPID"))
    wait_for(lambda: m.kivo_pid() == main, 10, "the unit's instance holding the lock")
    before = len(m.requests("ipv4"))
    m.run("systemctl kill -s USR1 kivo")
    wait_for(lambda: len(m.requests("ipv4")) > before, 30, "the iteration that SIGUSR1 asked for")
    assert m.unit("ActiveState") == "active" and int(m.unit("MainPID")) == main
    # The runtime directory outlives the unit's instance: another may hold its pid file.
    assert m.unit("RuntimeDirectoryPreserve") == "yes"

    # An ordinary stop is no error: nothing of kivo's at priority err or above.
    m.run("systemctl stop kivo")
    assert m.unit("ActiveState") == "inactive"
    journal = m.run("journalctl -q --no-pager -u kivo -p err").stdout
    assert journal == "", journal
    assert m.run("test -d /run/kivo", check=False).returncode == 0

    # A hand-started instance, then the unit: the unit takes over and says so.
    r = m.run("kivo -b")
    assert r.returncode == 0 and "Daemonizing" in r.stdout, r.stdout + r.stderr
    hand = m.kivo_pid()
    assert hand is not None
    r = m.run("systemctl start kivo", check=False)
    assert r.returncode == 0, r.stderr
    wait_for(lambda: m.unit("ActiveState") == "active" and m.kivo_pid() == int(m.unit("MainPID")),
             30, "the unit's instance")
    assert not m.alive(hand)
    journal = m.run("journalctl -q --no-pager -u kivo -o cat").stdout
    assert "Killed instance with pid: %d" % hand in journal, journal

    # The init script's stop ends the unit's instance and any other; so does the removal.
    r = m.run("/etc/init.d/kivo stop")
    assert r.stdout.strip().endswith("kivo stopped"), r.stdout + r.stderr
    assert m.unit("ActiveState") == "inactive" and m.kivo_pid() is None
    m.run("kivo -b")
    hand = m.kivo_pid()
    assert hand is not None
    m.run("DEBIAN_FRONTEND=noninteractive apt-get remove -y kivo", timeout=300)
    wait_for(lambda: not m.alive(hand), 10, "the hand-started instance's end")
    assert m.run("test -e /usr/lib/kivo/kivo", check=False).returncode != 0
    # What stays (configuration) does nothing, quietly, without the program.
    for command in ("/etc/ppp/ip-up.d/kivo ppp0 /dev/ttyS0 38400 192.0.2.50 192.0.2.1 wan",
                    "reason=BOUND new_ip_address=192.0.2.50; "
                    ". /etc/dhcp/dhclient-exit-hooks.d/kivo",
                    "/etc/init.d/kivo start", "/etc/init.d/kivo stop"):
        r = m.run(command, check=False)
        assert (r.returncode, r.stdout, r.stderr) == (0, "", ""), command

    # Purge: the account, the registration and the runtime directory go.
    m.run("DEBIAN_FRONTEND=noninteractive apt-get purge -y kivo", timeout=300)
    for gone in ("/var/lib/kivo", "/etc/init.d/kivo", "/run/kivo",
                 "/etc/systemd/system/multi-user.target.wants/kivo.service"):
        assert m.run("test -e %s" % gone, check=False).returncode != 0, gone
