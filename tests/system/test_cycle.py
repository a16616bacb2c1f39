"""Whole iterations against the stand-in service and a simulated LAN."""
import os
import time

import pytest

from kivosys import DIGEST, V4_BASE, Lan, wait_for

PREFIX = V4_BASE + "/h7:user@example.com?"
MAC1 = "02:00:00:00:00:01"
MAC2 = "02:00:00:00:00:02"
MAC3 = "02:00:00:00:00:03"  # listed, never on the LAN
# Addresses of one device share their first 19 characters, as the addresses a device takes
# within its /64 do: the device's address cache then keeps them apart from a new network.
P1 = "2001:db8:1:0:aaaa:bbbb:cccc:"
P2 = "2001:db8:2:0:aaaa:bbbb:cccc:"
A1 = P1 + "11"
A2 = P2 + "12"


@pytest.fixture
def lan(box):
    lan = Lan(box)
    lan.add("dev1", MAC1, A1, 1)
    lan.add("dev2", MAC2, A2, 2)
    box.set_macs([MAC1, MAC2, MAC3])
    lan.reach()
    return lan


def start(box, args=("-r",)):
    box.write_cfg()
    return box.start(list(args) + ["-l", "info"])


def next_update(box, n, timeout=15):
    urls = wait_for(lambda: box.updates() if box.count("update") >= n else None, timeout,
                    what="update %d" % n)
    return urls[n - 1]


def settle(box, iterations=2):
    """Lets a few more iterations run and returns how many update requests came in them."""
    before = box.count("update")
    box.wait_iterations(box.iterations() + iterations)
    return box.count("update") - before


def test_first_iteration_then_nothing(box, lan):
    p = start(box)
    assert next_update(box, 1) == (
        PREFIX + "myhost=192.0.2.10;[2001:db8::10]"
        "&(%s)=[%s]&(%s)=[%s]" % (MAC1, A1, MAC2, A2))
    wait_for(lambda: box.exists("kivo.mac"), 5, what="kivo.mac")
    assert box.read("kivo.cache") == "192.0.2.10;2001:db8::10"
    assert box.read("kivo.mac") == "%s;%s;none\n%s;%s;none\n%s;none;none\n" % (
        MAC1, A1, MAC2, A2, MAC3)
    mtimes = [os.stat(box.file(f)).st_mtime_ns for f in ("kivo.cache", "kivo.mac")]
    assert settle(box, 3) == 0
    assert [os.stat(box.file(f)).st_mtime_ns for f in ("kivo.cache", "kivo.mac")] == mtimes
    assert box.count("mac") == 1
    assert p.poll() is None


def test_each_change_names_only_itself(box, lan):
    start(box)
    next_update(box, 1)
    box.set(ipv4="192.0.2.11")
    assert next_update(box, 2) == PREFIX + "myhost=192.0.2.11"
    box.set(ipv6="2001:db8::11")
    assert next_update(box, 3) == PREFIX + "myhost=[2001:db8::11]"
    lan.readdress("dev1", P1 + "21")
    assert next_update(box, 4) == PREFIX + "(%s)=[%s21]" % (MAC1, P1)
    box.set(ipv4="192.0.2.12", ipv6="2001:db8::12")
    lan.readdress("dev2", P2 + "22")
    lan.readdress("dev1", P1 + "31")
    url = next_update(box, 5)
    if "&(" not in url or url.count("&(") < 2:
        # The host change may land one iteration before the devices'.
        url = url + "|" + next_update(box, 6)
    assert "myhost=192.0.2.12;[2001:db8::12]" in url
    assert "&(%s)=[%s31]" % (MAC1, P1) in url
    assert "(%s)=[%s22]" % (MAC2, P2) in url


def test_a_record_puts_public_ipv4_on_devices(box, lan):
    start(box, ("-r", "-a"))
    assert next_update(box, 1) == (
        PREFIX + "myhost=192.0.2.10;[2001:db8::10]"
        "&(%s)=[%s];192.0.2.10&(%s)=[%s];192.0.2.10&(%s)=192.0.2.10" % (MAC1, A1, MAC2, A2, MAC3))
    box.set(ipv4="192.0.2.99")
    assert next_update(box, 2) == (PREFIX + "myhost=192.0.2.99&(%s)=192.0.2.99&(%s)=192.0.2.99"
                                   "&(%s)=192.0.2.99" % (MAC1, MAC2, MAC3))


def test_dns_change_refetches_and_resends_devices(box, lan):
    start(box)
    next_update(box, 1)
    assert settle(box) == 0
    box.set_macs([MAC2])
    box.write_hosts("127.0.0.1")
    url = next_update(box, 2)
    box.write_hosts("1.1.1.1")
    assert url == PREFIX + "(%s)=[%s]" % (MAC2, A2)
    assert box.count("mac") >= 2
    wait_for(lambda: box.exists("kivo.mac") and box.read("kivo.mac") == "%s;%s;none\n" % (MAC2, A2),
             5, what="kivo.mac")


def test_advertisement_wins_over_neighbour_table(box, lan):
    start(box)
    next_update(box, 1)
    lan.advertise("dev1", P1 + "99")
    assert next_update(box, 2) == PREFIX + "(%s)=[%s99]" % (MAC1, P1)
    assert settle(box) == 0


@pytest.mark.parametrize("status", [401, 404])
def test_invalid_credentials_end_the_process(box, lan, status):
    box.fault("update", {"status": status})
    p = start(box)
    assert p.wait(timeout=15) == 1
    assert not box.exists("kivo.cfg")
    assert not box.exists("kivo.cache")
    assert " ERROR Invalid user or password. Removing %s\n\n" % box.file("kivo.cfg") in box.log()


@pytest.mark.parametrize("fault", [
    {"status": 500},
    {"redirect": "http://127.0.0.1:9/"},   # the update's server unreachable
])
def test_failed_update_is_sent_again_and_after_restart(box, lan, fault):
    p = start(box)
    first = next_update(box, 1)
    box.fault("update", fault)
    box.set(ipv4="192.0.2.50")
    lan.readdress("dev1", P1 + "50")
    wait_for(lambda: "Update not successfull" in box.stdout_text(), 15, what="failure")
    n = box.count("update")
    box.wait_iterations(box.iterations() + 2)
    assert box.count("update") >= n + 1          # sent again at the next iteration
    assert p.poll() is None
    assert box.read("kivo.cache") == "192.0.2.10;2001:db8::10"   # not recorded as published
    p.kill()
    p.wait()
    box.fault("update", None)
    box.sh("rm -f /tmp/kivonet/kivo.pid")
    lan.reach()
    before = box.count("update")
    start(box)
    url = next_update(box, before + 1)
    assert url.startswith(PREFIX + "myhost=192.0.2.50")
    assert "(%s)=[%s50]" % (MAC1, P1) in url
    assert first != url
    assert settle(box) == 0


def test_hung_update_costs_one_time_out(box, lan):
    p = start(box)
    next_update(box, 1)
    box.fault("update", {"hang": True})
    box.set(ipv4="192.0.2.60")
    t0 = time.monotonic()
    wait_for(lambda: "Update not successfull" in box.stdout_text(), 45, step=0.5,
             what="time-out")
    assert time.monotonic() - t0 < 40
    box.fault("update", None)
    wait_for(lambda: box.requests("update")[-1].get("status") == 200 and
             box.updates()[-1] == PREFIX + "myhost=192.0.2.60", 15, what="resend")
    assert p.poll() is None


def test_failed_device_list_query_keeps_asking(box, lan):
    box.fault("mac", {"status": 500})
    start(box)
    assert next_update(box, 1) == PREFIX + "myhost=192.0.2.10;[2001:db8::10]"
    box.wait_iterations(box.iterations() + 1)
    assert not box.exists("kivo.mac")
    box.fault("mac", None)
    assert next_update(box, 2) == PREFIX + "(%s)=[%s]&(%s)=[%s]" % (MAC1, A1, MAC2, A2)


def test_digest_never_logged(box, lan):
    box.fault("mac", {"redirect": "http://127.0.0.1:9/mac.kivo?password=" + DIGEST})
    p = start(box)
    wait_for(lambda: box.count("mac") >= 2, 15, what="device-list queries")
    p.kill()
    p.wait()
    assert "Download manager: Connection failed for" in box.log()
    assert DIGEST not in box.log() + box.stdout_text()
