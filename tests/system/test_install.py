"""Installation: the tree that cmake --install makes under a prefix and DESTDIR, the service
files and the man page in it, the installed program at work through its link and the init
script, the network hooks, make uninstall, and the Debian package: its build, lintian, its
maintainer scripts in a private root, and its unit's sandboxing."""
import gzip
import os
import re
import shutil
import subprocess
import time

import pytest

import kivosys

BUILD = os.path.dirname(os.environ.get("KIVO_BIN", ""))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The build that install and deb ship (make dist), beside the test build.
DIST = BUILD + "-dist"
# The one place that names the version.
with open(os.path.join(SOURCE, "CMakeLists.txt")) as _f:
    VERSION = re.search(r"^project\(kivo VERSION (\S+) ", _f.read(), re.M).group(1)
KIVO_FILES = ("kivo.cfg", "kivo.cache", "kivo.mac", "kivo.log")


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = str(destdir)
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr


def tree(root):
    """Every file and link below root, as paths relative to it ('->' and target for links)."""
    entries = []
    for dirpath, _, files in os.walk(root):
        for name in files:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            entries.append(rel + " -> " + os.readlink(path) if os.path.islink(path) else rel)
    return sorted(entries)


def ended(pid):
    """The process has ended (a zombie that its reaper has not collected yet counts)."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    """An installation for /usr, staged in a DESTDIR."""
    dest = tmp_path_factory.mktemp("destdir")
    install("/usr", dest)
    return dest


@pytest.mark.parametrize("prefix,etc,unitdir", [("/usr", "etc", "lib/systemd/system"),
                                                 ("/opt/kivo", "opt/kivo/etc",
                                                  "opt/kivo/lib/systemd/system")])
def test_tree_under_prefix_and_destdir(tmp_path, prefix, etc, unitdir):
    install(prefix, tmp_path)
    p = prefix.lstrip("/")
    assert tree(tmp_path) == sorted([
        etc + "/init.d/kivo",
        etc + "/default/kivo",
        etc + "/ppp/ip-up.d/kivo",
        etc + "/dhcp/dhclient-exit-hooks.d/kivo",
        p + "/lib/kivo/kivo",
        p + "/lib/kivo/kivo-notify",
        unitdir + "/kivo.service",
        p + "/sbin/kivo -> ../lib/kivo/kivo",
        p + "/share/man/man8/kivo.8.gz",
        p + "/share/doc/kivo/copyright",
        p + "/share/doc/kivo/changelog.Debian.gz",
    ])
    binary = tmp_path / p / "lib/kivo/kivo"
    assert os.access(binary, os.X_OK)
    assert os.path.realpath(tmp_path / p / "sbin/kivo") == str(binary)
    for script in ("init.d/kivo", "ppp/ip-up.d/kivo"):
        assert os.access(tmp_path / etc / script, os.X_OK), script
    # The service files name the program where it is installed, not where it was staged;
    # this build keeps the files beside the program (a router's layout).
    unit = read(tmp_path / unitdir / "kivo.service")
    assert "\nExecStart=%s/sbin/kivo -r $KIVO_OPTS\n" % prefix in unit
    assert "\nEnvironmentFile=-/%s/default/kivo\n" % etc in unit
    assert "\nReadWritePaths=%s/lib/kivo\n" % prefix in unit
    assert "\nConditionPathExists=%s/lib/kivo/kivo.cfg\n" % prefix in unit
    assert 'KIVO="${KIVO:-%s/sbin/kivo}"' % prefix in read(tmp_path / etc / "init.d/kivo")
    assert "\n#KIVO_OPTS=" in read(tmp_path / etc / "default/kivo")
    assert "\nexec %s/lib/kivo/kivo-notify\n" % prefix in read(tmp_path / etc / "ppp/ip-up.d/kivo")
    assert str(tmp_path) not in unit


def test_man_page_renders(staged):
    page = staged / "usr/share/man/man8/kivo.8.gz"
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    r = subprocess.run(["man", "--warnings", "-l", str(page)], env=env, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    for section in ("NAME", "SYNOPSIS", "OPTIONS", "FILES", "EXIT STATUS", "EXAMPLES"):
        assert "\n" + section + "\n" in r.stdout, section
    for option in ("--start", "--stop", "--status", "--run", "--a-record", "--log-level",
                   "--version", "--help"):
        assert option in r.stdout, option
    for name in KIVO_FILES + ("/tmp/kivonet/kivo.pid",):
        assert name in r.stdout, name


SCRIPTS = ["etc/init.d/kivo", "etc/ppp/ip-up.d/kivo", "etc/dhcp/dhclient-exit-hooks.d/kivo",
           "etc/default/kivo", "usr/lib/kivo/kivo-notify"]
MAINTAINER_SCRIPTS = ["postinst", "prerm", "postrm"]


@pytest.mark.parametrize("script", SCRIPTS + MAINTAINER_SCRIPTS)
def test_scripts_are_clean_posix_sh(staged, script):
    path = str(staged / script) if "/" in script else os.path.join(BUILD, "debian", script)
    r = subprocess.run(["sh", "-n", path], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    if shutil.which("shellcheck") is None:
        pytest.skip("shellcheck is not installed")
    r = subprocess.run(["shellcheck", "--shell=sh", path], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout
    # Routers run the init script and the hooks with busybox.
    if shutil.which("busybox") and script not in MAINTAINER_SCRIPTS:
        r = subprocess.run(["busybox", "sh", "-n", path], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr


def test_systemd_accepts_the_unit(tmp_path):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    # Installed for real under a temporary prefix, so that the unit's program and man page
    # exist where the unit says.
    prefix = tmp_path / "usr"
    install(str(prefix))
    env = dict(os.environ, MANPATH=str(prefix / "share/man"))
    r = subprocess.run(["systemd-analyze", "verify", str(prefix / "lib/systemd/system/kivo.service")],
                       env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and "kivo.service" not in r.stderr, r.stderr


def busybox_path(tmp_path):
    """A PATH of busybox applets only, as on router firmware (None without busybox)."""
    busybox = shutil.which("busybox")
    if busybox is None:
        return None
    bindir = tmp_path / "busybox"
    bindir.mkdir()
    for applet in ("sh", "readlink", "dirname", "grep", "sed", "sleep", "cat"):
        os.symlink(busybox, bindir / applet)
    return str(bindir)


def test_installed_program_works_through_its_link_and_the_init_script(staged, slowbox,
                                                                      tmp_path):
    """First start through the link writes the account beside the real executable; the init
    script then starts, reports, restarts and stops the daemon."""
    box = slowbox
    dest = tmp_path / "dest"
    shutil.copytree(staged, dest, symlinks=True)
    link = dest / "usr/sbin/kivo"
    libdir = dest / "usr/lib/kivo"
    # The console instance runs for ever: start it, wait for the account, stop it.
    p = box.spawn([str(link), "-r"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
    p.stdin.write(b"myhost\nsecret\n")
    p.stdin.close()
    kivosys.wait_for(lambda: (libdir / "kivo.log").exists(), 15, what="kivo.log")
    assert read(libdir / "kivo.cfg") == "h7;%s;myhost" % kivosys.DIGEST
    assert sorted(os.listdir(dest / "usr/sbin")) == ["kivo"]
    p.kill()
    p.wait(timeout=10)

    path = busybox_path(tmp_path) or os.environ["PATH"]
    script = str(dest / "etc/init.d/kivo")

    def init(action):
        env = "env PATH=%s KIVO=%s" % (path, link)
        return box.sh("%s sh %s %s" % (env, script, action), check=False)

    def daemon_pid():
        # The foreground part may have put its own pid in the file before the daemon's.
        pid = box.read_pid()
        return pid if pid and not ended(pid) else None

    r = init("status")
    assert (r.returncode, r.stdout) == (3, "Daemon: NOT RUNNING\n"), r.stderr
    r = init("start")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Daemonizing. Please check %s/kivo.log" % libdir in r.stdout
    first = kivosys.wait_for(daemon_pid, 10, what="the daemon's pid")
    r = init("status")
    assert (r.returncode, r.stdout) == (0, "Daemon: RUNNING, pid: %d\n" % first), r.stderr
    r = init("start")
    assert (r.returncode, r.stdout) == (0, "kivo is already running\n")
    pid = first
    for action in ("restart", "force-reload"):
        r = init(action)
        assert r.returncode == 0, r.stdout + r.stderr
        # The old one ends on SIGTERM, without the SIGKILL that follows a time-out.
        assert "killing it" not in r.stderr
        old = pid
        pid = kivosys.wait_for(lambda: daemon_pid() not in (None, old) and daemon_pid(), 10,
                               what="the daemon's pid after " + action)
        r = init("status")
        assert (r.returncode, r.stdout) == (0, "Daemon: RUNNING, pid: %d\n" % pid)
        assert ended(old)
    r = init("stop")
    assert (r.returncode, r.stdout) == (0, "kivo stopped\n"), r.stderr
    r = init("status")
    assert r.returncode == 3
    r = init("stop")
    assert (r.returncode, r.stdout) == (0, "kivo is not running\n")
    r = init("bogus")
    assert r.returncode == 2 and "force-reload" in r.stderr

    # Without an account the script refuses to start rather than let kivo prompt.
    os.remove(libdir / "kivo.cfg")
    r = init("start")
    assert r.returncode == 1 and "-r' once on the console" in r.stderr


def test_init_script_start_fails_with_the_daemons_reason(slowbox, hooks):
    box = slowbox
    box.write_cfg()
    os.mkdir(box.file("kivo.log"))
    r = box.sh("KIVO=%s sh %s/etc/init.d/kivo start" % (box.kivo, hooks), check=False)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "Terminating update. Error 21 reported when initializing logger\n" in r.stderr
    assert "Is a directory" in r.stderr
    r = box.sh("KIVO=%s sh %s/etc/init.d/kivo status" % (box.kivo, hooks), check=False)
    assert (r.returncode, r.stdout) == (3, "Daemon: NOT RUNNING\n")


# --- the network hooks ----------------------------------------------------------------------

# Stands in for kivo where only the hooks' side matters: a process named kivo that holds the
# pid file's lock (argument 2: another pid file) and notes each SIGUSR1 it gets.
FAKE_KIVO = """#!/usr/bin/python3
import fcntl, os, signal, sys, time
log = sys.argv[1]
def note(*_):
    with open(log, "a") as f:
        f.write("USR1\\n")
signal.signal(signal.SIGUSR1, note)
pidfile = open(sys.argv[2] if len(sys.argv) > 2 else "/tmp/kivonet/kivo.pid", "w")
fcntl.lockf(pidfile, fcntl.LOCK_EX | fcntl.LOCK_NB)
pidfile.write("%d\\n" % os.getpid())
pidfile.flush()
print("ready", flush=True)
while True:
    time.sleep(3600)
"""

# (hook, environment or arguments, whether kivo is asked for an update)
HOOK_CASES = [
    ("ppp", "ppp0 /dev/ttyS0 38400 192.0.2.50 192.0.2.1 wan", True),
    ("dhclient", "reason=BOUND new_ip_address=192.0.2.50 old_ip_address=", True),
    ("dhclient", "reason=RENEW new_ip_address=192.0.2.51 old_ip_address=192.0.2.50", True),
    ("dhclient", "reason=REBOOT new_ip_address=192.0.2.51 old_ip_address=192.0.2.50", True),
    ("dhclient", "reason=BOUND6 new_ip6_address=2001:db8::5 old_ip6_address=2001:db8::4", True),
    ("dhclient", "reason=RENEW new_ip_address=192.0.2.50 old_ip_address=192.0.2.50", False),
    ("dhclient", "reason=EXPIRE new_ip_address= old_ip_address=192.0.2.50", False),
    ("dhclient", "reason=PREINIT", False),
]


@pytest.fixture
def hooks(tmp_path):
    """The hooks installed for real under a temporary prefix (they name kivo-notify there)."""
    prefix = tmp_path / "prefix"
    install(str(prefix))
    return prefix


def run_hook(box, prefix, kind, args):
    if kind == "ppp":
        command = "%s/etc/ppp/ip-up.d/kivo %s" % (prefix, args)
    else:
        # dhclient-script sources its exit hooks with its variables set.
        command = "%s; . %s/etc/dhcp/dhclient-exit-hooks.d/kivo" % (args, prefix)
    return box.sh(command, check=False)


def test_hooks_signal_only_a_running_kivo_and_only_for_a_new_address(slowbox, hooks, tmp_path):
    box = slowbox
    fake = tmp_path / "fake" / "kivo"
    fake.parent.mkdir()
    fake.write_text(FAKE_KIVO)
    fake.chmod(0o755)
    notes = tmp_path / "usr1"
    notes.write_text("")

    # Nothing running, no pid file: the hooks do nothing and succeed.
    for kind, args, _ in HOOK_CASES:
        r = run_hook(box, hooks, kind, args)
        assert (r.returncode, r.stdout, r.stderr) == (0, "", ""), (kind, args)

    # A pid file left behind that names a process that is not kivo: it gets nothing.
    sleeper = box.spawn(["sleep", "300"])
    box.sh("echo %d > /tmp/kivonet/kivo.pid" % sleeper.pid)
    for kind, args, _ in HOOK_CASES[:2]:
        assert run_hook(box, hooks, kind, args).returncode == 0
    assert sleeper.poll() is None

    box.spawn([str(fake), str(notes)], stdout=subprocess.DEVNULL)
    kivosys.wait_for(lambda: box.read_pid() not in (None, sleeper.pid), 10, what="fake pid")
    expected = 0
    for kind, args, signalled in HOOK_CASES:
        r = run_hook(box, hooks, kind, args)
        assert (r.returncode, r.stdout, r.stderr) == (0, "", ""), (kind, args)
        expected += signalled
        kivosys.wait_for(lambda: read(notes).count("USR1") >= expected, 10,
                         what="SIGUSR1 after %s %s" % (kind, args))
        # A case that must not signal shows as one too many at the next that must.
        assert read(notes).count("USR1") == expected, (kind, args)


# Pid files that a local user can lay out where the pid directory is /tmp/kivonet (a router):
# (what, shell set-up as root, whether a process of uid 65534 named kivo holds the file).
HOSTILE_PID_FILES = [
    ("a FIFO", "mkfifo -m 0644 /tmp/kivonet/kivo.pid", False),
    ("a link to /dev/zero", "ln -s /dev/zero /tmp/kivonet/kivo.pid", False),
    ("another user's file", "touch /tmp/kivonet/kivo.pid && chown 65534 /tmp/kivonet/kivo.pid",
     True),
    ("another user's directory", "chown 65534 /tmp/kivonet", True),
]


def test_hooks_never_block_nor_signal_another_users_process(slowbox, hooks, tmp_path):
    box = slowbox
    (tmp_path / "fake").write_text(FAKE_KIVO)
    # Somewhere uid 65534 can reach: the test's own directories are root's alone.
    box.sh("mount -n -t tmpfs -o mode=0755 kivofake /mnt && cp %s /mnt/kivo && "
           "chmod 755 /mnt/kivo && touch /mnt/notes && chmod 666 /mnt/notes"
           % (tmp_path / "fake"))
    for what, setup, held in HOSTILE_PID_FILES:
        box.sh("rm -rf /tmp/kivonet/kivo.pid && chown 0 /tmp/kivonet && " + setup)
        fake = None
        if held:
            fake = box.spawn(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              "/mnt/kivo", "/mnt/notes"], stdout=subprocess.PIPE)
            assert fake.stdout.readline() == b"ready\n", what
        for kind, args, _ in HOOK_CASES[:2]:
            started = time.monotonic()
            r = run_hook(box, hooks, kind, args)
            took = time.monotonic() - started
            assert (r.returncode, r.stdout, r.stderr) == (0, "", ""), (what, kind)
            assert took < 5, (what, kind, took)
        # A signal would have been noted by now: the hook has returned.
        if fake is not None:
            time.sleep(0.2)
            assert fake.poll() is None, what
            fake.kill()
            fake.wait(timeout=10)
            fake.stdout.close()
        assert box.sh("cat /mnt/notes").stdout == "", what


def test_hooks_and_init_script_do_nothing_once_the_program_is_gone(slowbox, hooks):
    """The hooks and the init script are configuration: a removal leaves them behind."""
    box = slowbox
    os.remove(hooks / "lib/kivo/kivo-notify")
    os.remove(hooks / "lib/kivo/kivo")
    for kind, args, _ in HOOK_CASES[:2]:
        r = run_hook(box, hooks, kind, args)
        assert (r.returncode, r.stdout, r.stderr) == (0, "", ""), kind
    for action in ("start", "stop", "status", "restart"):
        r = box.sh("sh %s/etc/init.d/kivo %s" % (hooks, action), check=False)
        assert (r.returncode, r.stdout, r.stderr) == (0, "", ""), action


@pytest.mark.parametrize("kind,args", [HOOK_CASES[0][:2], HOOK_CASES[1][:2]],
                         ids=["ppp", "dhclient"])
def test_hook_makes_the_running_kivo_update_at_once(slowbox, hooks, kind, args):
    """kivo as shipped sleeps 60 s between iterations: the hook's iteration comes at once."""
    box = slowbox
    box.write_cfg()
    p = box.start(["-r", "-l", "info"])
    box.wait_iterations(1)
    kivosys.wait_for(box.read_pid, 10, what="pid file")
    box.set(ipv4="192.0.2.11")
    assert run_hook(box, hooks, kind, args).returncode == 0
    # Bounded well below the interval: only the hook can have started it.
    box.wait_iterations(2, timeout=20)
    kivosys.wait_for(lambda: any("192.0.2.11" in u for u in box.updates()), 20,
                     what="the new address published")
    assert p.poll() is None


# --- make uninstall ---------------------------------------------------------------------------

def test_make_uninstall_removes_what_install_put(tmp_path):
    # The manifest moves to a directory of its own, as if from a build tree of the test's.
    build = tmp_path / "build"
    os.makedirs(build)
    dest = tmp_path / "dest"
    env = dict(os.environ, DESTDIR=str(dest))
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr"], env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    manifest = os.path.join(BUILD, "install_manifest.txt")
    shutil.move(manifest, build / "install_manifest.txt")
    installed = tree(dest)
    assert len(installed) == 11, installed
    # The owner's account, beside the program in this build, is not the installation's.
    (dest / "usr/lib/kivo/kivo.cfg").write_text("h7;x;myhost")
    r = subprocess.run(["make", "-s", "-C", SOURCE, "uninstall", "DIST=%s" % build,
                        "DESTDIR=%s" % dest], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert tree(dest) == ["usr/lib/kivo/kivo.cfg"]
    assert not (dest / "usr/share/doc/kivo").exists()
    r = subprocess.run(["make", "-s", "-C", SOURCE, "uninstall", "DIST=%s" % build,
                        "DESTDIR=%s" % dest], capture_output=True, text=True, timeout=60)
    assert r.returncode != 0 and "nothing was installed" in r.stderr


# --- the journal ------------------------------------------------------------------------------

def test_journal_lines_carry_their_priority(slowbox, tmp_path):
    """With standard output the journal's stream, each line starts with its priority; the
    log file is unchanged."""
    box = slowbox
    box.write_cfg()
    box.fault("ipv4", {"garbage": True})
    out_path = tmp_path / "journal"
    with open(out_path, "wb") as out:
        st = os.fstat(out.fileno())
        stream = "%d:%d" % (st.st_dev, st.st_ino)
        box.spawn(["env", "JOURNAL_STREAM=" + stream, box.kivo, "-r", "-l", "info"],
                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
    kivosys.wait_for(lambda: "\n<5>http://" in read(out_path), 30, what="an update line")
    lines = read(out_path).splitlines()
    # What start-up prints before the log exists (the account's host name) stays plain: the
    # journal takes it as info. Every line the log writes carries its priority.
    first = next(i for i, line in enumerate(lines) if line.startswith("<"))
    assert lines[:first] == ["HostName=myhost", ""], lines
    # (Blank lines are the console's spacing, printed beside the log.)
    unprefixed = [line for line in lines[first:] if line and not re.match(r"<[2-7]>", line)]
    assert unprefixed == [], lines
    assert any(line.startswith("<3>") and "answered no public IPv4 address" in line for line in lines)
    assert any(line.startswith("<6>Host ipv6 address") for line in lines), lines
    log = box.log()
    assert "<" not in "".join(line[:3] for line in log.splitlines())
    assert re.search(r"^\S+ \S+ ERROR .*answered no public IPv4 address", log, re.M), log


# --- the Debian package -----------------------------------------------------------------------

@pytest.fixture(scope="module")
def dist():
    """The build that the package ships (make dist): brought up to date, quickly when it is."""
    r = subprocess.run([os.path.join(SOURCE, "packaging/build-dist.sh"), DIST, "2"],
                       capture_output=True, text=True, timeout=1800)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr
    return DIST


@pytest.fixture(scope="module")
def deb(dist, tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    r = subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=dist, capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    assert len(debs) == 1, os.listdir(out)
    return str(out / debs[0])


def test_debian_package(deb, tmp_path):
    assert os.path.basename(deb) == "kivo_%s-1_amd64.deb" % VERSION
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                             check=True).stdout
    names = [line.split(None, 5)[5] for line in listing.splitlines()]
    for name in ("./usr/lib/kivo/kivo", "./usr/sbin/kivo -> ../lib/kivo/kivo",
                 "./lib/systemd/system/kivo.service", "./etc/init.d/kivo", "./etc/default/kivo",
                 "./etc/ppp/ip-up.d/kivo", "./etc/dhcp/dhclient-exit-hooks.d/kivo",
                 "./usr/lib/kivo/kivo-notify", "./usr/share/man/man8/kivo.8.gz",
                 "./usr/share/doc/kivo/copyright", "./usr/share/doc/kivo/changelog.Debian.gz"):
        assert name in names, listing
    fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Version", "Depends"],
                            capture_output=True, text=True, check=True).stdout
    assert "Package: kivo\nVersion: %s-1\n" % VERSION in fields
    assert "libapr1" in fields and "libcurl4" in fields, fields
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-R", deb, str(root)], check=True)
    unit = read(root / "lib/systemd/system/kivo.service")
    # The distribution's places, and the sandbox they allow.
    for line in ("ExecStart=/usr/sbin/kivo -r $KIVO_OPTS", "EnvironmentFile=-/etc/default/kivo",
                 "ConditionPathExists=/var/lib/kivo/kivo.cfg", "StateDirectory=kivo",
                 "RuntimeDirectory=kivo", "ProtectSystem=strict", "PrivateTmp=yes"):
        assert "\n%s\n" % line in unit, line
    assert 'echo "/var/lib/kivo"' in read(root / "etc/init.d/kivo")
    assert "/run/kivo/kivo.pid" in read(root / "usr/lib/kivo/kivo-notify")
    assert sorted(read(root / "DEBIAN/conffiles").split()) == sorted([
        "/etc/init.d/kivo", "/etc/default/kivo", "/etc/ppp/ip-up.d/kivo",
        "/etc/dhcp/dhclient-exit-hooks.d/kivo"])
    for script in MAINTAINER_SCRIPTS:
        assert os.access(root / "DEBIAN" / script, os.X_OK), script
    binary = str(root / "usr/lib/kivo/kivo")
    # One version throughout: the package's, the manual page's and the program's own.
    with gzip.open(root / "usr/share/man/man8/kivo.8.gz", "rt") as f:
        assert '"kivo %s"' % VERSION in f.readline()
    with open(binary, "rb") as f:
        assert b"VeRsIoN=%s\0" % VERSION.encode() in f.read()
    # Shipped stripped, and built with Debian's hardening flags: full RELRO (bound at start-up),
    # position-independent, stack protector and fortified libc calls.
    sections = subprocess.run(["readelf", "-S", binary], capture_output=True, text=True,
                              check=True).stdout
    assert ".debug_info" not in sections and ".symtab" not in sections
    dynamic = subprocess.run(["readelf", "-d", "-l", binary], capture_output=True, text=True,
                             check=True).stdout
    assert "GNU_RELRO" in dynamic and re.search(r"FLAGS.*\bNOW\b", dynamic), dynamic
    assert re.search(r"FLAGS_1.*\bPIE\b", dynamic), dynamic
    symbols = subprocess.run(["readelf", "--dyn-syms", "-W", binary], capture_output=True,
                             text=True, check=True).stdout
    assert "__stack_chk_fail" in symbols
    assert re.search(r"__\w+_chk\b", symbols.replace("__stack_chk_fail", "")), symbols


# Warnings that stay, each for a reason of this package's (README, Debian package).
LINTIAN_ACCEPTED = {
    # The changelog's first entry closes no Debian bug: the package was never in Debian's
    # archive, so there is no "intent to package" bug to close.
    "initial-upload-closes-no-bugs",
}


def test_lintian_finds_no_error(deb):
    if shutil.which("lintian") is None:
        pytest.skip("lintian is not installed")
    r = subprocess.run(["lintian", "--no-cfg", "--tag-display-limit", "0", deb],
                       capture_output=True, text=True, timeout=600)
    tags = re.findall(r"^([EWIPX]): kivo(?: \S+)?: (\S+)", r.stdout, re.M)
    errors = sorted({t for level, t in tags if level == "E"})
    warnings = sorted({t for level, t in tags if level == "W"})
    assert errors == [], r.stdout
    assert set(warnings) <= set(LINTIAN_ACCEPTED), r.stdout


def systemd_exposure(unit, tmp_path):
    """systemd-analyze's overall exposure figure for a unit file (offline)."""
    r = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", unit],
                       capture_output=True, text=True, timeout=120, cwd=str(tmp_path))
    m = re.search(r"Overall exposure level for kivo\.service: (\d+\.\d+)", r.stdout + r.stderr)
    assert m, r.stdout + r.stderr
    return float(m.group(1))


def test_unit_sandboxing_figure(deb, tmp_path):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", deb, str(root)], check=True)
    unit = tmp_path / "kivo.service"
    shutil.copy(root / "lib/systemd/system/kivo.service", unit)
    figure = systemd_exposure(str(unit), tmp_path)
    print("systemd-analyze security: %.1f" % figure)
    assert figure <= 2.5


# --- the maintainer scripts, for real, in a private root -----------------------------------

class PackageRoot:
    """A copy-on-write view of this machine's root (an overlay on tmpfs) inside a sandbox's
    namespaces: dpkg installs, starts, stops and purges there, and the machine never sees it.
    No systemd runs there, so the scripts take the init script's way."""

    def __init__(self, box, deb):
        self.box = box
        self.top = os.path.join(box.tmp, "pkgroot")
        self.root = self.top + "/root"
        box.sh("mkdir -p {t} && mount -n -t tmpfs -o size=512m kivopkg {t} && "
               "mkdir {t}/upper {t}/work {r} && "
               "mount -n -t overlay kivopkg -o lowerdir=/,upperdir={t}/upper,workdir={t}/work {r} && "
               "mount -n -t proc proc {r}/proc && mount -n --rbind /dev {r}/dev && "
               "mount -n -t tmpfs -o mode=1777 kivopkgtmp {r}/tmp && "
               "mount -n -t tmpfs -o mode=0755 kivopkgrun {r}/run".format(t=self.top, r=self.root))
        # The service's names lead to the stand-in on this namespace's loopback.
        box.sh("cp /etc/hosts {r}/etc/hosts && cp '{d}' {r}/tmp/kivo.deb && "
               # The manual pages' index is not what is tested: no trigger run for it.
               "rm -f {r}/var/lib/man-db/auto-update && "
               # A machine at run level 2 without systemd: invoke-rc.d acts (in a bare
               # chroot it would rightly refuse to start or stop anything).
               "rm -f {r}/sbin/runlevel && printf '#!/bin/sh\\necho N 2\\n' > {r}/sbin/runlevel && "
               "chmod 755 {r}/sbin/runlevel && "
               # Nor a container's ban on starting services, nor a root without any init
               # (a minimal one has none, and invoke-rc.d then starts nothing).
               "rm -f {r}/usr/sbin/policy-rc.d && "
               "{{ [ -e {r}/sbin/init ] || ln -s /bin/true {r}/sbin/init; }} && "
               "rm -rf {r}/var/lib/kivo {r}/etc/init.d/kivo".format(r=self.root, d=deb))

    def run(self, command, check=True):
        r = self.box.sh("chroot %s /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -c '%s'"
                        % (self.root, command), check=False)
        if check:
            assert r.returncode == 0, "%s: %s%s" % (command, r.stdout, r.stderr)
        return r

    def exists(self, path):
        return self.run("test -e %s" % path, check=False).returncode == 0

    def pid(self):
        r = self.run("cat /run/kivo/kivo.pid 2>/dev/null", check=False)
        m = re.match(r"(\d+)", r.stdout)
        return int(m.group(1)) if m else None

    def running(self):
        pid = self.pid()
        # The status file's lines may follow the daemon's line.
        return pid if pid and ("Daemon: RUNNING, pid: %d\n" % pid) in self.run(
            "/usr/sbin/kivo -s", check=False).stdout else None

    def close(self):
        pid = self.pid()
        if pid:
            self.box.sh("kill -9 %d 2>/dev/null || true" % pid, check=False)


@pytest.fixture
def pkgroot(slowbox, deb):
    if shutil.which("dpkg") is None:
        pytest.skip("dpkg is not installed")
    root = PackageRoot(slowbox, deb)
    yield root
    root.close()


def test_maintainer_scripts_install_upgrade_remove_purge(pkgroot):
    root = pkgroot
    # First installation, no account yet: registered, not started, and told what to do.
    r = root.run("dpkg -i /tmp/kivo.deb")
    assert "no account yet" in r.stdout, r.stdout
    assert not root.running()
    assert root.run("ls /etc/rc2.d").stdout.count("kivo") == 1
    assert root.exists("/etc/systemd/system/multi-user.target.wants/kivo.service")

    # With an account, an upgrade (here: the same version again) starts it ...
    root.run("mkdir -p /var/lib/kivo && printf %%s \"%s;%s;%s\" > /var/lib/kivo/kivo.cfg && "
             "chmod 600 /var/lib/kivo/kivo.cfg"
             % (kivosys.HOST_ID, kivosys.DIGEST, kivosys.HOST_NAME))
    r = root.run("dpkg -i /tmp/kivo.deb")
    first = kivosys.wait_for(root.running, 15,
                             what="kivo started by postinst: " + r.stdout + r.stderr)
    kivosys.wait_for(lambda: root.box.iterations() >= 1, 30, what="an iteration")
    assert root.exists("/var/lib/kivo/kivo.log")
    # ... and the next restarts it.
    root.run("dpkg -i /tmp/kivo.deb")
    second = kivosys.wait_for(lambda: root.running() not in (None, first) and root.running(), 15,
                              what="kivo restarted by postinst")
    assert ended(first)

    # Removal while it runs stops it and keeps the account and the configuration.
    root.run("dpkg -r kivo")
    assert ended(second)
    assert not root.exists("/usr/lib/kivo/kivo")
    for kept in ("/var/lib/kivo/kivo.cfg", "/etc/init.d/kivo", "/etc/default/kivo"):
        assert root.exists(kept), kept

    # Purge removes the account, caches and log, and the registrations.
    root.run("dpkg -P kivo")
    for gone in ("/var/lib/kivo", "/etc/init.d/kivo", "/etc/default/kivo", "/run/kivo",
                 "/etc/systemd/system/multi-user.target.wants/kivo.service"):
        assert not root.exists(gone), gone
    assert "kivo" not in root.run("ls /etc/rc2.d").stdout
