"""Start-up as a daemon: -b answers only once the daemon runs, or with the reason it could
not start."""
import os

from kivosys import BANNER


def test_start_answers_once_the_daemon_runs(slowbox):
    box = slowbox
    box.write_cfg()
    r = box.run(["-b", "-l", "info"])
    assert (r.returncode, r.stderr) == (0, ""), r.stdout + r.stderr
    assert r.stdout.endswith("\nDaemonizing. Please check %s\n" % box.file("kivo.log"))
    # At the answer the lock is held and the log is open: no poll needed.
    pid = box.read_pid()
    assert box.run(["-s"]).stdout.startswith(BANNER + "Daemon: RUNNING, pid: %d\n" % pid)
    assert "Kivo Client Version: " in box.log()


def test_start_that_fails_says_why_and_fails(slowbox):
    box = slowbox
    box.write_cfg()
    os.mkdir(box.file("kivo.log"))
    r = box.run(["-b"])
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stdout.endswith("\nDaemonizing. Please check %s\n" % box.file("kivo.log"))
    assert r.stderr == ("Open file %s failed. Error: Is a directory\n"
                        "Terminating update. Error 21 reported when initializing logger\n"
                        % box.file("kivo.log")), r.stderr
    assert box.run(["-s"]).stdout == BANNER + "Daemon: NOT RUNNING\n"
