"""Signals to a running kivo: stop, hang-up, a dead reader on standard output, a stop during a
hung transfer, and the user signals that ask for an iteration now or are ignored."""
import os
import signal
import subprocess
import time

import pytest

from kivosys import BANNER, wait_for

# A bound on a hang, not a speed figure: sanitizer builds run slower.
STOP_BOUND = 2.0 if not os.environ.get("KIVO_SANITIZE") else 6.0


def start(box, args=("-r", "-l", "info"), **kw):
    box.write_cfg()
    if kw:
        return box.spawn([box.kivo] + list(args), stdin=subprocess.DEVNULL, **kw)
    return box.start(list(args))


def test_hang_up_stops_the_console_cleanly(box):
    p = start(box)
    wait_for(lambda: box.count("update") >= 1, 10, what="update")
    p.send_signal(signal.SIGHUP)
    assert p.wait(timeout=10) == 0
    assert "Stopping on signal %d\n" % signal.SIGHUP in box.stdout_text()
    assert box.run(["-s"]).stdout == BANNER + "Daemon: NOT RUNNING\n"


def test_hang_up_and_user2_are_ignored_by_the_daemon(box):
    box.write_cfg()
    assert box.run(["-b", "-l", "info"]).returncode == 0
    pid = wait_for(box.read_pid, 10, what="daemon pid")
    box.wait_iterations(1)
    for signo, line in ((signal.SIGHUP, "Ignoring SIGHUP: the daemon goes on\n"),
                        (signal.SIGUSR2, "Ignoring SIGUSR2\n")):
        box.sh("kill -%d %d" % (signo, pid))
        wait_for(lambda: line in box.log(), 10, what=line)
    n = box.iterations()
    box.wait_iterations(n + 2)
    assert box.run(["-s"]).stdout.startswith(BANNER + "Daemon: RUNNING, pid: %d\n" % pid)


def test_user1_runs_an_iteration_from_the_sleep(slowbox):
    box = slowbox
    p = start(box)
    box.wait_iterations(1)
    wait_for(lambda: box.count("update") >= 1, 10, what="first update")
    time.sleep(0.5)  # into the 60 s sleep
    for expected in (2, 3):
        p.send_signal(signal.SIGUSR1)
        box.wait_iterations(expected, timeout=5)
    assert box.stdout_text().count("SIGUSR1: running an iteration now\n") == 2
    # SIGUSR2 neither ends kivo nor runs an iteration.
    p.send_signal(signal.SIGUSR2)
    wait_for(lambda: "Ignoring SIGUSR2\n" in box.log(), 10, what="SIGUSR2 line")
    time.sleep(1)
    assert box.iterations() == 3
    assert p.poll() is None


def test_user1_during_an_iteration_runs_one_more_after_it(slowbox):
    box = slowbox
    p = start(box)
    box.wait_iterations(1)
    wait_for(lambda: box.count("update") >= 1, 10, what="first update")
    box.fault("ipv6", {"hang": True})
    p.send_signal(signal.SIGUSR1)
    wait_for(lambda: [e for e in box.requests("ipv6") if e.get("status") == 0], 10,
             what="hung request")
    box.fault("ipv6", None)
    # The signal comes while the iteration waits in its transfer: once the transfer has
    # timed out, one more iteration follows at once instead of the 60 s sleep.
    p.send_signal(signal.SIGUSR1)
    box.wait_iterations(3, timeout=60)
    assert p.poll() is None


def test_dead_reader_on_standard_output(box):
    p = start(box, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    box.wait_iterations(1)
    p.stdout.read1(1)
    p.stdout.close()  # the reader goes away
    n = box.iterations()
    size = os.path.getsize(box.file("kivo.log"))
    box.wait_iterations(n + 3)
    assert p.poll() is None
    wait_for(lambda: os.path.getsize(box.file("kivo.log")) > size, 10, what="log goes on")
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=10) == 0
    assert "Stopping on signal 15\n" in box.log()


@pytest.mark.parametrize("kind", ["ipv4", "update"])
def test_stop_during_a_hung_transfer(box, kind):
    p = start(box)
    wait_for(lambda: box.count("update") >= 1, 10, what="first update")
    box.fault(kind, {"hang": True})
    if kind == "update":
        box.set(ipv4="192.0.2.11")
    wait_for(lambda: [e for e in box.requests(kind) if e.get("status") == 0], 15,
             what="hung request")
    sent = len(box.requests())
    t0 = time.monotonic()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=STOP_BOUND + 5) == 0
    took = time.monotonic() - t0
    print("%s: stopped %.2f s after SIGTERM" % (kind, took))
    assert took < STOP_BOUND, took
    time.sleep(0.5)
    assert len(box.requests()) == sent, "a transfer started after the stop"
    assert "Stopping on signal 15\n" in box.stdout_text()
