"""scripts/demo.sh as a person runs it: at a terminal (a pseudo-terminal here), typing JSON lines,
with the console's web page reachable on this machine's 127.0.0.1."""
import os
import pty
import re
import select
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest

from mero_blackbox import require_netns


class Terminal:
    """A program on a pseudo-terminal of its own, as the session leader in the terminal's
    foreground process group; everything it prints is kept."""

    def __init__(self, argv, env, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execvpe(argv[0], argv, env)
        self.text = b""
        self.status = None

    def pump(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if ready:
            try:
                data = os.read(self.fd, 65536)
            except OSError:  # the terminal closed: the program has ended
                data = b""
            self.text += data
            return bool(data)
        return True

    def wait_for(self, fragment, timeout, start=0):
        deadline = time.monotonic() + timeout
        while fragment not in self.text[start:]:
            left = deadline - time.monotonic()
            if left <= 0 or not self.pump(left):
                raise AssertionError("the terminal never showed %r; it shows:\n%s"
                                     % (fragment, self.text.decode(errors="replace")[-3000:]))
        return self.text.index(fragment, start)

    def type(self, line):
        os.write(self.fd, line.encode() + b"\r")

    def wait_exit(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
                return os.waitstatus_to_exitcode(status)
            self.pump(0.1)
        raise AssertionError("the demo did not end; it shows:\n" + self.text.decode(errors="replace")[-3000:])

    def close(self):
        if self.status is None:
            # The demo's processes share its process group: end them all, then reap the leader.
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def session_members(sid):
    """Processes still in the terminal's session, as (pid, name, state)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    head, tail = f.read().rsplit(")", 1)
            except OSError:
                continue
            fields = tail.split()
            if int(fields[3]) == sid:  # fields after the name: state, ppid, pgrp, session
                found.append((entry, head.split("(", 1)[1], fields[0]))
    return found


@pytest.fixture
def demo():
    require_netns()
    out = tempfile.mkdtemp(prefix="mero-demo-")
    env = dict(os.environ, MERO_DEMO_OUT=out, TERM="dumb")
    # The demo makes its own namespaces, as it does when a person starts it.
    env.pop("MERO_IN_NETNS", None)
    term = Terminal(["bash", "scripts/demo.sh"], env, os.environ["MERO_SOURCE_DIR"])
    yield term, out
    term.close()


def test_typed_command_is_answered_and_quit_ends_everything(demo):
    term, out = demo
    # The agent connects and the console's first screenshot arrives.
    term.wait_for(b'"hello":1', timeout=40)
    # The screenshot reply is one summary line, not its base64 text.
    shot = os.path.join(out, "shot-1.jpg")
    at = term.wait_for(b"shot: 800x500 JPEG, ", timeout=20)
    end = term.wait_for(b"\n", timeout=5, start=at)
    assert term.text[at:end].decode().strip() == "shot: 800x500 JPEG, %d bytes, saved %s" % (
        os.path.getsize(shot), shot)
    assert b'{"shot":"' not in term.text

    mark = len(term.text)
    term.type('{"cmd":"ping"}')
    term.wait_for(b'{"pong":"here","detail":""}', timeout=10, start=mark)

    # The demo screen counts clicks on its buttons, shows what was typed, and stays up.
    screen_log = os.path.join(out, "demo-screen.log")
    places = {}
    deadline = time.monotonic() + 10
    while len(places) < 3 and time.monotonic() < deadline:
        with open(screen_log) as f:
            for line in f:
                if line.startswith("place "):
                    _, name, x, y, w, h = line.split()
                    places[name] = (int(x) + int(w) // 2, int(y) + int(h) // 2)
        time.sleep(0.1)
    assert set(places) == {"tap", "other", "field"}, places
    x, y = places["tap"]
    for _ in range(2):
        term.type('{"cmd":"tap","x":%d,"y":%d}' % (x, y))
        time.sleep(0.3)
    term.type('{"cmd":"tap","x":%d,"y":%d}' % places["other"])
    term.type('{"cmd":"type","text":"hello"}')
    deadline = time.monotonic() + 15
    wanted = ["clicked Tap me 1", "clicked Tap me 2", "clicked Or me 1", "typed hello"]
    while time.monotonic() < deadline:
        with open(screen_log) as f:
            actions = f.read().splitlines()
        if all(w in actions for w in wanted):
            break
        term.pump(0.2)
    assert all(w in actions for w in wanted), actions

    # The console's page, forwarded out of the demo's namespace to this one's 127.0.0.1.
    at = term.wait_for(b"Open http://127.0.0.1:8080/?token=", timeout=1)
    token = re.match(rb"Open http://127\.0\.0\.1:8080/\?token=([0-9a-f]{32}) in a browser", term.text[at:]).group(1)
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen("http://127.0.0.1:8080/", timeout=10)
    assert refused.value.code == 401
    refused.value.close()
    # What the browser keeps once it has opened the address with the token.
    signed_in = urllib.request.Request("http://127.0.0.1:8080/",
                                       headers={"Cookie": "mero_console_token_8080=" + token.decode()})
    with urllib.request.urlopen(signed_in, timeout=10) as reply:
        assert b"<title>Mero console</title>" in reply.read()

    term.type("!quit")
    assert term.wait_exit(timeout=20) == 0
    assert session_members(term.pid) == []
