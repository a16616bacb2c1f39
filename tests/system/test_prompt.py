"""The first start's prompts as an owner meets them: at a terminal the password is not shown
while it is typed; from a pipe the prompts read as they always did."""
import os
import select
import signal
import subprocess
import termios
import threading

from kivosys import DIGEST, HOST_ID, HOST_NAME, PASSWORD, wait_for

CFG = "%s;%s;%s" % (HOST_ID, DIGEST, HOST_NAME)


class Terminal:
    """A pseudo-terminal whose output is drained all the time, so that kivo never blocks on it."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.output = b""
        self.lock = threading.Lock()
        self.done = False
        self.reader = threading.Thread(target=self.drain, daemon=True)
        self.reader.start()

    def drain(self):
        while not self.done:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # every writer gone
                return
            with self.lock:
                self.output += chunk

    def text(self):
        with self.lock:
            return self.output.decode("utf-8", "replace")

    def type(self, text):
        os.write(self.master, text.encode())

    def echo(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def close(self):
        self.done = True
        self.reader.join(timeout=5)
        os.close(self.master)
        os.close(self.slave)


def test_password_typed_at_a_terminal_is_not_shown(box):
    term = Terminal()
    try:
        p = box.spawn([box.kivo, "-r"], stdin=term.slave, stdout=term.slave, stderr=term.slave)
        wait_for(lambda: term.text().endswith("Hostname: "), 10, what="first prompt")
        assert term.echo()
        term.type(HOST_NAME + "\n")
        wait_for(lambda: term.text().endswith("Password: "), 10, what="second prompt")
        # The terminal stops echoing before the prompt shows.
        assert not term.echo()
        term.type(PASSWORD + "\n")
        wait_for(lambda: box.count("update") >= 1, 15, what="first update")
        assert term.echo(), "echo not restored"
        p.kill()
        p.wait()
        out = term.text()
    finally:
        term.close()
    # The host name is echoed as typed, the password not; the line end after it is kivo's own.
    assert out.startswith("Hostname: %s\r\nPassword: \r\n" % HOST_NAME), repr(out[:80])
    assert PASSWORD not in out
    assert box.read("kivo.cfg") == CFG


def test_prompts_read_from_a_pipe_as_before(box):
    p = box.start(["-r"], stdin="%s\n%s\n" % (HOST_NAME, PASSWORD))
    wait_for(lambda: box.count("update") >= 1, 15, what="first update")
    p.kill()
    p.wait()
    assert box.stdout_text().startswith("Hostname: Password: \n")
    assert box.read("kivo.cfg") == CFG
    with open(os.path.join(box.tmp, "kivo.stderr"), encoding="utf-8") as f:
        assert f.read() == ""


def test_interrupted_password_prompt_gives_the_echo_back(box):
    term = Terminal()
    try:
        p = box.spawn([box.kivo, "-r"], stdin=term.slave, stdout=term.slave, stderr=term.slave)
        wait_for(lambda: term.text().endswith("Hostname: "), 10, what="first prompt")
        term.type(HOST_NAME + "\n")
        wait_for(lambda: term.text().endswith("Password: "), 10, what="second prompt")
        assert not term.echo()
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=10) != 0
        assert term.echo(), "the terminal was left without echo"
    finally:
        term.close()
    assert not box.exists("kivo.cfg")
