"""A long run: hundreds of back-to-back iterations while the public addresses and the devices'
addresses change and the service refuses updates for stretches. Replaying what the service
received shows that every change reached it once and nothing else did."""
import os
import re

import pytest

import kivosys
from kivosys import HOST_NAME, V4_BASE, Lan

PREFIX = V4_BASE + "/h7:user@example.com?"
MAC1 = "02:00:00:00:00:01"
MAC2 = "02:00:00:00:00:02"
# Addresses of one device share their first 19 characters (one /64, as in test_cycle).
P1 = "2001:db8:1:0:aaaa:bbbb:cccc:"
P2 = "2001:db8:2:0:aaaa:bbbb:cccc:"
ITERATIONS = 300
HOLD = 4          # successful iterations a state is held before it must be published
MIN_CYCLES = 20   # changes after the scripted ones, however fast the iterations run
MAX_CYCLES = 80   # bounds the run however slow they run

HOST_RE = re.compile(re.escape(HOST_NAME) + r"=(?:(?P<v4>[0-9.]+)(?:;\[(?P<v4v6>[0-9a-f:]+)\])?"
                     r"|\[(?P<v6>[0-9a-f:]+)\])")
DEVICE_RE = re.compile(r"(?P<sep>&?\()(?P<mac>[0-9a-f:]{17})\)="
                       r"(?:\[(?P<v6>[0-9a-f:]+)\](?:;(?P<v6v4>[0-9.]+))?|(?P<v4>[0-9.]+))")


def parse_update(url):
    """The (name, family) -> value pairs that one update URL carries; fails on any other form."""
    assert url.startswith(PREFIX), url
    rest = url[len(PREFIX):]
    items = {}
    m = HOST_RE.match(rest)
    host = m is not None
    if host:
        v4 = m.group("v4")
        v6 = m.group("v4v6") or m.group("v6")
        if v4:
            items[("host", "v4")] = v4
        if v6:
            items[("host", "v6")] = v6
        rest = rest[m.end():]
    first = True
    while rest:
        m = DEVICE_RE.match(rest)
        assert m is not None, "not an update URL: " + url
        assert m.group("sep") == ("&(" if host or not first else "("), url
        mac = m.group("mac")
        assert (mac, "v6") not in items and (mac, "v4") not in items, "device twice: " + url
        if m.group("v6"):
            items[(mac, "v6")] = m.group("v6")
        v4 = m.group("v6v4") or m.group("v4")
        if v4:
            items[(mac, "v4")] = v4
        rest = rest[m.end():]
        first = False
    assert items, "empty update: " + url
    return items


class Replay:
    """What the service accepted, rebuilt from its request log, with the rules checked on
    the way: every update names only values that differ from what is published, and no
    accepted value is ever published twice for one name."""

    def __init__(self):
        self.published = {}
        self.ever = {}
        self.accepted = 0
        self.refused = 0

    def run(self, updates):
        for u in updates:
            items = parse_update(u["url"])
            for key, value in items.items():
                assert self.published.get(key) != value, (
                    "%s=%s sent although already published: %s" % (key, value, u["url"]))
            if u["status"] != 200:
                self.refused += 1
                continue
            self.accepted += 1
            for key, value in items.items():
                assert value not in self.ever.setdefault(key, set()), (
                    "%s=%s published a second time: %s" % (key, value, u["url"]))
                self.ever[key].add(value)
                self.published[key] = value
        return self


class Run:
    """The test's side: the state it set up, and the checks that it was published."""

    def __init__(self, box, lan):
        self.box = box
        self.lan = lan
        self.n = 0
        self.state = {
            ("host", "v4"): box.config["ipv4"],
            ("host", "v6"): box.config["ipv6"],
            (MAC1, "v6"): lan.devices["dev1"]["addr"],
            (MAC2, "v6"): lan.devices["dev2"]["addr"],
        }
        self.checks = 0

    def fresh(self):
        self.n += 1
        return self.n

    def set_host(self, v4=False, v6=False, **kw):
        if v4:
            kw["ipv4"] = "192.0.2.%d" % (10 + self.fresh())
            self.state[("host", "v4")] = kw["ipv4"]
        if v6:
            kw["ipv6"] = "2001:db8::%x" % (0x100 + self.fresh())
            self.state[("host", "v6")] = kw["ipv6"]
        self.box.set(**kw)

    def move_device(self, name):
        mac, prefix = (MAC1, P1) if name == "dev1" else (MAC2, P2)
        addr = prefix + "%x" % (0x100 + self.fresh())
        self.lan.readdress(name, addr)
        self.state[(mac, "v6")] = addr

    def refuse(self, on):
        self.box.set(update_status=500 if on else 200)

    def wait(self, n=HOLD):
        self.box.wait_iterations(self.box.iterations() + n, timeout=30)

    def check(self, what):
        """The state held over the last HOLD successful iterations has been published."""
        self.wait()
        replay = Replay().run(self.box.requests("update"))
        assert replay.published == self.state, "after %s" % what
        self.checks += 1
        return replay


@pytest.fixture
def zerobox(tmp_path):
    kivosys.require_root()
    b = kivosys.Sandbox(tmp_path, os.environ["KIVO_ZERO_BIN"])
    yield b
    b.close()


def test_every_change_reaches_the_service_once(zerobox):
    box = zerobox
    lan = Lan(box)
    lan.add("dev1", MAC1, P1 + "11", 1)
    lan.add("dev2", MAC2, P2 + "12", 2)
    box.set_macs([MAC1, MAC2])
    lan.reach()
    box.write_cfg()
    p = box.start(["-r"])
    run = Run(box, lan)
    run.check("start")

    # Each kind of change alone, then together, then while the service refuses updates.
    run.set_host(v4=True)
    run.check("IPv4")
    run.set_host(v6=True)
    run.check("IPv6")
    run.move_device("dev1")
    run.check("one device")
    run.set_host(v4=True, v6=True)
    run.move_device("dev2")
    run.check("host and device together")

    run.refuse(True)
    run.set_host(v4=True)
    run.move_device("dev1")
    run.wait()
    # Superseded while refused: only the newest values may ever be published.
    run.set_host(v4=True, v6=True)
    run.move_device("dev1")
    run.wait()
    run.refuse(False)
    run.check("refused stretch")

    cycle = 0
    while (box.iterations() < ITERATIONS or cycle < MIN_CYCLES) and cycle < MAX_CYCLES:
        kind = cycle % 5
        if kind == 0:
            run.set_host(v4=True)
        elif kind == 1:
            run.move_device("dev2" if cycle % 2 else "dev1")
        elif kind == 2:
            run.set_host(v6=True, update_status=500)
            run.wait(2)
            run.refuse(False)
        elif kind == 3:
            run.refuse(True)
            run.set_host(v4=True)
            run.move_device("dev1")
            run.wait(2)
            run.set_host(v6=True)
            run.refuse(False)
        else:
            run.set_host(v4=True, v6=True)
        run.check("cycle %d" % cycle)
        cycle += 1

    assert box.iterations() >= ITERATIONS
    assert p.poll() is None, "kivo ended"
    replay = run.check("the end")
    p.kill()
    p.wait()

    # Refused updates were sent again; accepted ones at most once per change.
    assert replay.refused >= 3
    assert replay.accepted <= run.n + 1
    # The DNS answer never said "changed": the device list was asked for once.
    assert box.count("mac") == 1
    assert box.read("kivo.cache") == "%s;%s" % (run.state[("host", "v4")],
                                                run.state[("host", "v6")])
    assert box.read("kivo.mac") == "%s;%s;none\n%s;%s;none\n" % (
        MAC1, run.state[(MAC1, "v6")], MAC2, run.state[(MAC2, "v6")])
    assert " ERROR " not in box.log()
    # Sanitizer builds report on standard error without ending the process.
    with open(os.path.join(box.tmp, "kivo.stderr"), encoding="utf-8", errors="replace") as f:
        assert "Sanitizer" not in f.read()
