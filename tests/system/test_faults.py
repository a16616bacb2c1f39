"""The daemon under faults: a full disk, kill -9 at any moment, a log it cannot write, and an
update service that hangs, refuses, loops or answers garbage."""
import os
import random
import re
import socket
import subprocess
import time
import urllib.parse

import pytest

import kivosys
from kivosys import DIGEST, HOST_ID, HOST_NAME, V4_BASE, V4_HOST, V6_HOST, Sandbox, wait_for

PREFIX = V4_BASE + "/h7:user@example.com?"
MAC1 = "02:00:00:00:00:01"
A1 = "2001:db8:1:0:aaaa:bbbb:cccc:11"
A1B = "2001:db8:1:0:aaaa:bbbb:cccc:21"
CFG = "%s;%s;%s" % (HOST_ID, DIGEST, HOST_NAME)
MAC_TEXT = re.compile(r"^[0-9a-f]{2}(:[0-9a-f]{2}){5}$")
# Waits are for events (a request the stand-in recorded, a line in kivo's log, a file); this
# bounds only a hang, generously, since a loaded machine can make an iteration take seconds.
HANG = 60


def is_addr(text, family):
    try:
        socket.inet_pton(family, text)
        return True
    except (OSError, ValueError):
        return False


def published(url):
    """The addresses an update URL publishes, as (name, family, text); raises when a part
    is not one of the update's forms."""
    assert url.startswith(PREFIX), url
    out = []
    for part in urllib.parse.unquote(url[len(PREFIX):]).split("&"):
        name, _, value = part.partition("=")
        for v in value.split(";"):
            if v.startswith("[") and v.endswith("]"):
                out.append((name, socket.AF_INET6, v[1:-1]))
            else:
                out.append((name, socket.AF_INET, v))
    return out


def assert_validated(box):
    """Every address the daemon ever sent is a valid address of its family."""
    for url in box.updates():
        for name, family, text in published(url):
            assert name == HOST_NAME or MAC_TEXT.match(name.strip("()")), url
            assert is_addr(text, family), "published %r in %s" % (text, url)


def accepted(box):
    return [e["url"] for e in box.requests("update") if e.get("status") == 200]


def wait_accepted(box, predicate, timeout=HANG, what="update"):
    return wait_for(lambda: any(predicate(u) for u in accepted(box)), timeout, what=what)


def start(box):
    box.write_cfg()
    return box.start(["-r", "-l", "info"])


def add_device(box, mac=MAC1, addr=A1, absent=()):
    """A LAN device known to the neighbour table only (no traffic needed); absent: further
    listed devices that are never on the LAN."""
    box.sh("ip link add lan0 type veth peer name lan1 && ip link set lan0 up && "
           "ip link set lan1 up && ip addr add 2001:db8:1::1/64 dev lan0 nodad && "
           "ip -6 neigh add %s lladdr %s dev lan0 nud permanent"
           % (addr, mac))
    box.set_macs([mac] + list(absent))


def readdress(box, old, new, mac=MAC1):
    box.sh("ip -6 neigh del %s dev lan0 && ip -6 neigh add %s lladdr %s dev lan0 nud permanent"
           % (old, new, mac))


def first_update(box):
    url = wait_for(lambda: box.updates()[0] if box.updates() else None, HANG, what="update 1")
    assert url == PREFIX + "myhost=192.0.2.10;[2001:db8::10]&(%s)=[%s]" % (MAC1, A1)
    wait_for(lambda: box.exists("kivo.mac") and box.exists("kivo.cache"), HANG, what="files")


# --- a full disk -----------------------------------------------------------------------

@pytest.fixture
def tinybox(tmp_path):
    kivosys.require_root()
    binary = os.environ["KIVO_FAST_BIN"]
    size = os.path.getsize(binary) + 512 * 1024
    b = Sandbox(tmp_path, binary, bin_tmpfs=str(size))
    yield b
    b.close()


def test_full_disk_keeps_files_and_catches_up(tinybox):
    box = tinybox
    add_device(box)
    p = start(box)
    first_update(box)
    mac_before = box.read("kivo.mac")
    assert mac_before == "%s;%s;none\n" % (MAC1, A1)

    def fill(name):
        box.sh("dd if=/dev/zero of=%s bs=4096 2>/dev/null; true" % os.path.join(box.bindir, name))
        assert box.sh("df --output=avail -B1 %s | tail -1" % box.bindir).stdout.strip() == "0"

    # The disk fills up; the daemon keeps running and every change still goes out.
    fill("fill1")
    box.set(ipv4="192.0.2.11")
    wait_accepted(box, lambda u: u == PREFIX + "myhost=192.0.2.11", what="host change, full")
    # The failed rewrite leaves the old kivo.cache whole.
    box.wait_iterations(box.iterations() + 1)
    assert box.read("kivo.cache") == "192.0.2.10;2001:db8::10"
    fill("fill2")
    readdress(box, A1, A1B)
    wait_accepted(box, lambda u: u == PREFIX + "(%s)=[%s]" % (MAC1, A1B),
                  what="device change, full")
    box.wait_iterations(box.iterations() + 2)
    assert box.read("kivo.cfg") == CFG
    assert box.read("kivo.mac") == mac_before
    assert p.poll() is None
    sent = box.count("update")
    box.wait_iterations(box.iterations() + 2)
    assert box.count("update") == sent, "an accepted change was sent again"

    # Space returns: the next iterations write what the service accepted.
    os.unlink(box.file("fill1"))
    os.unlink(box.file("fill2"))
    wait_for(lambda: box.exists("kivo.cache") and box.read("kivo.cache") ==
             "192.0.2.11;2001:db8::10", HANG, what="kivo.cache rewritten")
    wait_for(lambda: box.read("kivo.mac") == "%s;%s;none\n" % (MAC1, A1B), HANG,
             what="kivo.mac rewritten")
    assert box.read("kivo.cfg") == CFG
    assert not [f for f in os.listdir(box.view) if re.match(r"\.kivo\.(cfg|cache|mac)\.tmp-", f)]
    box.set(ipv6="2001:db8::12")
    wait_accepted(box, lambda u: u == PREFIX + "myhost=[2001:db8::12]", what="later change")
    assert p.poll() is None
    assert_validated(box)


# --- kill -9 at random moments -----------------------------------------------------------

def check_state_files(box):
    assert box.read("kivo.cfg") == CFG
    if box.exists("kivo.cache"):
        fields = box.read("kivo.cache").split(";")
        assert len(fields) == 2, fields
        assert fields[0] == "none" or is_addr(fields[0], socket.AF_INET), fields
        assert fields[1] == "none" or is_addr(fields[1], socket.AF_INET6), fields
    if box.exists("kivo.mac"):
        text = box.read("kivo.mac")
        assert text.endswith("\n") or text == " ", repr(text)
        for line in text.split("\n")[:-1]:
            mac, ipv6, ipv4 = line.split(";")
            assert MAC_TEXT.match(mac), line
            assert ipv6 == "none" or is_addr(ipv6, socket.AF_INET6), line
            assert ipv4 == "none" or is_addr(ipv4, socket.AF_INET), line


@pytest.fixture
def zerobox(tmp_path):
    kivosys.require_root()
    b = Sandbox(tmp_path, os.environ["KIVO_ZERO_BIN"])
    yield b
    b.close()


def test_kill9_at_random_moments_leaves_parsable_files(zerobox):
    box = zerobox
    rng = random.Random(20240613)
    add_device(box)
    # Every iteration sees new addresses, and the DNS reports a changed device list, so
    # kivo.cache and kivo.mac are rewritten (and kivo.mac removed first) all the time.
    box.set(ipv4=["192.0.2.%d" % i for i in range(1, 200)],
            ipv6=["2001:db8::%x" % i for i in range(1, 200)])
    box.write_hosts("127.0.0.1")
    box.write_cfg()
    kills = 0
    for round_ in range(200):
        before = box.iterations()
        p = box.start(["-r"])
        time.sleep(rng.uniform(0.0, 0.25))
        if round_ % 20 == 19:
            # Busy indeed: the runs get into their iterations (on a loaded machine a quarter
            # of a second may not be enough, so this one is killed only once it has).
            wait_for(lambda: box.iterations() > before, HANG, what="round %d's iteration" % round_)
        assert p.poll() is None, "kivo ended by itself in round %d:\n%s" % (
            round_, box.stdout_text()[-2000:])
        p.kill()
        p.wait(timeout=10)
        kills += 1
        check_state_files(box)
    assert kills == 200
    assert "Hostname:" not in box.stdout_text()
    # The next start resumes: no prompt, and iterations go on.
    p = box.start(["-r"])
    n = box.iterations()
    box.wait_iterations(n + 5)
    assert p.poll() is None
    assert "Hostname:" not in box.stdout_text()
    check_state_files(box)
    leftovers = [f for f in os.listdir(box.bindir) if re.match(r"\.kivo\.(cfg|cache|mac)\.tmp-", f)]
    print("temporary files left by 200 kills:", len(leftovers))


# --- the log ------------------------------------------------------------------------------

@pytest.fixture
def devbox(box):
    add_device(box)
    return box


def test_read_only_directory_keeps_updates_going(devbox):
    box = devbox
    p = start(box)
    first_update(box)
    box.sh("mount --bind {d} {d} && mount -o remount,bind,ro {d}".format(d=box.bindir))
    assert box.sh("touch %s/probe" % box.bindir, check=False).returncode != 0
    box.set(ipv4="192.0.2.11")
    wait_accepted(box, lambda u: u == PREFIX + "myhost=192.0.2.11", what="update, ro dir")
    readdress(box, A1, A1B)
    wait_accepted(box, lambda u: u == PREFIX + "(%s)=[%s]" % (MAC1, A1B), what="device, ro dir")
    box.set(ipv6="2001:db8::11")
    wait_accepted(box, lambda u: u == PREFIX + "myhost=[2001:db8::11]", what="second update")
    assert p.poll() is None


def test_deleted_log_keeps_updates_going(devbox):
    box = devbox
    p = start(box)
    first_update(box)
    os.unlink(box.file("kivo.log"))
    box.set(ipv4="192.0.2.11")
    wait_accepted(box, lambda u: u == PREFIX + "myhost=192.0.2.11", what="update after rm")
    box.set(ipv6="2001:db8::11")
    wait_accepted(box, lambda u: u == PREFIX + "myhost=[2001:db8::11]", what="second update")
    assert p.poll() is None


# --- the service misbehaving ----------------------------------------------------------------

def other_kind(endpoint):
    return "ipv4" if endpoint == "ipv6" else "ipv6"


FAULTS = [
    ("ipv4", {"big": True}), ("ipv6", {"big": True}), ("mac", {"big": True}),
    ("update", {"big": True}),
    ("ipv4", {"redirect_loop": True}), ("ipv6", {"redirect_loop": True}),
    ("mac", {"redirect_loop": True}), ("update", {"redirect_loop": True}),
    ("ipv4", {"garbage": True}), ("ipv6", {"garbage": True}),
    ("ipv4", {"body": "192.0.2.99 and more\n"}), ("ipv6", {"body": "[2001:db8::99]\n"}),
]


@pytest.mark.parametrize("endpoint,mode", FAULTS,
                         ids=["%s-%s" % (e, next(iter(m))) for e, m in FAULTS])
def test_faulty_endpoint(devbox, endpoint, mode):
    box = devbox
    p = start(box)
    first_update(box)
    box.fault(endpoint, mode)
    if endpoint == "mac":
        box.write_hosts("127.0.0.1")  # the list changed: it is fetched, from the faulty one
    box.set(ipv4="192.0.2.11", ipv6="2001:db8::11")
    # Failed iterations cost no more than their requests: they keep coming, one a second.
    kind = other_kind(endpoint)
    n = box.count(kind)
    wait_for(lambda: box.count(kind) >= n + 3, HANG, what="iterations under the fault")
    assert p.poll() is None
    assert_validated(box)
    for url in box.updates():
        assert "192.0.2.99" not in url and "2001:db8::99" not in url, url
    if endpoint == "ipv4":
        wait_accepted(box, lambda u: u == PREFIX + "myhost=[2001:db8::11]", what="ipv6 alone")
    elif endpoint == "ipv6":
        wait_accepted(box, lambda u: u == PREFIX + "myhost=192.0.2.11", what="ipv4 alone")
    if endpoint == "mac":
        assert not box.exists("kivo.mac") or box.read("kivo.mac") != " "
    box.fault(endpoint, None)
    box.write_hosts("1.1.1.1")
    wait_accepted(box, lambda u: "192.0.2.11" in u, what="ipv4 change after the fault")
    wait_accepted(box, lambda u: "[2001:db8::11]" in u, what="ipv6 change after the fault")
    wait_for(lambda: box.exists("kivo.cache") and
             box.read("kivo.cache") == "192.0.2.11;2001:db8::11", HANG, what="kivo.cache")
    assert p.poll() is None
    assert_validated(box)


def test_refused_endpoints(devbox):
    box = devbox
    p = start(box)
    first_update(box)
    # Nothing listens on 127.0.0.2: the IPv6 endpoint refuses, the rest answers.
    box.endpoint_addrs = {V6_HOST: ["127.0.0.2"]}
    box.write_hosts()
    box.set(ipv4="192.0.2.11", ipv6="2001:db8::11")
    wait_accepted(box, lambda u: u == PREFIX + "myhost=192.0.2.11", what="ipv4 alone")
    # Then every endpoint refuses.
    box.endpoint_addrs = {V6_HOST: ["127.0.0.2"], V4_HOST: ["127.0.0.2"]}
    box.write_hosts()

    def refused():
        return sum(1 for line in box.log().splitlines()
                   if " ERROR " in line and "Connection failed for http://" + V4_HOST in line)

    # An iteration under way may still reach the stand-in; once two have been refused at
    # the IPv4 endpoint, every later one sees the new addresses.
    n = refused()
    wait_for(lambda: refused() >= n + 2, HANG, what="refused iterations")
    quiet = len(box.requests())
    wait_for(lambda: refused() >= n + 5, HANG, what="more refused iterations")
    assert len(box.requests()) == quiet
    assert p.poll() is None
    box.endpoint_addrs = None
    box.write_hosts()
    wait_accepted(box, lambda u: u == PREFIX + "myhost=[2001:db8::11]", what="ipv6 afterwards")
    assert p.poll() is None
    assert_validated(box)


def test_hung_endpoint_costs_one_transfer_timeout(devbox):
    box = devbox
    p = start(box)
    first_update(box)
    box.config["faults"]["ipv6"] = {"hang": True}
    box.set(ipv4="192.0.2.11")

    def hung():
        return len([e for e in box.requests("ipv6") if e.get("status") == 0])

    wait_for(lambda: hung() >= 1, HANG, what="hung request")
    t1 = time.monotonic()
    # The IPv4 change goes out once the hung transfer has timed out.
    wait_accepted(box, lambda u: u == PREFIX + "myhost=192.0.2.11", timeout=70,
                  what="update behind the hang")
    wait_for(lambda: hung() >= 2, 40, step=0.05, what="second hung request")
    gap = time.monotonic() - t1
    # One iteration: the 30 s transfer time-out, the 1 s sleep, and little else.
    assert 29 <= gap <= 34, gap
    assert p.poll() is None
    assert_validated(box)


# --- the harness itself ---------------------------------------------------------------------

@pytest.mark.parametrize("failure", ["no binary", "stand-in fails"])
def test_sandbox_that_fails_to_start_leaves_no_process(tmp_path, monkeypatch, failure):
    kivosys.require_root()
    started = []
    real_popen = subprocess.Popen

    def recording_popen(*args, **kw):
        p = real_popen(*args, **kw)
        started.append(p)
        return p

    monkeypatch.setattr(kivosys.subprocess, "Popen", recording_popen)
    binary = os.environ["KIVO_BIN"]
    if failure == "no binary":
        binary = str(tmp_path / "no-such-kivo")
    else:
        monkeypatch.setattr(kivosys, "STANDIN", str(tmp_path / "no-such-standin.py"))
    with pytest.raises((OSError, AssertionError)):
        Sandbox(tmp_path / "box", binary)
    assert started, "the namespace holder was never started"
    # The holder (the sleeping process) and anything spawned into its namespace have ended.
    assert [p.args for p in started if p.poll() is None] == []
