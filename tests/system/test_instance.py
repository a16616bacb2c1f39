"""Instance control against a starting or running instance: who holds the lock, whose pid
file it is, and a pid file that a tmp cleaner removed."""
import os
import random
import signal
import subprocess
import time

from kivosys import BANNER, wait_for

SECOND = "Trying to run a second instance, no need, abort\n"


def decoy(box):
    """An unrelated process that a stale pid file names."""
    return box.spawn(["sleep", "1000"], stdin=subprocess.DEVNULL)


def test_control_racing_a_start_never_hits_the_stale_pid(slowbox):
    box = slowbox
    box.write_cfg()
    other = decoy(box)
    rng = random.Random(11)
    counts = {"found": 0, "missed": 0}
    deadline = time.monotonic() + 240
    for trial in range(300):
        assert time.monotonic() < deadline, "trial %d" % trial
        box.sh("printf '%d\\n' " + str(other.pid) + " > /tmp/kivonet/kivo.pid")
        p = box.spawn([box.kivo, "-r"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                      stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, 0.02))
        action = "-e" if trial % 2 == 0 else "-s"
        r = box.run([action])
        assert other.poll() is None, "the decoy was signalled (trial %d)" % trial
        assert str(other.pid) not in r.stdout, r.stdout
        if action == "-e":
            assert r.stdout in (BANNER + "No other instance was found\n",
                                BANNER + "Killed instance with pid: %d\n" % p.pid), r.stdout
        else:
            head = "".join(r.stdout.splitlines(True)[:2])
            assert head in (BANNER + "Daemon: NOT RUNNING\n",
                            BANNER + "Daemon: RUNNING, pid: %d\n" % p.pid), r.stdout
        killed = "Killed" in r.stdout
        counts["found" if "pid: %d" % p.pid in r.stdout else "missed"] += 1
        # The start never aborted: it runs until we end it, or -e ended it.
        if not killed:
            assert p.poll() is None, "start ended by itself (trial %d): %r" % (
                trial, p.stdout.read())
            p.send_signal(signal.SIGKILL)
        assert p.wait(timeout=10) == -signal.SIGKILL
        out = p.stdout.read().decode()
        p.stdout.close()
        assert SECOND not in out
    print("instance found:", counts["found"], "not yet locked:", counts["missed"])


def test_pid_file_removed_under_a_running_instance(box):
    box.write_cfg()
    p = box.start(["-r", "-l", "info"])
    wait_for(lambda: box.read_pid() == p.pid, 10, what="pid file")
    box.sh("rm /tmp/kivonet/kivo.pid")
    for args in (["-r"], ["-b"]):
        r = box.run(args)
        assert (r.returncode, r.stdout) == (0, SECOND), args
    n = box.iterations()
    # The instance makes its pid file again at its next iteration; -s and -e find it.
    wait_for(lambda: box.read_pid() == p.pid, 10, what="pid file made again")
    assert "The pid file was removed; made it again" in box.log()
    assert box.run(["-s"]).stdout.startswith(BANNER + "Daemon: RUNNING, pid: %d\n" % p.pid)
    box.wait_iterations(n + 2)
    assert box.run(["-r"]).stdout == SECOND
    assert p.poll() is None
    assert box.run(["-e"]).stdout == BANNER + "Killed instance with pid: %d\n" % p.pid
    p.wait(timeout=10)


def capabilities(box, pid):
    """CapEff and NoNewPrivs of every thread of pid."""
    out = {}
    r = box.sh("grep -H -E '^(CapEff|NoNewPrivs)' /proc/%d/task/*/status" % pid, check=False)
    for line in r.stdout.splitlines():
        path, _, field = line.partition(":")
        name, _, value = field.partition(":")
        out.setdefault(path.split("/")[4], {})[name] = value.strip()
    return out


def test_running_daemon_holds_no_capability_and_keeps_working(box):
    box.write_cfg()
    box.sh("ip link add lan0 type veth peer name lan1 && ip link set lan0 up && "
           "ip link set lan1 up && ip addr add 2001:db8:1::1/64 dev lan0 nodad && "
           "ip -6 neigh add 2001:db8:1::11 lladdr 02:00:00:00:00:01 "
           "dev lan0 nud permanent")
    box.set_macs(["02:00:00:00:00:01"])
    r = box.run(["-b", "-l", "info"])
    assert r.returncode == 0
    pid = wait_for(box.read_pid, 10, what="daemon pid")
    # Every thread: the main one, the listener (once its socket is open) and any other.
    wait_for(lambda: all(t.get("CapEff") == "0000000000000000" and t.get("NoNewPrivs") == "1"
                         for t in capabilities(box, pid).values()) and
             len(capabilities(box, pid)) >= 2, 15, what="capabilities dropped")
    assert "Cannot drop capabilities" not in box.log()
    # The neighbour dump, the files next to the executable and the transfers still work.
    wait_for(lambda: any("(02:00:00:00:00:01)=[2001:db8:1::11]" in u for u in box.updates()),
             15, what="device update")
    wait_for(lambda: box.exists("kivo.cache") and box.exists("kivo.mac"), 10, what="files")
    box.set(ipv4="192.0.2.11")
    wait_for(lambda: box.exists("kivo.cache") and box.read("kivo.cache").startswith(
        "192.0.2.11;"), 15, what="kivo.cache rewritten")
    # The log rotates: deleted and opened again at its limit.
    with open(box.file("kivo.log"), "a") as f:
        f.write("x" * 262144)
    wait_for(lambda: os.path.getsize(box.file("kivo.log")) < 262144, 10, what="rotation")
    box.sh("kill -TERM %d" % pid)
    wait_for(lambda: "NOT RUNNING" in box.run(["-s"]).stdout, 10, what="daemon end")
    assert "Stopping on signal 15\n" in box.log()


# Binds the instance's name as another user would: with a datagram socket, with a stream
# socket that does not listen, or with one that listens (and so answers a connection with its
# owner's credentials).
SQUATTER = """
import socket, sys, time
kind = socket.SOCK_DGRAM if sys.argv[1] == "dgram" else socket.SOCK_STREAM
s = socket.socket(socket.AF_UNIX, kind)
s.bind(b"\\0kivo-instance:/tmp/kivonet/kivo.pid")
if sys.argv[1] == "listen":
    s.listen(1)
print("bound", flush=True)
time.sleep(1000)
"""

SQUAT_CASES = [
    ("dgram", None),  # another name space than the instance's stream socket
    ("bound", "a socket that is no kivo instance"),
    ("listen", "another user (uid 65534)"),
]


def test_instance_name_held_by_another_user_keeps_nobody_out(slowbox):
    box = slowbox
    box.write_cfg()
    for kind, holder in SQUAT_CASES:
        squatter = box.spawn(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              "/usr/bin/python3", "-c", SQUATTER, kind],
                             stdout=subprocess.PIPE)
        assert squatter.stdout.readline() == b"bound\n", kind
        assert box.run(["-s"]).stdout == BANNER + "Daemon: NOT RUNNING\n"
        r = box.run(["-b", "-l", "info"])
        assert r.returncode == 0 and SECOND not in r.stdout, (kind, r.stdout, r.stderr)
        pid = box.read_pid()
        assert box.run(["-s"]).stdout.startswith(BANNER + "Daemon: RUNNING, pid: %d\n" % pid)
        note = "The instance name beside /tmp/kivonet/kivo.pid is held by "
        if holder is None:
            assert note not in box.log(), kind
        else:
            assert (note + "%s: only the pid file's lock keeps a second instance out\n"
                    % holder) in box.log(), kind
        # The real instance, found by its pid file's lock, is the only one.
        for args in (["-r"], ["-b"]):
            assert box.run(args).stdout == SECOND, (kind, args)
        assert box.run(["-e"]).stdout == BANNER + "Killed instance with pid: %d\n" % pid
        # -e answers once the lock is free: a start right after it (a service manager
        # taking over) finds nobody.
        assert box.run(["-s"]).stdout == BANNER + "Daemon: NOT RUNNING\n", kind
        os.remove(box.file("kivo.log"))
        squatter.kill()
        squatter.wait(timeout=10)
        squatter.stdout.close()
