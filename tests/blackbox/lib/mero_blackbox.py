"""Helpers for black-box tests of the built programs.

Every test using these runs inside tests/harness/netns-run (a network namespace of its own), so
the agents started here can reach nothing but loopback.
"""
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time


def require_netns():
    if os.environ.get("MERO_IN_NETNS") != "1":
        raise RuntimeError("black-box tests must run inside tests/harness/netns-run")


class PumpedProcess:
    """A child program whose standard output lines and standard error events are collected on
    threads; the first standard error line must hold `ready` and is kept as `first_event`."""

    def __init__(self, args, ready, what):
        self.what = what
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.events = queue.Queue()
        self.first_event = self.proc.stderr.readline().decode()
        assert ready in self.first_event, self.first_event
        for stream, q in ((self.proc.stdout, self.lines), (self.proc.stderr, self.events)):
            threading.Thread(target=self._pump, args=(stream, q), daemon=True).start()

    @staticmethod
    def _pump(stream, q):
        for raw in stream:
            q.put(raw.decode("utf-8", "replace").rstrip("\n"))

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def next_line(self, timeout=10):
        return self.lines.get(timeout=timeout)

    def wait_event(self, fragment, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no %s event %s" % (self.what, fragment))
            line = self.events.get(timeout=left)
            if fragment in line:
                return line

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Console(PumpedProcess):
    """mero-console on 127.0.0.1 (a free port unless one is given), printing every message as
    received unless full is false."""

    def __init__(self, out_dir, port=0, full=True):
        args = [os.environ["MERO_CONSOLE"], "--port", str(port), "--bind", "127.0.0.1", "--out", out_dir]
        super().__init__(args + (["--full"] if full else []), "listening on 127.0.0.1:", "console")
        self.port = int(self.first_event.rsplit(":", 1)[1])

    def next_message(self, key, timeout=10):
        """The next JSON message that has `key`, skipping others."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no message with key " + key)
            line = self.lines.get(timeout=left)
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if isinstance(msg, dict) and key in msg:
                return line, msg



class AgentHome:
    """Temporary folders standing in for the agent's fixed and per-user folders."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="mero-bb-")
        self.appdata = os.path.join(self.root, "appdata")
        self.brenix = os.path.join(self.root, "brenix")
        self.programdata = os.path.join(self.root, "programdata")
        self.runtime = os.path.join(self.root, "run")
        for d in (self.appdata, self.brenix, self.programdata, self.runtime):
            os.makedirs(d)

    def env(self, extra=None):
        env = dict(os.environ)
        env.update({
            "LOCALAPPDATA": self.appdata,
            "MERO_BRENIX_DIR": self.brenix,
            "MERO_PROGRAMDATA_DIR": self.programdata,
            "MERO_RUNTIME_DIR": self.runtime,
        })
        env.pop("COMPUTERNAME", None)
        if extra:
            env.update(extra)
        return env

    @property
    def log_path(self):
        return os.path.join(self.appdata, "Mero", "agent.log")

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, fragment, timeout=10):
        self.wait_log_any([fragment], timeout)

    def wait_log_any(self, fragments, timeout=10):
        """Waits until the log shows one of the fragments and returns the one it showed."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.log_text()
            for fragment in fragments:
                if fragment in text:
                    return fragment
            time.sleep(0.05)
        raise TimeoutError("log never showed " + " or ".join(fragments) + "\n" + self.log_text())

    def start_agent(self, *args, executable=None, extra_env=None, user=None):
        """user: a pwd entry to run the agent as (default: this process's own account)."""
        account = {} if user is None else {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
        return subprocess.Popen([executable or os.environ["MERO_AGENT"], *args], env=self.env(extra_env),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **account)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def binary_frames(console, count, timeout=15):
    """Waits for `count` stream frames on the console."""
    seen = 0
    deadline = time.monotonic() + timeout
    while seen < count:
        line = console.next_line(timeout=max(0.1, deadline - time.monotonic()))
        if line.startswith('{"binary":1,'):
            seen += 1
