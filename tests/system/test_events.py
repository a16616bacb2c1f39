"""Events start an iteration within seconds; events that change nothing start none; a burst
starts one. And kivo.status with `kivo -s`. kivo runs with its shipped 60 s interval, so an
iteration within a few seconds of a change was started by the change."""
import os
import time

import pytest

from kivosys import BANNER, DIGEST, PASSWORD, V4_HOST, V6_HOST, Lan, wait_for

MAC1 = "02:00:00:00:00:01"  # learned from the neighbour table
MAC2 = "02:00:00:00:00:02"  # learned from advertisements
UNLISTED = "02:00:00:00:00:99"
# A bound on a hang, not a speed figure: sanitizer builds run slower.
BOUND = 3.0 if not os.environ.get("KIVO_SANITIZE") else 8.0
# Longer than the minimum spacing between event-started iterations.
SPACING = 3.5
HERE = os.path.dirname(os.path.abspath(__file__))


def make_wan(box):
    """wan0: a veth whose far end is the 'ISP' in a namespace of its own, with both default
    routes. The service stays on loopback."""
    box.sh("ip netns add isp && ip link add wan0 type veth peer name eth0 netns isp && "
           "ip -n isp link set eth0 up && ip link set wan0 up && "
           "ip addr add 198.51.100.2/24 dev wan0 && "
           "ip route add default via 198.51.100.1 dev wan0 && "
           "ip -6 addr add 2001:db8:ff::2/64 dev wan0 nodad && "
           "ip -6 route add default via 2001:db8:ff::1 dev wan0")


@pytest.fixture
def net(slowbox):
    box = slowbox
    make_wan(box)
    lan = Lan(box)
    lan.add("dev1", MAC1, "2001:db8:1::11", 1)
    lan.add("dev2", MAC2, "2001:db8:2::11", 2)
    box.set_macs([MAC1, MAC2])
    box.write_cfg()
    box.start(["-r", "-l", "info"])
    wait_for(lambda: box.count("update") >= 1, 15, what="the first update")
    wait_for(lambda: status(box), 5, what="kivo.status")
    return box, lan


def timed_update(box, needle, change):
    """Runs change and returns the seconds until an update request names needle."""
    before = box.count("update")
    start = time.monotonic()
    change()
    wait_for(lambda: any(needle in u for u in box.updates()[before:]), BOUND + 2, step=0.02,
             what="an update naming " + needle)
    return time.monotonic() - start


def status_text(box):
    """kivo.status, beside the pid file in the namespace's own /tmp/kivonet."""
    return box.sh("cat /tmp/kivonet/kivo.status 2>/dev/null || true", check=False).stdout


def status(box):
    return dict(line.split("=", 1) for line in status_text(box).splitlines() if "=" in line)


def test_each_kind_of_event_starts_an_iteration(net):
    box, lan = net
    took = {}
    time.sleep(SPACING)

    box.set(ipv4="198.51.100.77")
    took["WAN address added"] = timed_update(
        box, "=198.51.100.77", lambda: box.sh("ip addr add 198.51.100.77/32 dev wan0"))
    time.sleep(SPACING)

    box.set(ipv6="2001:db8:ff::99")
    took["WAN address removed"] = timed_update(
        box, "[2001:db8:ff::99]", lambda: box.sh("ip -6 addr del 2001:db8:ff::2/64 dev wan0"))
    time.sleep(SPACING)

    box.set(ipv4="198.51.100.78")
    took["default route replaced"] = timed_update(
        box, "=198.51.100.78",
        lambda: box.sh("ip route replace default via 198.51.100.9 dev wan0"))
    time.sleep(SPACING)

    # The carrier goes (the ISP's end down) and comes back; the routes stay.
    box.sh("ip -n isp link set eth0 down")
    time.sleep(SPACING)
    box.set(ipv4="198.51.100.79")
    took["WAN link up"] = timed_update(box, "=198.51.100.79",
                                       lambda: box.sh("ip -n isp link set eth0 up"))
    time.sleep(SPACING)

    took["neighbour entry"] = timed_update(
        box, "(%s)=[2001:db8:1::77]" % MAC1,
        lambda: box.sh("ip -6 neigh replace 2001:db8:1::77 lladdr %s dev lan1 nud reachable"
                       % MAC1))
    time.sleep(SPACING)

    took["advertisement"] = timed_update(box, "(%s)=[2001:db8:2::77]" % MAC2,
                                         lambda: lan.advertise("dev2", "2001:db8:2::77"))
    print(took)
    for kind, seconds in took.items():
        assert seconds < BOUND, (kind, took)
    assert "Events: " in box.log()


def test_events_that_change_nothing_start_none(net):
    box, lan = net
    box.sh("ip -6 neigh replace 2001:db8:1::77 lladdr %s dev lan1 nud reachable" % MAC1)
    wait_for(lambda: any("[2001:db8:1::77]" in u for u in box.updates()), BOUND + 2,
             what="the device's update")
    time.sleep(SPACING)
    n = box.iterations()
    # An unlisted MAC; the published address again, reachable and going stale; an
    # address on a LAN interface; a link-local address on the WAN; the published
    # advertisement again.
    box.sh("ip -6 neigh replace 2001:db8:1::78 lladdr %s dev lan1 nud reachable && "
           "ip -6 neigh replace 2001:db8:1::77 lladdr %s dev lan1 nud reachable && "
           "ip -6 neigh replace 2001:db8:1::77 lladdr %s dev lan1 nud stale && "
           "ip addr add 2001:db8:1::5/64 dev lan1 nodad && "
           "ip addr add fe80::55/64 dev wan0 nodad" % (UNLISTED, MAC1, MAC1))
    time.sleep(SPACING)
    assert box.iterations() == n
    # A STALE entry of an address the merge has not seen changes nothing either.
    box.sh("ip -6 neigh replace 2001:db8:1::79 lladdr %s dev lan1 nud stale" % MAC1)
    time.sleep(SPACING)
    assert box.iterations() == n


def test_a_burst_starts_one_iteration(net):
    box, lan = net
    time.sleep(SPACING)
    n, updates = box.iterations(), box.count("update")
    # 1,000 neighbour entries of unlisted MACs in one batch.
    batch = os.path.join(box.tmp, "neigh.batch")
    with open(batch, "w", encoding="utf-8") as f:
        for i in range(1000):
            f.write("neigh replace 2001:db8:1::%x lladdr 02:00:00:01:%02x:%02x dev lan1 "
                    "nud reachable\n" % (0x1000 + i, i >> 8, i & 0xFF))
    box.sh("ip -batch " + batch)
    time.sleep(SPACING)
    assert (box.iterations(), box.count("update")) == (n, updates)
    # 1,000 advertisements of one listed device, each with another address, spread over a
    # second, the last one 2001:db8:2::abcd.
    start = time.monotonic()
    box.sh("ip netns exec dev2 /usr/bin/python3 %s eth0 %s 2001:db8:2:: 1000 2001:db8:2::abcd 1"
           % (os.path.join(HERE, "send_na_burst.py"), MAC2))
    sent = time.monotonic() - start
    time.sleep(SPACING + 1)
    assert box.iterations() == n + 1, sent
    urls = box.updates()[updates:]
    assert urls == [box.updates()[-1]] and "(%s)=[2001:db8:2::abcd]" % MAC2 in urls[0], urls


def test_status_after_publication_failure_and_restart(net):
    box, lan = net
    lan.advertise("dev2", "2001:db8:2::42")
    wait_for(lambda: status(box).get("device.%s.ipv6" % MAC2) == "2001:db8:2::42", BOUND + 2,
             what="the device in kivo.status")
    s = status(box)
    pid = box.read_pid()
    assert list(s)[0] == "pid" and s["pid"] == str(pid)
    assert s["last-iteration-outcome"] == "published"
    assert s["last-iteration-cause"] == "event"
    assert s["last-update"] == s["last-iteration"]
    assert (s["ipv4"], s["ipv6"]) == ("192.0.2.10", "2001:db8::10")
    assert s["device.%s.learned" % MAC2] == "advertisement"
    assert s["device.%s.ipv6" % MAC1] == "none"
    assert s["wan"] == "wan0"
    assert s["next-iteration"] > s["last-iteration"]
    text = status_text(box)
    for secret in (DIGEST, DIGEST.upper(), PASSWORD):
        assert secret not in text

    # The service refuses the update: the reason is shown, the last update stays.
    published = s["last-update"]
    time.sleep(SPACING)
    box.set(update_status=500, ipv4="198.51.100.80")
    box.sh("kill -USR1 %d" % pid)
    wait_for(lambda: status(box)["last-iteration-outcome"] == "failed", 10, what="failed")
    s = status(box)
    assert "update request" in s["last-iteration-reason"], s
    assert s["last-iteration-cause"] == "signal"
    assert (s["last-update"], s["ipv4"]) == (published, "192.0.2.10")

    # Neither endpoint reachable.
    box.set(update_status=200)
    box.endpoint_addrs = {V4_HOST: ["127.0.0.2"], V6_HOST: ["127.0.0.2"]}
    box.write_hosts()
    box.sh("kill -USR1 %d" % pid)
    wait_for(lambda: status(box)["last-iteration-outcome"] == "not-detected", 10,
             what="not detected")
    assert "no address endpoint" in status(box)["last-iteration-reason"]

    # `kivo -s` shows it below its line; a restarted instance keeps the last update's time.
    r = box.run(["-s"])
    head = BANNER + "Daemon: RUNNING, pid: %d\n" % pid
    assert r.stdout.startswith(head), r.stdout
    assert "Last update accepted: %s" % published in r.stdout
    assert "Published IPv4:       192.0.2.10\n" in r.stdout
    assert "Device %s: IPv6 2001:db8:2::42, IPv4 none, learned from advertisement\n" % MAC2 \
        in r.stdout
    assert "not-detected: no address endpoint" in r.stdout
    assert "WAN interfaces:       wan0\n" in r.stdout

    box.endpoint_addrs = None
    box.write_hosts()
    box.sh("kill -TERM %d" % pid)
    wait_for(lambda: box.run(["-s"]).stdout == BANNER + "Daemon: NOT RUNNING\n", 10,
             what="the stop")
    # The file of an instance that is gone is not shown.
    assert status(box)["pid"] == str(pid)
    box.start(["-r", "-l", "info"])
    new = wait_for(lambda: box.read_pid() if box.read_pid() != pid else None, 10,
                   what="the new pid")
    wait_for(lambda: status(box).get("pid") == str(new), 10, what="the new instance's status")
    s = status(box)
    assert s["last-iteration-outcome"] == "published"  # 198.51.100.80, now accepted
    assert s["last-iteration-cause"] == "start"
    assert s["device.%s.ipv6" % MAC2] == "2001:db8:2::42"
    assert s["device.%s.learned" % MAC2] == "advertisement"
    assert box.run(["-s"]).stdout.startswith(BANNER + "Daemon: RUNNING, pid: %d\n" % new)


def test_status_without_a_file_of_this_instance(slowbox):
    box = slowbox
    box.write_cfg()
    p = box.start(["-r", "-l", "info"])
    wait_for(lambda: status(box).get("pid") == str(p.pid), 15,
             what="kivo.status")
    head = BANNER + "Daemon: RUNNING, pid: %d\n" % p.pid
    assert box.run(["-s"]).stdout.startswith(head + "Last iteration: ")
    # Without the file, or with another instance's, the line stands alone as it always did.
    box.sh("rm /tmp/kivonet/kivo.status")
    assert box.run(["-s"]).stdout == head
    box.sh("printf 'pid=1\\nipv4=203.0.113.9\\n' > /tmp/kivonet/kivo.status")
    assert box.run(["-s"]).stdout == head
