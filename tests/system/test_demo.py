"""The demo script: runs to its end by itself, shows the updates, ends at once on Ctrl-C,
and leaves nothing behind."""
import os
import signal
import subprocess
import time

import pytest

import kivosys

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "demo.sh")
PREFIX = "http://ipv4.kivo.example/h7:user@example.com?"


@pytest.fixture
def demo_env(tmp_path):
    kivosys.require_root()
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, CI="true", TMPDIR=str(tmp), KIVO_DEMO_BIN=os.environ["KIVO_FAST_BIN"])
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    return env, tmp


def start(env, out_path):
    # Its own process group, with SIGINT at its default, as in a terminal.
    return subprocess.Popen(
        ["bash", DEMO], env=env, stdin=subprocess.DEVNULL, stdout=open(out_path, "wb"),
        stderr=subprocess.STDOUT, start_new_session=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def finish(p, timeout):
    try:
        return p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        raise


def leftovers(tmp):
    """Everything of the demo's that outlived it: files, processes, mounts."""
    found = [os.path.join(tmp, f) for f in os.listdir(tmp)]
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if str(tmp) in cmdline:
            found.append("process %s: %s" % (pid, cmdline))
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        found += ["mount: " + line.strip() for line in f if str(tmp) in line]
    return found


def test_runs_to_the_end_and_shows_every_kind_of_update(demo_env, tmp_path):
    env, tmp = demo_env
    out = tmp_path / "demo.out"
    start_time = time.monotonic()
    p = start(env, out)
    rc = finish(p, 90)
    text = out.read_text(errors="replace")
    assert rc == 0, text
    assert time.monotonic() - start_time < 90
    assert "Hostname: myhost" in text and "Password: secret" in text
    assert PREFIX + "myhost=192.0.2.10;[2001:db8::10]" in text
    assert PREFIX + "myhost=192.0.2.11  (200)" in text
    assert PREFIX + "myhost=[2001:db8::11]  (200)" in text
    assert PREFIX + "(02:00:00:00:00:01)=[2001:db8:1::21]  (200)" in text
    # kivo's own log lines beside what the service received.
    assert "NOTICE " + PREFIX + "myhost=192.0.2.11" in text
    assert "INFO The host doesn't need to be updated" in text
    assert leftovers(tmp) == []


def test_ctrl_c_ends_it_at_once(demo_env, tmp_path):
    env, tmp = demo_env
    out = tmp_path / "demo.out"
    p = start(env, out)
    kivosys.wait_for(lambda: "--- iteration 2" in out.read_text(errors="replace"), 60,
                     what="the second iteration")
    os.killpg(p.pid, signal.SIGINT)
    sent = time.monotonic()
    rc = finish(p, 10)
    assert time.monotonic() - sent < 3
    assert rc != 0
    assert leftovers(tmp) == []
