"""The device step's DNS check against name servers that never answer: a stop ends kivo
within the bound all the same, and without a stop the check gives up at its own bound and the
iteration goes on."""
import os
import signal
import subprocess
import time

from kivosys import HOST_ID, PYTHON, V4_HOST, V6_HOST, ZONE, wait_for

# A bound on a hang, not a speed figure: sanitizer builds run slower.
STOP_BOUND = 2.0 if not os.environ.get("KIVO_SANITIZE") else 6.0
NAME = "%s.%s" % (HOST_ID, ZONE)

# Holds a UDP socket on port 53 of each address and never reads it: queries get no answer
# and no refusal either.
SILENT = """
import socket, sys, time
socks = []
for addr in sys.argv[1:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))
    socks.append(s)
print("ready", flush=True)
time.sleep(600)
"""


def silence_dns(box, servers):
    """Takes the change check's name out of the hosts file and names silent servers in a
    resolv.conf of the namespace's own."""
    with open(box.hosts, "w", encoding="utf-8") as f:
        f.write("127.0.0.1 localhost\n::1 localhost6\n")
        f.write("127.0.0.1 %s\n::1 %s\n127.0.0.1 %s\n::1 %s\n" % (V4_HOST, V4_HOST, V6_HOST,
                                                                  V6_HOST))
    holder = box.spawn([PYTHON, "-c", SILENT] + servers, stdout=subprocess.PIPE)
    assert holder.stdout.readline().strip() == b"ready"
    resolv = os.path.join(box.tmp, "resolv.conf")
    with open(resolv, "w", encoding="utf-8") as f:
        f.write("".join("nameserver %s\n" % s for s in servers))
    box.sh("mount -n --bind '%s' /etc/resolv.conf" % resolv)


def start(box):
    box.write_cfg()
    return box.start(["-r", "-l", "debug"])


def test_stop_during_a_lookup_at_a_silent_name_server(box):
    # glibc alone would wait 2 x 5 s for this one server.
    silence_dns(box, ["127.0.0.53"])
    p = start(box)
    wait_for(lambda: box.count("ipv6") >= 1, 15, what="address step")
    time.sleep(0.5)
    assert box.count("mac") == 0, "the check should still wait for its answer"
    t0 = time.monotonic()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=STOP_BOUND + 10) == 0
    took = time.monotonic() - t0
    print("stopped %.2f s after SIGTERM during the lookup" % took)
    assert took < STOP_BOUND, took
    log = box.log()
    assert "INFO Stopping: the DNS check of %s is abandoned\n" % NAME in log
    assert "Stopping on signal 15\n" in log
    assert box.count("mac") == 0 and box.count("update") == 0, "a step ran after the stop"


def test_check_gives_up_at_its_bound_and_the_iteration_goes_on(box):
    # Three silent servers: glibc alone would wait 3 x 2 x 5 s.
    silence_dns(box, ["127.0.0.53", "127.0.0.54", "127.0.0.55"])
    p = start(box)
    wait_for(lambda: box.count("ipv6") >= 1, 15, what="address step")
    t0 = time.monotonic()
    wait_for(lambda: box.count("mac") >= 1, 20, step=0.1, what="the device-list query")
    waited = time.monotonic() - t0
    print("the check gave up after %.1f s" % waited)
    assert 8.0 < waited < 14.0, waited
    line = "ERROR The DNS check of %s got no answer within 10 s: taken as unchanged\n" % NAME
    assert line in box.log()
    # The lookup left behind still waits for its servers: the next iteration does not start
    # another one beside it.
    wait_for(lambda: "ERROR The DNS check of %s is skipped" % NAME in box.log(), 15,
             what="the next iteration's check")
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=STOP_BOUND + 10) == 0
