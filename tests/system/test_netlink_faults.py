"""The daemon under rtnetlink failures, injected by an LD_PRELOAD shim (tests/faults): a
socket that cannot be made, a receive that fails, an error reply. Each fails the iteration
it hits with an ERROR line that names the step and errno; the daemon runs on and the next
iteration publishes what changed meanwhile."""
import os
import re
import subprocess

import pytest

import kivosys
from kivosys import V4_BASE, Sandbox, wait_for

PREFIX = V4_BASE + "/h7:user@example.com?"
MAC1 = "02:00:00:00:00:01"
HANG = 60
FAILURE = re.compile(r"^\S+ \S+ ERROR (Device step|UpdaterRecvNA): (interface|neighbour) dump "
                     r"failed \((?P<step>[a-z ]+)\): .* \(errno (?P<errno>\d+)\)$")


@pytest.fixture
def box(tmp_path):
    kivosys.require_root()
    if os.environ.get("KIVO_SANITIZE"):
        pytest.skip("the sanitizers' runtime must come first; the shim would precede it")
    b = Sandbox(tmp_path, os.environ["KIVO_FAST_BIN"])
    yield b
    b.close()


def start(box, control):
    box.write_cfg()
    out = open(os.path.join(box.tmp, "kivo.stdout"), "ab")
    err = open(os.path.join(box.tmp, "kivo.stderr"), "ab")
    p = box.spawn(["env", "LD_PRELOAD=" + os.environ["KIVO_NLFAULT_SHIM"],
                   "KIVO_NLFAULT=" + control, box.kivo, "-r", "-l", "info"],
                  stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    out.close()
    err.close()
    return p


def failures(box):
    return [m for m in (FAILURE.match(line) for line in box.log().splitlines()) if m]


def accepted(box):
    return [e["url"] for e in box.requests("update") if e.get("status") == 200]


def test_netlink_failures_fail_one_iteration_each_and_the_daemon_recovers(box):
    control = os.path.join(box.tmp, "nlfault")
    with open(control, "w", encoding="ascii") as f:
        f.write("none 0\n")
    box.sh("ip link add lan0 type veth peer name lan1 && ip link set lan0 up && "
           "ip link set lan1 up && ip addr add 2001:db8:1::1/64 dev lan0 nodad && "
           "ip -6 neigh add 2001:db8:1::100 lladdr %s dev lan0 "
           "nud permanent" % MAC1)
    box.set_macs([MAC1])
    p = start(box, control)
    wait_for(lambda: any("(%s)=[2001:db8:1::100]" % MAC1 in u for u in accepted(box)), HANG,
             what="the first device update")

    address = 0x100
    # mode, operations let through first, the step named, errno. The interface dump comes
    # first in an iteration; one socket later it is the neighbour dump's turn.
    cases = [("socket", 0, "interface", "socket", 105), ("socket", 1, "neighbour", "socket", 105),
             ("recv", 0, "interface", "receive", 105), ("reply", 0, "interface", "error reply", 16)]
    for mode, skip, dump, step, errno in cases:
        # One failed dump, then a stretch of them.
        for count in (1, 4):
            before = len(failures(box))
            with open(control, "w", encoding="ascii") as f:
                f.write("%s %d %d\n" % (mode, count, skip))
            wait_for(lambda: open(control, encoding="ascii").read().split() == [mode, "0", "0"],
                     HANG, what="%d %s faults taken" % (count, mode))
            new = failures(box)[before:]
            assert 1 <= len(new) <= count, (mode, count, box.log()[-2000:])
            for m in new:
                assert (m.group("step"), int(m.group("errno"))) == (step, errno), m.group(0)
            assert any(m.group(2) == dump for m in new), [m.group(0) for m in new]
            assert p.poll() is None, "kivo ended on a %s fault" % mode

            # The next iterations work again: a device that moved meanwhile is published.
            old = "2001:db8:1::%x" % address
            address += 1
            new_address = "2001:db8:1::%x" % address
            box.sh("ip -6 neigh del %s dev lan0 && ip -6 neigh add %s lladdr %s dev lan0 "
                   "nud permanent" % (old, new_address, MAC1))
            wait_for(lambda a=new_address: any("(%s)=[%s]" % (MAC1, a) in u
                                               for u in accepted(box)),
                     HANG, what="the device update after %d %s faults" % (count, mode))
    assert p.poll() is None
    # Every published address is one the neighbour table held.
    for url in accepted(box):
        for found in re.findall(r"\(%s\)=\[([^\]]*)\]" % MAC1, url):
            assert found.startswith("2001:db8:1::1"), url
