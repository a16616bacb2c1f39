"""What kivo believes of the update service: only answers of the service's own host count, a
host identifier and device-list tokens must be what they claim to be, addresses must be public,
and the password never shows in any form."""
import json
import os
import re
import subprocess
import urllib.parse

import pytest

from kivosys import (DIGEST, HOST_ID, HOST_NAME, PYTHON, STANDIN, V4_BASE, V4_HOST, V6_HOST,
                     wait_for)

PREFIX = V4_BASE + "/h7:user@example.com?"
CFG = "%s;%s;%s" % (HOST_ID, DIGEST, HOST_NAME)
MAC1 = "02:00:00:00:00:01"
A1 = "2001:db8:1:0:aaaa:bbbb:cccc:11"
A1B = "2001:db8:1:0:aaaa:bbbb:cccc:21"
PORTAL_HOST = "portal.kivo.test"
PORTAL = "http://%s:80" % PORTAL_HOST
NOWHERE = "127.0.0.3"  # nothing listens there
FIRST_START_FAILED = "Terminating update. Error %d reported when checking configuration file\n"


class Portal:
    """Another host beside the service, as a captive portal or a maintenance page: its own
    name at 127.0.0.2:80, and the service's own name at port 8080."""

    def __init__(self, box):
        self.box = box
        self.state = os.path.join(box.tmp, "portal")
        os.makedirs(self.state)
        self.set()
        box.spawn([PYTHON, STANDIN, "--state", self.state, "--portal", "127.0.0.2:80",
                   "--portal", "127.0.0.1:8080"], stdout=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(os.path.join(self.state, "port")), 10, what="portal")
        self.name()

    def name(self):
        """Adds the portal's name to the hosts file (after each box.write_hosts)."""
        with open(self.box.hosts, "a", encoding="utf-8") as f:
            f.write("127.0.0.2 %s\n" % PORTAL_HOST)

    def set(self, **mode):
        """status=, body= or redirect=: how the portal answers every request."""
        tmp = os.path.join(self.state, "config.json.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"portal": mode}, f)
        os.rename(tmp, os.path.join(self.state, "config.json"))

    def count(self):
        path = os.path.join(self.state, "requests.jsonl")
        if not os.path.exists(path):
            return 0
        with open(path, encoding="utf-8") as f:
            return sum(1 for line in f if line.strip())


def start(box, args=("-r",)):
    box.write_cfg()
    return box.start(list(args) + ["-l", "info"])


def add_device(box, macs=(MAC1,)):
    """MAC1 at A1 in the neighbour table (no traffic needed); macs: the account's list."""
    box.sh("ip link add lan0 type veth peer name lan1 && ip link set lan0 up && "
           "ip link set lan1 up && ip addr add 2001:db8:1::1/64 dev lan0 nodad && "
           "ip -6 neigh add %s lladdr %s dev lan0 nud permanent"
           % (A1, MAC1))
    box.set_macs(macs)


def readdress(box, old, new):
    box.sh("ip -6 neigh del %s dev lan0 && ip -6 neigh add %s lladdr %s dev lan0 nud permanent"
           % (old, new, MAC1))


def accepted(box, url):
    return any(e["url"] == url and e.get("status") == 200 for e in box.requests("update"))


def log_has(box, line):
    return any(l.endswith(line) for l in box.log().splitlines())


# --- who answered ----------------------------------------------------------------------------

@pytest.mark.parametrize("status", [200, 404])
def test_update_redirected_to_another_host_is_not_recorded(box, status):
    portal = Portal(box)
    portal.set(status=status)
    add_device(box)
    p = start(box)
    first = PREFIX + "myhost=192.0.2.10;[2001:db8::10]&(%s)=[%s]" % (MAC1, A1)
    wait_for(lambda: accepted(box, first), 15, what="first update")
    wait_for(lambda: box.exists("kivo.cache") and box.exists("kivo.mac"), 5, what="files")

    box.fault("update", {"redirect": "http://%s/login?from=update" % PORTAL_HOST})
    box.set(ipv4="192.0.2.11")
    readdress(box, A1, A1B)
    change = PREFIX + "myhost=192.0.2.11&(%s)=[%s]" % (MAC1, A1B)
    # Nothing is recorded, so every iteration sends the same change again, each time ending
    # at the other host.
    wait_for(lambda: box.updates().count(change) >= 3, 20, what="the change re-sent")
    assert portal.count() >= 2
    assert p.poll() is None, "kivo ended on another host's %d" % status
    assert box.read("kivo.cfg") == CFG
    assert box.read("kivo.cache") == "192.0.2.10;2001:db8::10"
    assert box.read("kivo.mac") == "%s;%s;none\n" % (MAC1, A1)
    assert log_has(box, "ERROR %s was answered by another host: %s (HTTP %d)"
                   % (change, PORTAL, status))
    assert box.log().count("INFO Update Successfull") == 1
    assert "Invalid user or password" not in box.log()

    # The service answers again: the change goes out once more, is accepted and recorded.
    box.fault("update", None)
    wait_for(lambda: accepted(box, change), 15, what="the change accepted")
    wait_for(lambda: box.read("kivo.cache") == "192.0.2.11;2001:db8::10" and
             box.read("kivo.mac") == "%s;%s;none\n" % (MAC1, A1B), 5, what="the record")
    sent = box.count("update")
    box.wait_iterations(box.iterations() + 2)
    assert box.count("update") == sent, "an accepted change was sent again"
    assert p.poll() is None


PORTAL_PAGE = "<html><head><title>Welcome</title></head><body>Accept the terms</body></html>\n"


@pytest.mark.parametrize("answer,told,code", [
    ({"body": PORTAL_PAGE}, "The update service did not confirm the account", 22),
    ({"portal": 200}, "was answered by another host: %s (HTTP 200)" % PORTAL, 501),
    ({"portal": 401}, "was answered by another host: %s (HTTP 401)" % PORTAL, 501),
    ({"portal": 404}, "was answered by another host: %s (HTTP 404)" % PORTAL, 501),
], ids=["service-page", "portal-200", "portal-401", "portal-404"])
def test_captive_portal_at_first_start(box, answer, told, code):
    if "portal" in answer:
        portal = Portal(box)
        portal.set(status=answer["portal"], body=PORTAL_PAGE)
        box.fault("mac", {"redirect": "http://%s/login" % PORTAL_HOST})
    else:
        box.fault("mac", answer)
    r = box.run(["-r"], stdin="myhost\nsecret\n")
    assert r.returncode == 1
    assert told in r.stderr
    assert r.stderr.endswith(FIRST_START_FAILED % code)
    assert "rejected the host name or password" not in r.stderr
    assert not box.exists("kivo.cfg")
    assert DIGEST not in r.stdout + r.stderr
    # The service answering again: the account is confirmed.
    box.fault("mac", None)
    p = box.start(["-r"], stdin="myhost\nsecret\n")
    wait_for(lambda: box.exists("kivo.cfg"), 15, what="kivo.cfg")
    p.kill()
    p.wait()
    assert box.read("kivo.cfg") == CFG


# --- what the service sends --------------------------------------------------------------------

def test_device_list_tokens_that_are_no_macs_are_skipped(box):
    bad = [MAC1 + "\x01", "02:00:00:00:00:02#x", "02:00:00:00:00:03&(x)=1"]
    add_device(box, bad + [MAC1, "02:00:00:00:00:0A"])
    p = start(box, ("-r", "-a"))
    first = (PREFIX + "myhost=192.0.2.10;[2001:db8::10]&(%s)=[%s];192.0.2.10"
             "&(02:00:00:00:00:0A)=192.0.2.10" % (MAC1, A1))
    wait_for(lambda: accepted(box, first), 15, what="first update")
    for shown in ['"02:00:00:00:00:01\\x01"', '"02:00:00:00:00:02#x"',
                  '"02:00:00:00:00:03&(x)=1"']:
        assert log_has(box, "ERROR The device list holds a token that is no MAC address: "
                       + shown), shown
    wait_for(lambda: box.exists("kivo.mac"), 5, what="kivo.mac")
    assert box.read("kivo.mac") == "%s;%s;192.0.2.10\n02:00:00:00:00:0A;none;192.0.2.10\n" % (
        MAC1, A1)
    # The rest of the list keeps working: the next change goes out whole.
    box.set(ipv4="192.0.2.11")
    wait_for(lambda: accepted(box, PREFIX + "myhost=192.0.2.11&(%s)=192.0.2.11"
                              "&(02:00:00:00:00:0A)=192.0.2.11" % MAC1), 15, what="change")
    for url in box.updates():
        assert "#" not in url and "&(x)" not in url and "\x01" not in url, url
    assert p.poll() is None


NOT_PUBLIC_V4 = ["127.0.0.1", "0.0.0.0", "10.0.0.1", "255.255.255.255", "100.64.0.1",
                 "169.254.1.1", "172.16.0.1", "192.168.1.1", "224.0.0.1"]
NOT_PUBLIC_V6 = ["::", "::1", "fe80::1", "ff02::1", "::ffff:192.0.2.92", "fc00::1", "fd12::1"]


def test_addresses_that_are_not_public_are_not_detected(box):
    box.set(ipv4=NOT_PUBLIC_V4, ipv6=NOT_PUBLIC_V6)
    with open(box.file("kivo.cache"), "w", encoding="utf-8") as f:
        f.write("192.0.2.10;2001:db8::10")
    p = start(box)
    wait_for(lambda: box.count("ipv4") >= len(NOT_PUBLIC_V4) and
             box.count("ipv6") >= len(NOT_PUBLIC_V6), 30, what="every answer")
    for family, base, addrs in (("IPv4", "http://" + V4_HOST, NOT_PUBLIC_V4),
                                ("IPv6", "http://" + V6_HOST, NOT_PUBLIC_V6)):
        for a in addrs:
            assert log_has(box, 'ERROR %s answered no public %s address: "%s"'
                           % (base, family, a)), a
    assert box.updates() == []
    assert box.read("kivo.cache") == "192.0.2.10;2001:db8::10"
    assert "Host ipv4 address" not in box.log() and "Host ipv6 address" not in box.log()
    # The documentation networks are public enough for tests and the demo.
    box.set(ipv4="203.0.113.5", ipv6="2001:db8::5")
    wait_for(lambda: accepted(box, PREFIX + "myhost=203.0.113.5;[2001:db8::5]"), 15,
             what="documentation addresses")
    assert p.poll() is None


def test_http_error_from_the_ipv4_endpoint_is_logged(box):
    p = start(box)
    wait_for(lambda: box.count("update") >= 1, 15, what="first update")
    box.fault("ipv4", {"status": 500})
    n = box.count("ipv4")
    wait_for(lambda: log_has(box, "ERROR http://%s answered HTTP status 500" % V4_HOST), 10,
             what="the ERROR line")
    assert box.count("ipv4") > n
    assert "http://%s answered HTTP status 500\n" % V4_HOST in box.stdout_text()
    assert p.poll() is None


# --- secrets -------------------------------------------------------------------------------------

# 32 characters: stored and sent as it stands, percent-encoded in the device-list query.
PASSWORD32 = "Xk9!pQ2@z%Y&w=v#u/t+s,r:q?p*o'n~"


def secret_forms(secret):
    once = urllib.parse.quote(secret, safe="-._~")
    lower = re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), once)
    return {secret, once, lower, urllib.parse.quote(once, safe="-._~")}


def test_a_32_character_password_never_shows(box):
    assert len(PASSWORD32) == 32
    box.config["accounts"][0]["digest"] = PASSWORD32
    box.write_config()
    portal = Portal(box)
    answers = "myhost\n%s\n" % PASSWORD32
    shown = []

    def route(v4, dns="1.1.1.1"):
        box.endpoint_addrs = {V4_HOST: [v4], V6_HOST: [v4]} if v4 else None
        box.write_hosts(dns)
        portal.name()

    # The first start with the service unreachable: the download manager's report names the URL.
    route(NOWHERE)
    r = box.run(["-r"], stdin=answers)
    assert r.returncode == 1
    assert "Connection failed for %s/mac.kivo?host=myhost&password=********" % V4_BASE in r.stderr
    shown += [r.stdout, r.stderr]

    # Then reachable; the device list changes at every iteration, so it is asked every time.
    route(None, dns="127.0.0.1")
    p = box.start(["-r", "-l", "debug"], stdin=answers)
    wait_for(lambda: box.count("update") >= 1, 15, what="first update")
    assert box.read("kivo.cfg") == "%s;%s;%s" % (HOST_ID, PASSWORD32, HOST_NAME)
    once = urllib.parse.quote(PASSWORD32, safe="-._~")
    assert any("password=" + once in e["url"] for e in box.requests("mac")), "sent otherwise"
    url = "%s/mac.kivo?host=myhost&password=********" % V4_BASE
    for fault, line in [
            ({"status": 500}, url + " answered HTTP status 500"),
            ({"redirect": "http://%s/login" % PORTAL_HOST},
             url + " was answered by another host: %s (HTTP 200)" % PORTAL),
            # The service echoing the password back as device tokens.
            ({"body": "h7;%s;%s\n" % (PASSWORD32, once)},
             'The device list holds a token that is no MAC address: "********"'),
            ({"redirect": "http://%s/" % NOWHERE}, "Connection failed for " + url)]:
        box.fault("mac", fault)
        wait_for(lambda: log_has(box, line), 10, what=line)
    box.fault("mac", None)
    route(NOWHERE, dns="127.0.0.1")
    n = box.log().count("Connection failed for " + url)
    wait_for(lambda: box.log().count("Connection failed for " + url) > n, 10,
             what="the service unreachable")
    assert p.poll() is None
    p.kill()
    p.wait()
    shown += [box.log(), box.stdout_text()]
    with open(os.path.join(box.tmp, "kivo.stderr"), encoding="utf-8", errors="replace") as f:
        shown.append(f.read())
    for text in shown:
        for form in secret_forms(PASSWORD32):
            assert form not in text, form
