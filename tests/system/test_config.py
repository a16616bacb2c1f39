"""The first start's prompts, kivo.cfg, and what start-up does with a bad or missing account."""
import hashlib
import os
import stat

import pytest

from kivosys import DIGEST, HOST_ID, HOST_NAME, V4_BASE, wait_for

MAC_QUERY = V4_BASE + "/mac.kivo?host=%s&password=%s"


def first_start(box, answers):
    p = box.start(["-r"], stdin=answers)
    return p


def test_first_start_writes_cfg_and_later_starts_read_it(box):
    p = first_start(box, "\n\n  myhost\nsecret\n")
    wait_for(lambda: box.count("update") >= 1, 15, what="first update")
    p.kill()
    p.wait()
    assert box.read("kivo.cfg") == "%s;%s;%s" % (HOST_ID, DIGEST, HOST_NAME)
    assert stat.S_IMODE(os.stat(box.file("kivo.cfg")).st_mode) == 0o600
    assert box.requests("mac")[0]["url"] == MAC_QUERY % (HOST_NAME, DIGEST)
    assert box.stdout_text().startswith("Hostname: Password: \n")
    # The next start reads the file back without asking.
    box.sh("rm -f /tmp/kivonet/kivo.pid")
    r = box.run(["-b"])
    assert r.stdout.startswith("HostName=myhost\n\n")
    assert "Hostname:" not in r.stdout


@pytest.mark.parametrize("password,stored", [
    ("a" * 32, "a" * 32),                                     # taken as a digest already
    ("b" * 31, hashlib.md5(b"b" * 31).hexdigest()),
    ("c" * 33, hashlib.md5(b"c" * 33).hexdigest()),
])
def test_password_of_32_characters_is_stored_as_it_stands(box, password, stored):
    box.config["accounts"][0]["digest"] = stored
    box.write_config()
    p = first_start(box, "myhost\n%s\n" % password)
    wait_for(lambda: box.exists("kivo.cfg"), 15, what="kivo.cfg")
    p.kill()
    p.wait()
    assert box.read("kivo.cfg") == "%s;%s;%s" % (HOST_ID, stored, HOST_NAME)


@pytest.mark.parametrize("answers,message", [
    ("bad/name\nsecret\n", "Invalid host name"),
    ("x" * 254 + "\nsecret\n", "Invalid host name"),
    ("x" * 1024 + "\nsecret\n", "longer than 1023"),
    ("myhost\n" + "a;" * 16 + "\n", "must not contain ';'"),
    ("myhost\n", "No password given"),
    ("", "No host name given"),
])
def test_refused_answers(box, answers, message):
    r = box.run(["-r"], stdin=answers)
    assert r.returncode == 1
    assert message in r.stderr
    assert r.stderr.endswith(
        "Terminating update. Error 22 reported when checking configuration file\n")
    assert not box.exists("kivo.cfg")
    assert box.count("mac") == 0


@pytest.mark.parametrize("fault,code", [
    ({"status": 500}, 501),
    ({"status": 401}, 508),
    ({"redirect": "http://127.0.0.1:9/"}, 502),
])
def test_account_check_failures_write_no_cfg(box, fault, code):
    box.fault("mac", fault)
    r = box.run(["-r"], stdin="myhost\nsecret\n")
    assert r.returncode == 1
    assert r.stderr.endswith(
        "Terminating update. Error %d reported when checking configuration file\n" % code)
    assert not box.exists("kivo.cfg")
    assert DIGEST not in r.stderr + r.stdout


def test_unreachable_service_at_first_start(box):
    box.standin.kill()
    box.standin.wait()
    r = box.run(["-r"], stdin="myhost\nsecret\n")
    assert r.returncode == 1
    assert ("Download manager: Connection failed for " + MAC_QUERY % (HOST_NAME, "********")
            in r.stderr)
    assert "could not be reached (error 502)" in r.stderr
    assert DIGEST not in r.stderr + r.stdout
    assert not box.exists("kivo.cfg")


def test_account_without_identifier_is_not_confirmed(box):
    box.fault("mac", {"body": "\n"})
    r = box.run(["-r"], stdin="myhost\nsecret\n")
    assert r.returncode == 1
    assert "did not confirm the account" in r.stderr
    assert not box.exists("kivo.cfg")


@pytest.mark.parametrize("content,kept", [
    ("h7;" + DIGEST, False),                        # two fields: removed
    ("h7;%s;bad/host" % DIGEST, False),
    ("h7;;%s;;myhost\n" % DIGEST, True),            # doubled ";" and an editor's line end
])
def test_cfg_read_back(box, content, kept):
    box.write_cfg(content)
    if kept:
        p = box.start(["-r"])
        wait_for(lambda: box.count("update") >= 1, 15, what="update")
        p.kill()
        p.wait()
        assert box.updates()[0].startswith(V4_BASE + "/h7:user@example.com?myhost=")
        return
    r = box.run(["-r"])
    assert r.returncode == 1
    assert r.stderr.endswith(
        "Terminating update. Error 22 reported when checking configuration file\n")
    assert not box.exists("kivo.cfg")


def test_interrupted_writes_leave_no_temporaries_after_a_start(box):
    box.write_cfg()
    stale = [".kivo.cfg.tmp-Ab12Cd", ".kivo.mac.tmp-zz99zz", ".kivo.cache.tmp-q1w2e3"]
    # The owner's own files, however close their names come.
    kept = ["kivo.cfg.bak", "notes.Ab12Cd", "kivo.cfg.backup", "kivo.cfg.orig", "kivo.cfg.Ab12Cd",
            "kivo.cache.q1w2e3", ".kivo.cfg.tmp-Ab12C", ".kivo.cfg.tmp-Ab12Cde",
            ".kivo.cfg.tmp-Ab.2Cd", "kivo.cfg.tmp-Ab12Cd", ".kivo.log.tmp-Ab12Cd"]
    for name in stale + kept:
        with open(box.file(name), "w") as f:
            f.write("x")
    p = box.start(["-r"])
    wait_for(lambda: box.count("update") >= 1, 15, what="update")
    p.kill()
    p.wait()
    assert [n for n in stale if box.exists(n)] == []
    assert all(box.exists(n) for n in kept)
