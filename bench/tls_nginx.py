#!/usr/bin/python3
"""kivo over https against Debian's nginx, in a private network namespace: nginx ends TLS with
the stand-in's test certificate and hands every request to the stand-in (plain HTTP on
loopback), in three set-ups: every handshake full (no session cache, every connection closed),
resumed (a shared session cache, every connection closed) and kept (session cache and a
keep-alive longer than the interval). Instructions per unchanged check (callgrind, whole runs
of lo and hi checks, the difference divided by hi - lo), and from nginx's log the connections,
the resumed handshakes and the key exchange's curve per check. Beside them kivo-fast over plain
http through the same nginx (on addresses of its own in the namespace), once closing every
connection and once keeping them.

    bench/tls_nginx.py <builddir>[:label] ... [--quick]

Each build directory needs kivo-https (https endpoints, CA file /tmp/kivonet/test-ca.pem) and
kivo-fast.
"""
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import footprint  # noqa: E402
from footprint import Client, callgrind_total, kivosys  # noqa: E402

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
# nginx's plain-http addresses: the stand-in holds port 80 on 127.0.0.1 and ::1.
PLAIN_V4 = "127.0.0.2"
PLAIN_V6 = "2001:db8:ffff::2"

CONF = """daemon off;
master_process off;
worker_processes 1;
error_log {dir}/error.log warn;
pid {dir}/nginx.pid;
events {{ worker_connections 64; }}
http {{
    log_format kivo '$connection $connection_requests $ssl_session_reused $ssl_curve $host';
    access_log {dir}/access.log kivo;
    client_body_temp_path {dir}/tmp; proxy_temp_path {dir}/tmp;
    fastcgi_temp_path {dir}/tmp; uwsgi_temp_path {dir}/tmp; scgi_temp_path {dir}/tmp;
    keepalive_timeout {keepalive};
    server {{
        {listen}
        {tls}
        location / {{
            proxy_pass http://127.0.0.1:80;
            proxy_set_header Host $host;
        }}
    }}
}}
"""


def tls_block(tlsdir, cache):
    cert = os.path.join(tlsdir, "good.pem")
    lines = ["ssl_certificate %s;" % cert, "ssl_certificate_key %s;" % cert,
             "ssl_session_tickets off;"]
    lines.append("ssl_session_cache shared:kivo:1m;" if cache else "ssl_session_cache off;")
    return "\n        ".join(lines)


def run(label, binary, base, setup, lo, hi, tlsdir):
    totals = []
    stats = None
    for n in (lo, hi):
        tmp = os.path.join(base, "%s-%s-%d" % (label, setup, n))
        c = Client("kivo", binary, tmp, label)
        try:
            ndir = os.path.join(tmp, "nginx")
            os.makedirs(os.path.join(ndir, "tmp"))
            if setup.startswith("plain"):
                c.box.sh("ip addr add %s/128 dev lo nodad" % PLAIN_V6)
                c.box.endpoint_addrs = {kivosys.V4_HOST: [PLAIN_V4], kivosys.V6_HOST: [PLAIN_V6]}
                c.box.write_hosts()
                listen = "listen %s:80; listen [%s]:80;" % (PLAIN_V4, PLAIN_V6)
                tls = ""
            else:
                listen = "listen 127.0.0.1:443 ssl; listen [::1]:443 ssl;"
                tls = tls_block(tlsdir, setup != "full")
                with open(os.path.join(tlsdir, "ca.pem")) as f:
                    ca = f.read()
                with open("/proc/%d/root/tmp/kivonet/test-ca.pem" % c.box.holder.pid,
                          "w") as f:
                    f.write(ca)
            keepalive = "300s" if setup.endswith("kept") else "0"
            with open(os.path.join(ndir, "nginx.conf"), "w") as f:
                f.write(CONF.format(dir=ndir, keepalive=keepalive, listen=listen, tls=tls))
            server = c.box.spawn([NGINX, "-p", ndir, "-c", os.path.join(ndir, "nginx.conf")])
            kivosys.wait_for(lambda: os.path.exists(os.path.join(ndir, "nginx.pid"))
                             or server.poll() is not None, 20, what="nginx")
            assert server.poll() is None, "nginx ended at start-up"
            totals.append(callgrind_total(c, n, os.path.join(tmp, "callgrind.out")))
            if n == hi:
                with open(os.path.join(ndir, "access.log")) as f:
                    lines = [l.split() for l in f if l.strip()]
                window = lines[-2 * (hi - lo):]  # two requests per unchanged check
                per = hi - lo
                stats = {"connections_per_check": len({l[0] for l in window}) / per,
                         "resumed_per_check": sum(1 for l in window
                                                  if l[1] == "1" and l[2] == "r") / per,
                         "curves": sorted({l[3] for l in window})}
        finally:
            c.close()
    return {"per_check": (totals[1] - totals[0]) / (hi - lo), "runs": totals, **(stats or {})}


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    quick = "--quick" in sys.argv
    lo, hi = 3, 8 if quick else 13
    base = tempfile.mkdtemp(prefix="kivo-nginx-")
    tlsdir = os.path.join(base, "tls")
    sys.path.insert(0, os.path.join(footprint.ROOT, "tests", "standin"))
    import standin  # noqa: E402
    standin.make_test_pki(tlsdir)
    results = {}
    for arg in args:
        builddir, _, label = arg.partition(":")
        label = label or os.path.basename(os.path.abspath(builddir))
        for setup in ("plain-closed", "plain-kept", "full", "resumed", "kept"):
            program = "kivo-fast" if setup.startswith("plain") else "kivo-https"
            binary = os.path.join(os.path.abspath(builddir), program)
            results["%s %s" % (label, setup)] = run(label, binary, base, setup, lo, hi, tlsdir)
            print(json.dumps({"%s %s" % (label, setup): results["%s %s" % (label, setup)]}),
                  flush=True)
    shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
