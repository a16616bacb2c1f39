"""LAN devices end to end: what the neighbour table and the advertisements make kivo send."""
import os

from kivosys import Lan, V4_BASE, wait_for

PREFIX = V4_BASE + "/h7:user@example.com?"
MAC1 = "02:00:00:00:00:01"
# A stable and a temporary address in one /64 whose text is shorter than four full groups,
# as many ISPs' prefixes are: the texts differ within their first 19 characters.
STABLE = "2001:db8:1::11"
TEMPORARY = "2001:db8:1::12"


def device_updates(box):
    return [u for u in box.updates() if "(%s)" % MAC1 in u]


def test_two_reachable_addresses_in_one_slash64_settle(box):
    lan = Lan(box)
    lan.add("dev1", MAC1, STABLE, 1)
    box.set_macs([MAC1])
    # Both neighbour entries stay REACHABLE for the whole test: the kernel lists both in
    # every dump, and the merge takes the one that differs from the published address.
    box.sh("sysctl -qw net.ipv6.neigh.lan1.base_reachable_time_ms=600000 && "
           "ip -n dev1 addr add %s/64 dev eth0 nodad" % TEMPORARY)
    for addr in (STABLE, TEMPORARY):
        wait_for(lambda a=addr: box.sh("ping -6 -c1 -W1 %s >/dev/null 2>&1" % a,
                                       check=False).returncode == 0, 10, step=0.2,
                 what="ping " + addr)
    reachable = box.sh("ip -6 neigh show dev lan1 nud reachable").stdout
    assert STABLE in reachable and TEMPORARY in reachable, reachable

    box.write_cfg()
    p = box.start(["-r", "-l", "info"])
    wait_for(lambda: device_updates(box), 15, what="the first device update")
    first = box.iterations()
    box.wait_iterations(first + 10, timeout=60)
    assert p.poll() is None

    sent = device_updates(box)
    assert 1 <= len(sent) <= 2, sent
    published = {u.split("(%s)=[" % MAC1)[1].split("]")[0] for u in sent}
    assert published <= {STABLE, TEMPORARY}, sent
    assert box.read("kivo.mac").split(";")[1] in (STABLE, TEMPORARY)
    # Settled: the device's record is no longer rewritten.
    mtime = os.stat(box.file("kivo.mac")).st_mtime_ns
    box.wait_iterations(box.iterations() + 2)
    assert os.stat(box.file("kivo.mac")).st_mtime_ns == mtime
    assert device_updates(box) == sent


def test_a_device_in_two_prefixes_is_published_once(box):
    """A LAN with two /64 prefixes: the device answers in both, and both neighbour entries stay
    REACHABLE. One update, not one per iteration; a spoofed advertisement of an address outside
    the LAN's prefixes changes nothing."""
    second = "2001:db8:11::11"
    lan = Lan(box)
    lan.add("dev1", MAC1, STABLE, 1)
    box.set_macs([MAC1])
    box.sh("sysctl -qw net.ipv6.neigh.lan1.base_reachable_time_ms=600000 && "
           "ip addr add 2001:db8:11::1/64 dev lan1 nodad && "
           "ip -n dev1 addr add %s/64 dev eth0 nodad" % second)
    for addr in (STABLE, second):
        wait_for(lambda a=addr: box.sh("ping -6 -c1 -W1 %s >/dev/null 2>&1" % a,
                                       check=False).returncode == 0, 10, step=0.2,
                 what="ping " + addr)
    reachable = box.sh("ip -6 neigh show dev lan1 nud reachable").stdout
    assert STABLE in reachable and second in reachable, reachable

    box.write_cfg()
    p = box.start(["-r", "-l", "info"])
    wait_for(lambda: device_updates(box), 15, what="the first device update")
    box.wait_iterations(box.iterations() + 10, timeout=60)
    lan.advertise("dev1", "2001:db8:ff::66")
    box.wait_iterations(box.iterations() + 5, timeout=30)
    assert p.poll() is None

    sent = device_updates(box)
    assert len(sent) == 1, sent
    assert sent[0].split("(%s)=[" % MAC1)[1].split("]")[0] in (STABLE, second), sent
    assert "2001:db8:ff::66" not in "".join(box.updates())
