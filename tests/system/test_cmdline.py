"""The command line, the single-instance lock and daemon control, run as the real binary."""
import os
import signal
import time

import pytest

from kivosys import BANNER, USAGE, wait_for

VERSION = BANNER + "Version: 2.1.0.1\n"


@pytest.mark.parametrize("args,stdout", [
    ([], USAGE),
    (["-h"], USAGE),
    (["--help"], USAGE),
    (["-v"], VERSION),
    (["--version"], VERSION),
    (["-a", "-l", "debug"], USAGE),             # no action given
    (["-l", "Debug", "-r"], "Invalid log level detected: Debug\n\n" + USAGE),
    (["-v", "-x"], VERSION),                    # options act in order
    (["-r", "extra"], None),                    # extra argument: usage (after -r took the lock)
])
def test_texts_and_exit_status(slowbox, args, stdout):
    r = slowbox.run(args)
    assert r.returncode == 0
    if stdout is None:
        assert r.stdout.endswith(USAGE)
    else:
        assert r.stdout == stdout
    assert r.stderr == ""


def test_bad_option_reports_and_prints_usage(slowbox):
    for args in (["-x"], ["-x", "-v"], ["-l"]):
        r = slowbox.run(args)
        assert r.returncode == 0, args
        assert r.stdout == USAGE, args
        assert r.stderr != "", args  # the option parser's own line


def test_status_and_stop_with_nothing_running(slowbox):
    r = slowbox.run(["-s"])
    assert (r.returncode, r.stdout) == (0, BANNER + "Daemon: NOT RUNNING\n")
    r = slowbox.run(["-e"])
    assert (r.returncode, r.stdout) == (0, BANNER + "No other instance was found\n")


def start_console(box):
    box.write_cfg()
    p = box.start(["-r"])
    wait_for(lambda: box.read_pid() == p.pid, 10, what="pid file")
    return p


def test_single_instance_status_and_stop(slowbox):
    p = start_console(slowbox)
    r = slowbox.run(["-r"])
    assert (r.returncode, r.stdout) == (0, "Trying to run a second instance, no need, abort\n")
    r = slowbox.run(["-b"])
    assert (r.returncode, r.stdout) == (0, "Trying to run a second instance, no need, abort\n")
    r = slowbox.run(["-s"])
    assert r.returncode == 0
    assert r.stdout.startswith(BANNER + "Daemon: RUNNING, pid: %d\n" % p.pid), r.stdout
    r = slowbox.run(["-e"])
    assert (r.returncode, r.stdout) == (0, BANNER + "Killed instance with pid: %d\n" % p.pid)
    p.wait(timeout=10)
    r = slowbox.run(["-s"])
    assert r.stdout == BANNER + "Daemon: NOT RUNNING\n"  # the pid file still holds the pid


def test_pid_file_first_token_rules(slowbox):
    p = start_console(slowbox)
    # A shorter pid written over a longer one: only the first token counts.
    slowbox.sh("printf '%d\\n' " + str(p.pid) + " > /tmp/kivonet/x && "
               "dd if=/tmp/kivonet/x of=/tmp/kivonet/kivo.pid conv=notrunc status=none")
    assert ("Daemon: RUNNING, pid: %d\n" % p.pid) in slowbox.run(["-s"]).stdout
    slowbox.sh("printf 'abc\\n' | dd of=/tmp/kivonet/kivo.pid conv=notrunc status=none")
    assert slowbox.run(["-s"]).stdout == BANNER + "Daemon: NOT RUNNING\n"
    # A pid of 0 must never be signalled (it would hit our own process group).
    slowbox.sh("printf '0\\n\\n\\n\\n\\n\\n\\n' | dd of=/tmp/kivonet/kivo.pid conv=notrunc status=none")
    r = slowbox.run(["-e"])
    assert (r.returncode, r.stdout) == (0, BANNER + "No other instance was found\n")
    assert p.poll() is None


@pytest.mark.parametrize("setup,reason", [
    ("chmod 1777 /tmp/kivonet", "writable by group or others"),
    ("chown 12345 /tmp/kivonet", "owned by another user"),
    ("ln -s /tmp/elsewhere /tmp/kivonet/kivo.pid", ""),
    # Its owner would choose whom root's -e kills.
    ("echo 1 > /tmp/kivonet/kivo.pid && chown 12345 /tmp/kivonet/kivo.pid",
     "owned by another user"),
])
def test_unsafe_pid_directory_refused(slowbox, setup, reason):
    slowbox.write_cfg()
    slowbox.sh(setup)
    for args in (["-r"], ["-s"], ["-e"], ["-b"]):
        r = slowbox.run(args)
        assert r.returncode == 1, args
        lines = r.stdout.splitlines(True)
        assert lines[0] == "Cannot even reach lock file\n", (args, r.stdout)
        assert len(lines) == 2 and reason in lines[1], (args, r.stdout)
    assert not os.path.exists("/tmp/elsewhere")


def test_start_detaches_and_child_holds_lock(slowbox):
    slowbox.write_cfg()
    r = slowbox.run(["-b"])
    assert r.returncode == 0
    assert r.stdout == "HostName=myhost\n\nDaemonizing. Please check %s\n" % slowbox.file("kivo.log")
    pid = wait_for(slowbox.read_pid, 10, what="daemon pid")
    r = slowbox.run(["-s"])
    assert r.stdout.startswith(BANNER + "Daemon: RUNNING, pid: %d\n" % pid), r.stdout
    wait_for(lambda: slowbox.count("update") == 1, 10, what="first update")
    r = slowbox.run(["-e"])
    assert r.stdout == BANNER + "Killed instance with pid: %d\n" % pid
    wait_for(lambda: "NOT RUNNING" in slowbox.run(["-s"]).stdout, 10, what="daemon end")


def test_log_lines_threshold_and_start_up_lines(box):
    box.write_cfg()
    p = box.start(["-r"])
    wait_for(lambda: box.count("update") >= 1, 10, what="update")
    p.kill()
    p.wait()
    log = box.log()
    assert "Kivo Client Version" not in log          # INFO is below the default threshold
    assert "NOTICE http://ipv4.kivo.example/h7:user@example.com?" in log
    for line in log.splitlines():
        assert __import__("kivosys").STAMP.match(line), line
    os.remove(box.file("kivo.log"))
    box.sh("rm -f /tmp/kivonet/kivo.pid")
    p = box.start(["-r", "-l", "debug"])
    wait_for(lambda: "KivoLogFilePath" in box.log(), 10, what="start-up lines")
    p.kill()
    p.wait()
    log = box.log()
    assert log.startswith("\r\n")
    assert " INFO Kivo Client Version: 2.1.0.1\r\n" in log
    assert " INFO KivoCfgFilePath: %s\r\n" % box.file("kivo.cfg") in log


def test_log_rotates_at_limit_without_numbered_file(box):
    box.write_cfg()
    with open(box.file("kivo.log"), "w") as f:
        f.write("x" * 262150)
    p = box.start(["-r", "-l", "info"])
    wait_for(lambda: os.path.getsize(box.file("kivo.log")) < 262144, 10, what="rotation")
    p.kill()
    p.wait()
    assert not os.path.exists(box.file("kivo.log.1"))
    assert not box.log().startswith("x")


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_runs_the_shutdown(box, signo):
    box.write_cfg()
    p = box.start(["-r", "-l", "info"])
    wait_for(lambda: box.count("update") >= 1, 10, what="update")
    t0 = time.monotonic()
    p.send_signal(signo)
    assert p.wait(timeout=10) == 0
    assert time.monotonic() - t0 < 5
    assert "Stopping on signal %d\n" % signo in box.stdout_text()
    assert box.run(["-s"]).stdout == BANNER + "Daemon: NOT RUNNING\n"
