"""The daemon's threads give up their capabilities, also where /proc shows only processes
(systemd's ProcSubset=pid): nothing waits for /proc/net to show a socket."""
from kivosys import wait_for


def capabilities(box, pid):
    """CapEff and NoNewPrivs of every thread of pid, by thread id."""
    out = {}
    r = box.sh("grep -H -E '^(CapEff|NoNewPrivs)' /proc/%d/task/*/status" % pid, check=False)
    for line in r.stdout.splitlines():
        path, _, field = line.partition(":")
        name, _, value = field.partition(":")
        out.setdefault(path.split("/")[4], {})[name] = value.strip()
    return out


def test_every_thread_drops_its_capabilities_under_proc_subset_pid(box):
    box.write_cfg()
    # A /proc of the namespace's own that lists processes only, as ProcSubset=pid mounts it.
    box.sh("mount -n -t proc -o subset=pid proc /proc")
    assert box.sh("test -e /proc/net", check=False).returncode != 0
    r = box.run(["-b", "-l", "debug"])
    assert r.returncode == 0, r.stderr
    pid = wait_for(box.read_pid, 10, what="daemon pid")
    wait_for(lambda: "UpdaterRecvNA: Entered" in box.log(), 10, what="the listener")
    wait_for(lambda: len(capabilities(box, pid)) >= 2 and
             all(t.get("CapEff") == "0000000000000000" and t.get("NoNewPrivs") == "1"
                 for t in capabilities(box, pid).values()), 5, what="capabilities dropped")
    log = box.log()
    assert "Cannot drop capabilities" not in log
    assert "UpdaterRecvNA: Failed" not in log and "UpdaterRecvNA: setsockopt" not in log, log
    box.sh("kill -TERM %d" % pid)
    wait_for(lambda: "NOT RUNNING" in box.run(["-s"]).stdout, 10, what="daemon end")
