"""kivo against an https service: certificates verified, redirects never down to http.

The stand-in's TLS listeners (port 443 beside its plain port 80) make a test CA and server
certificates at start. kivo-https is built with https endpoints and its CA bundle at
/tmp/kivonet/test-ca.pem, which each test fills inside its private mount namespace; the
plain kivo-fast twin trusts the system's bundle, which a test replaces the same way.
"""
import os
import shutil
import subprocess

import pytest

import kivosys
from kivosys import DIGEST, HOST_ID, HOST_NAME, PYTHON, STANDIN, Lan, wait_for

V4 = "https://ipv4.kivo.example"
PREFIX = V4 + "/h7:user@example.com?"
TEST_CA = "/tmp/kivonet/test-ca.pem"
MAC1 = "02:00:00:00:00:01"
A1 = "2001:db8:1:0:aaaa:bbbb:cccc:11"
A1_NEW = "2001:db8:1:0:aaaa:bbbb:cccc:21"

# Why libcurl refuses each certificate, in OpenSSL's words (the system's libcurl).
REFUSALS = {
    "other_ca": "unable to get local issuer certificate",
    "self_signed": "self-signed certificate",
    "wrong_host": "no alternative certificate subject name matches target host name",
    "expired": "certificate has expired",
}


def start_tls_standin(box):
    """A second stand-in on the same state: the service's https side on port 443."""
    box.spawn([PYTHON, STANDIN, "--state", box.state,
               "--listen-tls", "127.0.0.1:443", "--listen-tls", "[::1]:443"],
              stdout=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists(os.path.join(box.state, "tls-port")), 30,
             what="TLS stand-in")
    return os.path.join(box.state, "tls")


def trust_as_system(box, ca):
    """Puts ca in place of the system's CA bundle and directory, in the namespace only."""
    box.sh("mount -n -t tmpfs -o size=1m kivocerts /etc/ssl/certs && "
           "cp '%s' /etc/ssl/certs/ca-certificates.crt && openssl rehash /etc/ssl/certs" % ca)


def make_box(tmp_path, variable):
    kivosys.require_root()
    if not os.environ.get(variable):
        pytest.fail("%s is not set (run through ctest)" % variable)
    return kivosys.Sandbox(tmp_path, os.environ[variable])


@pytest.fixture
def tlsbox(tmp_path):
    """kivo-https with the test CA as its own bundle, while the system's bundle holds only
    the other CA: a certificate passes only through the bundle named at build time."""
    box = make_box(tmp_path, "KIVO_HTTPS_BIN")
    try:
        tls = start_tls_standin(box)
        shutil.copy(os.path.join(tls, "ca.pem"),
                    "/proc/%d/root%s" % (box.holder.pid, TEST_CA))
        trust_as_system(box, os.path.join(tls, "other-ca.pem"))
        yield box
    finally:
        box.close()


@pytest.fixture
def plainbox(tmp_path):
    """The default http build, with the test CA as the system's bundle."""
    box = make_box(tmp_path, "KIVO_FAST_BIN")
    try:
        tls = start_tls_standin(box)
        trust_as_system(box, os.path.join(tls, "ca.pem"))
        yield box
    finally:
        box.close()


def use_cert(box, name):
    box.set(tls={"cert": name})


def next_update(box, n, timeout=15):
    urls = wait_for(lambda: box.updates() if box.count("update") >= n else None, timeout,
                    what="update %d" % n)
    return urls[n - 1]


def over_tls(entries):
    return [e for e in entries if e["url"].startswith("https://") and
            e.get("tls", "").startswith("TLSv1.")]


def test_first_start_and_changes_go_over_tls(tlsbox):
    box = tlsbox
    lan = Lan(box)
    lan.add("dev1", MAC1, A1, 1)
    box.set_macs([MAC1])
    lan.reach()
    p = box.start(["-r", "-l", "info"], stdin="%s\n%s\n" % (HOST_NAME, "secret"))
    assert next_update(box, 1) == PREFIX + "myhost=192.0.2.10;[2001:db8::10]&(%s)=[%s]" % (
        MAC1, A1)
    assert box.read("kivo.cfg") == "%s;%s;%s" % (HOST_ID, DIGEST, HOST_NAME)
    box.set(ipv4="192.0.2.11")
    assert next_update(box, 2) == PREFIX + "myhost=192.0.2.11"
    lan.readdress("dev1", A1_NEW)
    assert next_update(box, 3) == PREFIX + "(%s)=[%s]" % (MAC1, A1_NEW)
    assert p.poll() is None
    served = [e for e in box.requests() if e["kind"] in ("ipv4", "ipv6", "mac", "update")]
    assert {e["kind"] for e in served} == {"ipv4", "ipv6", "mac", "update"}
    assert over_tls(served) == served, "a request went over plain http"
    assert [e["url"] for e in served if e["kind"] == "mac"][0] == (
        V4 + "/mac.kivo?host=%s&password=%s" % (HOST_NAME, DIGEST))
    assert box.read("kivo.cache") == "192.0.2.11;2001:db8::10"
    assert " ERROR " not in box.log()


@pytest.mark.parametrize("cert", sorted(REFUSALS))
def test_refused_certificate_publishes_nothing(tlsbox, cert):
    box = tlsbox
    use_cert(box, cert)
    reason = REFUSALS[cert]

    # First start: the account cannot be confirmed, and nothing is stored.
    r = box.run(["-r"], stdin="%s\nsecret\n" % HOST_NAME)
    assert r.returncode == 1
    assert "Download manager: TLS failed for %s/mac.kivo?host=%s&password=" % (
        V4, HOST_NAME) in r.stderr
    assert reason in r.stderr
    assert DIGEST not in r.stderr + r.stdout
    assert r.stderr.endswith("The update service could not be reached (error 501)\n"
                             "Terminating update. Error 501 reported when checking "
                             "configuration file\n")
    assert not box.exists("kivo.cfg")

    # Running: every iteration is refused and logged; nothing is published or recorded.
    box.write_cfg()
    p = box.start(["-r", "-l", "info"])
    line = " ERROR Download manager: TLS failed for %s: " % V4
    wait_for(lambda: box.log().count(line) >= 2, 15, what="two refused iterations")
    log = box.log()
    assert reason in log
    assert "Download manager: TLS failed for https://ipv6.kivo.example: " in log
    assert box.count("update") == 0
    assert box.requests("mac") == []
    assert not box.exists("kivo.cache")
    assert p.poll() is None

    # Once the service shows a certificate that verifies, the change goes out.
    # (The switch may land between the two address fetches of one iteration, so the
    # addresses may go out in one update or in two.)
    use_cert(box, "good")
    wait_for(lambda: box.exists("kivo.cache") and
             box.read("kivo.cache") == "192.0.2.10;2001:db8::10", 15, what="published")
    updates = box.requests("update")
    assert updates and over_tls(updates) == updates
    assert {e["status"] for e in updates} == {200}
    assert "myhost=192.0.2.10" in " ".join(e["url"] for e in updates)


def test_https_endpoint_redirecting_to_http_is_refused(tlsbox):
    box = tlsbox
    box.write_cfg()
    p = box.start(["-r", "-l", "info"])
    next_update(box, 1)
    box.set(tls_faults={"update": {"redirect": "http://ipv4.kivo.example/"}})
    box.set(ipv4="192.0.2.20")
    url = PREFIX + "myhost=192.0.2.20"
    wait_for(lambda: box.count("update") >= 3, 15, what="refused update sent twice")
    assert box.updates()[1:3] == [url, url]            # sent again at the next iteration
    assert [e for e in box.requests() if e["url"].startswith("http://")] == []
    wait_for(lambda: " ERROR Download library returned error: Unsupported protocol for %s\n"
             % url in box.log() and " INFO Update not successfull\n" in box.log(), 5,
             what="the refusal in the log")
    assert box.read("kivo.cache") == "192.0.2.10;2001:db8::10"   # not recorded as published
    box.set(tls_faults={})
    wait_for(lambda: box.read("kivo.cache") == "192.0.2.20;2001:db8::10", 15,
             what="published after the fault")
    assert box.requests("update")[-1]["status"] == 200
    assert p.poll() is None


def test_http_endpoint_redirecting_to_https_is_followed(plainbox):
    box = plainbox
    target = PREFIX + "myhost=192.0.2.10;[2001:db8::10]"
    box.set(faults={"update": {"redirect": target}}, tls_faults={})
    box.write_cfg()
    p = box.start(["-r", "-l", "info"])
    # The stand-in records a request once it has answered it.
    updates = wait_for(lambda: box.requests("update")
                       if len(box.requests("update")) >= 2 else None, 15, what="two updates")
    wait_for(lambda: box.exists("kivo.cache"), 5, what="published update")
    assert [(e["url"], e["status"]) for e in updates[:2]] == [
        ("http://ipv4.kivo.example/h7:user@example.com?myhost=192.0.2.10;[2001:db8::10]", 302),
        (target, 200)]
    assert over_tls(updates[1:2]) == updates[1:2]
    wait_for(lambda: " INFO Update Successfull\n" in box.log(), 5, what="success in the log")
    assert " ERROR " not in box.log()
    assert p.poll() is None


def test_missing_bundle_refuses_every_certificate(tmp_path):
    """Firmware whose bundle is not where the build said trusts nothing, and says so."""
    box = make_box(tmp_path, "KIVO_HTTPS_BIN")
    try:
        start_tls_standin(box)
        r = box.run(["-r"], stdin="%s\nsecret\n" % HOST_NAME)
        assert r.returncode == 1
        assert "Download manager: TLS failed for %s/mac.kivo?host=%s&password=" % (
            V4, HOST_NAME) in r.stderr
        assert "error setting certificate file: %s\n" % TEST_CA in r.stderr
        assert "The update service could not be reached (error 501)\n" in r.stderr
        assert not box.exists("kivo.cfg")
        assert box.requests("mac") == []
    finally:
        box.close()


SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("option,value,refusal", [
    ("KIVO_IPV4_URL", "https://ipv4.example.net:8443", None),
    ("KIVO_IPV6_URL", "https://[2001:db8::1]", None),
    ("KIVO_IPV4_URL", "https://ipv4.example.net/", "KIVO_IPV4_URL must be http://host"),
    ("KIVO_IPV6_URL", "ftp://ipv6.example.net", "KIVO_IPV6_URL must be http://host"),
    ("KIVO_IPV4_URL", 'http://a"b', "KIVO_IPV4_URL must be http://host"),
    ("KIVO_CA_FILE", "/etc/kivo/ca.pem", None),
    ("KIVO_CA_FILE", "ca.pem", "KIVO_CA_FILE must be an absolute path"),
])
def test_endpoints_and_bundle_are_checked_when_configuring(tmp_path, option, value, refusal):
    """A packager's mistake stops the build instead of making a kivo that fails at run time."""
    r = subprocess.run(["cmake", "-S", SOURCE, "-B", str(tmp_path / "b"), "-DKIVO_TESTS=OFF",
                        "-D%s=%s" % (option, value)], capture_output=True, text=True,
                       timeout=120)
    if refusal is None:
        assert r.returncode == 0, r.stderr
    else:
        assert r.returncode != 0
        assert refusal in " ".join(r.stderr.split())
