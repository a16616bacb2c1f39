#!/usr/bin/python3
"""Stand-in for the dynamic-DNS update service, for tests and the demo.

One place holds the service's protocol as the client sees it:
  GET <v4 base>/                       -> the public IPv4 address, one line
  GET <v6 base>/                       -> the public IPv6 address, one line
  GET <v4 base>/mac.kivo?host=H&password=D
                                       -> "<hostId>;<mac>;<mac>...\\n", 401 for a bad account
  GET <v4 base>/<hostId>:user@example.com?<host part><device parts>
                                       -> the update request, answered with update_status

It is controlled through <state>/config.json, re-read at every request:
  {"ipv4": "192.0.2.10", "ipv6": "2001:db8::10",  (or a list: answered in turn)
   "accounts": [{"host": "myhost", "digest": "<md5 hex>", "host_id": "h7",
                 "macs": ["02:00:00:00:00:01"]}],
   "update_status": 200,
   "faults": {"ipv4"|"ipv6"|"mac"|"update": {"status": 500} | {"redirect": "/path"} |
              {"redirect_loop": true} | {"hang": true} | {"big": true} | {"garbage": true} |
              {"body": "exact body"}}}
and it appends every request it receives to <state>/requests.jsonl, one JSON object a line:
  {"kind": "ipv4|ipv6|mac|update|test|other", "url": "http://<Host><path>", "status": N}
A hung request is recorded when it arrives, with status 0.

Generic routes for the download manager's tests: /status/<n>, /redirect?to=<path>, /loop,
/hang, /big (5,000 bytes), /empty, /lf, /body?b=<percent-encoded body>.

Another host (--portal host:port, repeatable): a captive portal, walled garden or maintenance
page that the service's requests get redirected to. Every request there is answered from the
config key "portal", whatever its path:
  {"portal": {"status": 200, "body": "<html>..."}}   (default: 200 and a portal's login page)
  {"portal": {"redirect": "http://..."}}             (302 onward, to the service for one)
and recorded with kind "portal".

https: --listen-tls host:port serves the same routes over TLS, with certificates that the
stand-in makes at start in --tls-dir (default <state>/tls) unless they are there already:
  ca.pem          the test CA that a client under test trusts
  other-ca.pem    a second CA, trusted by nobody unless a test says so
  <name>.pem      server certificate and key, for ipv4/ipv6.kivo.example, localhost,
                  127.0.0.1 and ::1: good (from the test CA), other_ca, self_signed,
                  wrong_host (for elsewhere.example only), expired (from the test CA)
Every connection is answered with the certificate that config.json names as
{"tls": {"cert": "<name>"}} (default good). A TLS listener takes its faults from
"tls_faults" when that key is present, else from "faults", so that a redirect between
http and https can be set on one side only. Requests over TLS are recorded with an
"https://" URL and "tls": "<TLS version>"; a handshake that fails is recorded as
{"kind": "tls-handshake", "cert": <name>, "error": <text>}. The port of the first TLS
listener is written to <state>/tls-port.
"""
import argparse
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE = "."
LOCK = threading.Lock()
TURNS = {}
BIG = ("x" * 99 + "\n") * 50  # 5,000 bytes, a line feed every 100
GARBAGE = "<html><body>\x01\x02 not an address \xff</body></html>\n"


def load_config():
    try:
        with open(os.path.join(STATE, "config.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def record(entry):
    line = json.dumps(entry, sort_keys=True) + "\n"
    with LOCK:
        with open(os.path.join(STATE, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(line)
            f.flush()


def classify(host, path):
    """Which of the service's requests a path is."""
    name = host.split(":")[0].strip("[]").lower()
    if path == "/":
        return "ipv6" if name.startswith("ipv6") else "ipv4"
    if path.startswith("/mac.kivo"):
        return "mac"
    if ":user@example.com?" in path:
        return "update"
    for prefix in ("/status/", "/redirect", "/loop", "/hang", "/big", "/empty", "/lf", "/body"):
        if path.startswith(prefix):
            return "test"
    return "other"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin/1"
    scheme = "http"

    def tls_info(self):
        return {}

    def faults(self, cfg):
        return cfg.get("faults", {})

    def log_message(self, fmt, *args):  # quiet: requests.jsonl is the record
        pass

    def reply(self, status, body=b"", headers=None):
        if isinstance(body, str):
            body = body.encode("latin-1")
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        return status

    def hang(self, entry):
        entry["status"] = 0
        record(entry)
        time.sleep(3600)

    def fault(self, f, entry):
        """Answers with a fault mode; returns the status, or None when f is empty."""
        if not f:
            return None
        if f.get("hang"):
            self.hang(entry)
            return 0
        if "redirect" in f:
            return self.reply(302, "", {"Location": f["redirect"]})
        if f.get("redirect_loop"):
            return self.reply(302, "", {"Location": self.path})
        if f.get("big"):
            return self.reply(200, BIG)
        if f.get("garbage"):
            return self.reply(200, GARBAGE)
        if "body" in f:
            return self.reply(int(f.get("status", 200)), f["body"])
        if "status" in f:
            return self.reply(int(f["status"]), "error\n")
        return None

    def do_GET(self):  # noqa: N802 (http.server's name)
        host = self.headers.get("Host", "")
        # Clients that escape the path's ":" and "@" (general-purpose ones do) reach the
        # same routes.
        head, sep, query = self.path.partition("?")
        path = urllib.parse.unquote(head) + sep + query
        kind = classify(host, path)
        entry = {"kind": kind, "url": self.scheme + "://" + host + path,
                 "peer": self.client_address[1]}
        entry.update(self.tls_info())
        cfg = load_config()
        status = None
        if kind == "test":
            status = self.test_route(path, entry)
        else:
            status = self.fault(self.faults(cfg).get(kind), entry)
            if status is None:
                status = self.service(kind, path, cfg)
        if status:
            entry["status"] = status
            record(entry)

    def test_route(self, path, entry):
        parsed = urllib.parse.urlsplit(path)
        if parsed.path.startswith("/status/"):
            return self.reply(int(parsed.path.split("/")[2]), "status\n")
        if parsed.path == "/redirect":
            to = urllib.parse.parse_qs(parsed.query).get("to", ["/body?b=redirected%0A"])[0]
            return self.reply(302, "", {"Location": to})
        if parsed.path == "/loop":
            return self.reply(302, "", {"Location": "/loop"})
        if parsed.path == "/hang":
            self.hang(entry)
            return 0
        if parsed.path == "/big":
            return self.reply(200, BIG)
        if parsed.path == "/empty":
            return self.reply(200, "")
        if parsed.path == "/lf":
            return self.reply(200, "\n")
        if parsed.path == "/body":
            b = urllib.parse.parse_qs(parsed.query, keep_blank_values=True).get("b", [""])[0]
            return self.reply(200, b.encode("latin-1", "replace"))
        return self.reply(404, "no such route\n")

    def service(self, kind, path, cfg):
        accounts = cfg.get("accounts", [])
        if kind in ("ipv4", "ipv6"):
            addr = cfg.get(kind)
            if addr is None:
                return self.reply(404, "no address\n")
            if isinstance(addr, list):
                # A list is answered in turn, one entry per request: an address that
                # changes at every iteration.
                with LOCK:
                    n = TURNS.get(kind, 0)
                    TURNS[kind] = n + 1
                addr = addr[n % len(addr)]
            return self.reply(200, addr + "\n")
        if kind == "mac":
            q = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query, keep_blank_values=True)
            host = q.get("host", [""])[0]
            digest = q.get("password", [""])[0]
            for a in accounts:
                if a.get("host") == host and a.get("digest") == digest:
                    return self.reply(200, ";".join([a["host_id"]] + a.get("macs", [])) + "\n")
            return self.reply(401, "bad account\n")
        if kind == "update":
            host_id = path[1:path.index(":user@example.com?")]
            if not any(a.get("host_id") == host_id for a in accounts):
                return self.reply(401, "bad host\n")
            status = int(cfg.get("update_status", 200))
            return self.reply(status, "good\n" if status == 200 else "error\n")
        return self.reply(404, "unknown\n")


PORTAL_PAGE = ("<html><head><title>Welcome</title></head>\n"
               "<body><form action=\"/login\">Accept the terms to go on</form></body></html>\n")


class PortalHandler(Handler):
    """Another host than the service's: it answers every request the same way."""

    def do_GET(self):  # noqa: N802 (http.server's name)
        host = self.headers.get("Host", "")
        entry = {"kind": "portal", "url": "http://" + host + self.path,
                 "peer": self.client_address[1]}
        mode = load_config().get("portal", {})
        if "redirect" in mode:
            status = self.reply(302, "", {"Location": mode["redirect"]})
        else:
            status = self.reply(int(mode.get("status", 200)), mode.get("body", PORTAL_PAGE))
        entry["status"] = status
        record(entry)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_server(address, handler=Handler):
    host, _, port = address.rpartition(":")
    host = host.strip("[]")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET

    class S(Server):
        address_family = family

        def handle_error(self, request, client_address):
            # A client that refuses our certificate is what the https tests are about;
            # its handshake is recorded, not a traceback.
            if not issubclass(sys.exc_info()[0] or Exception, OSError):
                Server.handle_error(self, request, client_address)

    return S((host, int(port)), handler)


# --- https ------------------------------------------------------------------------------

TLS_CERTS = ("good", "other_ca", "self_signed", "wrong_host", "expired")
TLS_NAMES = "DNS:ipv4.kivo.example,DNS:ipv6.kivo.example,DNS:localhost,IP:127.0.0.1,IP:::1"
TLS_CONTEXTS = {}


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_test_pki(directory):
    """Makes the test CAs and server certificates in directory, unless they are there.
    Everything is made fresh, so nothing expires between runs but "expired"."""
    if os.path.exists(os.path.join(directory, "ca.pem")):
        return
    work = directory + ".making"
    os.makedirs(work, exist_ok=True)

    def path(name):
        return os.path.join(work, name)

    def new_key(name):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", path(name + ".key"))

    def make_ca(name, subject):
        new_key(name)
        openssl("req", "-x509", "-new", "-key", path(name + ".key"), "-subj", subject,
                "-days", "2", "-out", path(name + ".pem"))

    def make_server_cert(name, ca, names, days):
        new_key(name)
        ext = path(name + ".ext")
        with open(ext, "w", encoding="utf-8") as f:
            f.write("basicConstraints=CA:FALSE\nsubjectAltName=%s\n" % names)
        openssl("req", "-new", "-key", path(name + ".key"), "-subj", "/CN=" + name,
                "-out", path(name + ".csr"))
        # days -1 puts the end of validity a day before the certificate was made.
        openssl("x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".pem"),
                "-CAkey", path(ca + ".key"), "-CAcreateserial", "-days", str(days),
                "-extfile", ext, "-out", path(name + ".crt"))

    make_ca("ca", "/CN=kivo test CA")
    make_ca("other-ca", "/CN=kivo other CA")
    make_server_cert("good", "ca", TLS_NAMES, 2)
    make_server_cert("other_ca", "other-ca", TLS_NAMES, 2)
    make_server_cert("wrong_host", "ca", "DNS:elsewhere.example", 2)
    make_server_cert("expired", "ca", TLS_NAMES, -1)
    new_key("self_signed")
    openssl("req", "-x509", "-new", "-key", path("self_signed.key"), "-subj", "/CN=self_signed",
            "-days", "2", "-addext", "subjectAltName=" + TLS_NAMES,
            "-out", path("self_signed.crt"))
    for name in TLS_CERTS:
        with open(path(name + ".pem"), "w", encoding="utf-8") as out:
            for part in (".crt", ".key"):
                with open(path(name + part), encoding="utf-8") as f:
                    out.write(f.read())
    os.rename(work, directory)


def load_tls_contexts(directory):
    for name in TLS_CERTS:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(directory, name + ".pem"))
        TLS_CONTEXTS[name] = ctx


class TlsHandler(Handler):
    scheme = "https"

    def setup(self):
        name = load_config().get("tls", {}).get("cert", "good")
        self.request.settimeout(10)  # a client that never finishes its handshake
        try:
            self.request = TLS_CONTEXTS[name].wrap_socket(self.request, server_side=True)
        except OSError as e:
            record({"kind": "tls-handshake", "cert": name, "error": str(e)})
            raise
        self.request.settimeout(None)
        super().setup()

    def tls_info(self):
        return {"tls": self.request.version()}

    def faults(self, cfg):
        return cfg.get("tls_faults", cfg.get("faults", {}))


def main():
    global STATE
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--state", required=True, help="directory of config.json and requests.jsonl")
    p.add_argument("--listen", action="append", default=[], help="host:port, repeatable")
    p.add_argument("--portal", action="append", default=[],
                   help="host:port of another host, repeatable")
    p.add_argument("--listen-tls", action="append", default=[],
                   help="host:port served over TLS, repeatable")
    p.add_argument("--tls-dir", help="certificates of the TLS listeners (default <state>/tls)")
    args = p.parse_args()
    if not args.listen and not args.listen_tls and not args.portal:
        p.error("nothing to listen on")
    STATE = args.state
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if args.listen_tls:
        tls_dir = args.tls_dir or os.path.join(STATE, "tls")
        make_test_pki(tls_dir)
        load_tls_contexts(tls_dir)
    servers = ([make_server(a) for a in args.listen] +
               [make_server(a, PortalHandler) for a in args.portal])
    tls_servers = [make_server(a, TlsHandler) for a in args.listen_tls]
    for s in servers + tls_servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    if tls_servers:
        tmp = os.path.join(STATE, "tls-port.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            f.write("%d\n" % tls_servers[0].server_address[1])
        os.rename(tmp, os.path.join(STATE, "tls-port"))
    servers += tls_servers
    tmp = os.path.join(STATE, "port.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("%d\n" % servers[0].server_address[1])
    os.rename(tmp, os.path.join(STATE, "port"))
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
