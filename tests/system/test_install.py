"""Installation: the tree that cmake --install makes under a prefix and DESTDIR, the service
files and the man page in it, the installed program at work through its link and the init
script, and the Debian package."""
import os
import shutil
import subprocess

import pytest

import kivosys

BUILD = os.path.dirname(os.environ.get("KIVO_BIN", ""))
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


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    """An installation for /usr, staged in a DESTDIR."""
    dest = tmp_path_factory.mktemp("destdir")
    install("/usr", dest)
    return dest


@pytest.mark.parametrize("prefix,initdir", [("/usr", "etc/init.d"),
                                            ("/opt/kivo", "opt/kivo/etc/init.d")])
def test_tree_under_prefix_and_destdir(tmp_path, prefix, initdir):
    install(prefix, tmp_path)
    p = prefix.lstrip("/")
    assert tree(tmp_path) == sorted([
        initdir + "/kivo",
        p + "/lib/kivo/kivo",
        p + "/lib/systemd/system/kivo.service",
        p + "/sbin/kivo -> ../lib/kivo/kivo",
        p + "/share/man/man8/kivo.8.gz",
    ])
    binary = tmp_path / p / "lib/kivo/kivo"
    assert os.access(binary, os.X_OK)
    assert os.path.realpath(tmp_path / p / "sbin/kivo") == str(binary)
    assert os.access(tmp_path / initdir / "kivo", os.X_OK)
    # The service files name the program where it is installed, not where it was staged.
    unit = read(tmp_path / p / "lib/systemd/system/kivo.service")
    assert "\nExecStart=%s/sbin/kivo -r\n" % prefix in unit
    assert "\nReadWritePaths=%s/lib/kivo\n" % prefix in unit
    assert "\nConditionPathExists=%s/lib/kivo/kivo.cfg\n" % prefix in unit
    assert 'KIVO="${KIVO:-%s/sbin/kivo}"' % prefix in read(tmp_path / initdir / "kivo")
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


def test_init_script_is_clean_posix_sh(staged):
    script = str(staged / "etc/init.d/kivo")
    r = subprocess.run(["sh", "-n", script], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    if shutil.which("shellcheck") is None:
        pytest.skip("shellcheck is not installed")
    r = subprocess.run(["shellcheck", "--shell=sh", script], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout
    if shutil.which("busybox"):
        r = subprocess.run(["busybox", "sh", "-n", script], capture_output=True, text=True)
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
    for applet in ("sh", "readlink", "dirname", "grep", "sleep", "cat"):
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

    r = init("status")
    assert (r.returncode, r.stdout) == (3, "Daemon: NOT RUNNING\n"), r.stderr
    r = init("start")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Daemonizing. Please check %s/kivo.log" % libdir in r.stdout
    first = kivosys.wait_for(box.read_pid, 10, what="the daemon's pid")
    r = init("status")
    assert (r.returncode, r.stdout) == (0, "Daemon: RUNNING, pid: %d\n" % first), r.stderr
    r = init("start")
    assert (r.returncode, r.stdout) == (0, "kivo is already running\n")
    r = init("restart")
    assert r.returncode == 0, r.stdout + r.stderr
    second = kivosys.wait_for(lambda: box.read_pid() != first and box.read_pid(), 10,
                              what="the new daemon's pid")
    r = init("status")
    assert (r.returncode, r.stdout) == (0, "Daemon: RUNNING, pid: %d\n" % second)
    r = init("stop")
    assert (r.returncode, r.stdout) == (0, "kivo stopped\n"), r.stderr
    r = init("status")
    assert r.returncode == 3
    r = init("bogus")
    assert r.returncode == 2 and "Usage:" in r.stderr

    # Without an account the script refuses to start rather than let kivo prompt.
    os.remove(libdir / "kivo.cfg")
    r = init("start")
    assert r.returncode == 1 and "-r' once on the console" in r.stderr


def test_debian_package(tmp_path):
    out = tmp_path / "deb"
    r = subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=BUILD, capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    assert len(debs) == 1, os.listdir(out)
    deb = str(out / debs[0])
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                             check=True).stdout
    names = [line.split(None, 5)[5] for line in listing.splitlines()]
    for name in ("./usr/lib/kivo/kivo", "./usr/sbin/kivo -> ../lib/kivo/kivo",
                 "./usr/lib/systemd/system/kivo.service", "./etc/init.d/kivo",
                 "./usr/share/man/man8/kivo.8.gz"):
        assert name in names, listing
    fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Depends"], capture_output=True,
                            text=True, check=True).stdout
    assert "Package: kivo\n" in fields
    assert "libapr1" in fields and "libcurl4" in fields, fields
    # Installed for /usr whatever the build's own prefix, with the init script a conffile.
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-R", deb, str(root)], check=True)
    assert "\nExecStart=/usr/sbin/kivo -r\n" in read(root / "usr/lib/systemd/system/kivo.service")
    assert read(root / "DEBIAN/conffiles") == "/etc/init.d/kivo\n"
    r = subprocess.run(["sh", "-n", str(root / "DEBIAN/postrm")])
    assert r.returncode == 0
    # Shipped stripped.
    r = subprocess.run(["readelf", "-S", str(root / "usr/lib/kivo/kivo")], capture_output=True,
                       text=True, check=True)
    assert ".debug_info" not in r.stdout and ".symtab" not in r.stdout
