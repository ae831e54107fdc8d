"""Self-update and the service, end to end: the built agent, mero-console and a local HTTPS
download host, inside a network namespace of their own."""
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from mero_blackbox import AgentHome, Console, stop

NEW_BUILD_MARK = b"\0mero-test-new-build\0"
NOBODY = 65534


@pytest.fixture
def home(sandbox):
    h = AgentHome()
    yield h
    h.cleanup()


def install_agent(home):
    """A copy of the built agent in a folder of its own, and the bytes of a newer build."""
    bin_dir = os.path.join(home.root, "bin")
    os.makedirs(bin_dir)
    exe = os.path.join(bin_dir, "mero-agent")
    shutil.copy(os.environ["MERO_AGENT"], exe)
    os.chmod(exe, 0o755)
    with open(exe, "rb") as f:
        old = f.read()
    return bin_dir, exe, old, old + NEW_BUILD_MARK


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise TimeoutError(what)


def update_statuses(console, count, timeout=30):
    return [console.next_message("update", timeout=timeout)[0] for _ in range(count)]


def status(state, detail):
    return json.dumps({"detail": detail, "update": state}, separators=(",", ":"))


def test_self_update_swaps_and_restarts(home, download_server, sandbox):
    bin_dir, exe, old, new = install_agent(home)
    url = download_server.publish("mero-agent-win.exe", new)
    digest = hashlib.sha256(new).hexdigest()
    console = Console(os.path.join(home.root, "out"))
    env = {"CURL_CA_BUNDLE": download_server.cert}
    agent = home.start_agent("127.0.0.1", str(console.port), executable=exe, extra_env=env)
    try:
        console.next_message("hello")
        host = sandbox.download_host_setting

        # Refusals first: another host fails at once; a non-executable install is dropped silently;
        # a wrong hash fails after the download. Each frees the connection for the next update.
        console.send(json.dumps({"cmd": "update", "url": "https://elsewhere.example/downloads/mero-agent-win.exe"}))
        assert update_statuses(console, 1) == [status("fail", "the update must come from " + host + "/downloads")]
        console.send(json.dumps({"cmd": "install", "url": url[:-4] + ".msi", "sha256": digest, "package": "p"}))
        console.send(json.dumps({"cmd": "update", "url": url, "sha256": "0" * 64}))
        assert update_statuses(console, 2) == [
            status("downloading", url), status("fail", "sha256 mismatch: expected " + "0" * 64 + ", got " + digest)]
        assert sorted(os.listdir(bin_dir)) == ["mero-agent"]

        # No URL: the default one, with the hash in capitals.
        console.send(json.dumps({"cmd": "update", "sha256": digest.upper()}))
        assert update_statuses(console, 3) == [
            status("downloading", url), status("swapping", "replacing binary"),
            status("restarting", "binary updated; exiting for service respawn")]
        assert agent.wait(timeout=10) == 0
        assert sorted(os.listdir(bin_dir)) == ["mero-agent", "mero-agent.old"]
        assert read(exe) == new and read(exe + ".old") == old
        log = home.log_text()
        assert 'Self-update command received: url=Some("https://elsewhere.example/' in log
        assert "Self-update command received: url=None" in log
        assert "Self-update failed: sha256 mismatch: expected " in log

        # The new build removes the replaced one when it starts.
        agent = home.start_agent("127.0.0.1", str(console.port), executable=exe, extra_env=env)
        wait_until(lambda: not os.path.exists(exe + ".old"), 10, "the .old file was never removed")
    except BaseException:
        print(home.log_text())
        raise
    finally:
        stop(agent)
        console.close()


class Display:
    """A local display socket in the sandbox's X socket folder, owned by uid."""

    def __init__(self, number, uid):
        self.path = "/tmp/.X11-unix/X%d" % number
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        os.chown(self.path, uid, uid)

    def close(self):
        self.sock.close()
        os.unlink(self.path)


def open_for_other_users(home):
    """The agent the service starts as the display's owner writes its log, identity and lock."""
    os.chmod(home.root, 0o755)
    for d in (home.appdata, home.brenix, home.runtime):
        os.chmod(d, 0o777)
    os.chmod(home.programdata, 0o1733)


def service_log(home):
    try:
        with open(os.path.join(home.brenix, "mero-service.log"), encoding="utf-8") as f:
            return [line.split("] ", 1)[1].rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


def wait_service_log(home, fragment, timeout=15):
    wait_until(lambda: any(fragment in line for line in service_log(home)), timeout,
               "service log never showed %r: %r" % (fragment, service_log(home)))


def agent_pids(exe):
    """Agents (the executable run without arguments) started from exe."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if args[:2] == [exe.encode(), b""]:
                pids.append(int(entry))
    return pids


def running_file(pid):
    return os.readlink("/proc/%d/exe" % pid)


def end_all(service, exe):
    stop(service)
    for pid in agent_pids(exe):
        os.kill(pid, signal.SIGKILL)


def test_service_installs_a_handed_over_update(home, download_server, sandbox):
    if not sandbox.server_host or (is_ip_literal(sandbox.server_host) and not sandbox.server_host.startswith("127.")):
        pytest.skip("the default server host cannot be pointed at this test's console")
    bin_dir, exe, old, new = install_agent(home)
    url = download_server.publish("mero-agent-win-2.exe", new)
    digest = hashlib.sha256(new).hexdigest()
    open_for_other_users(home)
    display = Display(0, NOBODY)
    # The service starts its agent without arguments, so the agent dials the build's default server
    # host (named as 127.0.0.1 here) on port 25900.
    console = Console(os.path.join(home.root, "out"), port=25900, full=False)
    service = subprocess.Popen([exe, "--service"], env=home.env({"CURL_CA_BUNDLE": download_server.cert}))
    try:
        # The display belongs to an ordinary user: the agent runs as that user, who may not write
        # the agent's folder, so the update goes to the service.
        _, hello = console.next_message("hello", timeout=20)
        [pid] = agent_pids(exe)
        assert service_log(home)[:2] == ["service started", "agent started pid=%d session=0 as=user" % pid]
        assert os.stat("/proc/%d" % pid).st_uid == NOBODY
        console.send(json.dumps({"cmd": "update", "url": "  " + url, "sha256": digest.upper()}))
        assert update_statuses(console, 1) == [
            status("handed", "the Mero service installs it and restarts the agent")]

        assert service.wait(timeout=20) == 3
        assert service_log(home)[-2:] == ["update requested: " + url, "update installed; restarting"]
        assert os.listdir(home.programdata) == []
        assert sorted(os.listdir(bin_dir)) == ["mero-agent", "mero-agent.old"]
        assert read(exe) == new and read(exe + ".old") == old
        wait_until(lambda: not agent_pids(exe), 5, "the old agent still runs")

        # The service manager starts the service again from the new build, and its agent is the new
        # build too. The service keeps the replaced build until the new one's agent has run for a
        # while (shortened here), then removes it. A stop ends agent and service.
        service = subprocess.Popen([exe, "--service"], env=home.env({"CURL_CA_BUNDLE": download_server.cert,
                                                                     "MERO_UPDATE_TRIAL_MS": "3000"}))
        console.next_message("hello", timeout=20)
        assert [running_file(pid) for pid in agent_pids(exe)] == [exe]
        wait_service_log(home, "new build accepted; the replaced build is removed")
        assert sorted(os.listdir(bin_dir)) == ["mero-agent"]
        service.send_signal(signal.SIGTERM)
        assert service.wait(timeout=10) == 0
        assert service_log(home)[-1] == "service stopped"
        assert agent_pids(exe) == []
    finally:
        end_all(service, exe)
        console.close()
        display.close()


def test_service_rolls_back_a_build_that_cannot_start(home, download_server):
    # The service restarts into a new build (the previous one beside it as ".old") whose agent ends
    # at once: after three such ends the previous build is put back and the service makes way.
    bin_dir, exe, trial_build, previous_build = install_agent(home)
    with open(exe + ".old", "wb") as f:
        f.write(previous_build)
    os.chmod(exe + ".old", 0o755)
    open(exe + ".test-exit-at-start", "w").close()
    display = Display(3, 0)
    service = subprocess.Popen([exe, "--service"], env=home.env({"CURL_CA_BUNDLE": download_server.cert}))
    try:
        wait_service_log(home, "agent started pid=")
        assert os.path.exists(exe + ".trial") and read(exe + ".old") == previous_build
        assert service.wait(timeout=30) == 3
        lines = service_log(home)
        assert lines[:2] == ["service started", "new build on trial"]
        assert lines.count("restarting agent: agent exited (session 3)") == 3
        assert lines[-1] == "update rolled back: the new build's agent ended abnormally 3 times; previous build restored"
        assert read(exe) == previous_build and read(exe + ".failed") == trial_build
        assert read(exe + ".rolled-back").decode() == hashlib.sha256(trial_build).hexdigest()
        assert not os.path.exists(exe + ".old") and not os.path.exists(exe + ".trial")

        # The previous build's service clears the failed build away, without a trial.
        os.remove(exe + ".test-exit-at-start")
        service = subprocess.Popen([exe, "--service"], env=home.env({"CURL_CA_BUNDLE": download_server.cert}))
        wait_until(lambda: service_log(home).count("service started") == 2 and len(agent_pids(exe)) == 1, 15,
                   "the previous build's agent never ran")
        assert sorted(os.listdir(bin_dir)) == ["mero-agent", "mero-agent.rolled-back"]
        assert "new build on trial" not in service_log(home)[len(lines):]
        service.send_signal(signal.SIGTERM)
        assert service.wait(timeout=10) == 0
    finally:
        end_all(service, exe)
        display.close()


def is_ip_literal(host):
    return all(part.isdigit() for part in host.split(".")) or ":" in host


def test_service_restarts_an_exiting_agent_and_refuses_bad_requests(home, download_server):
    bin_dir, exe, old, _ = install_agent(home)
    display = Display(3, 0)  # a display nobody has signed in to: the agent runs as root there
    request = os.path.join(home.programdata, "update-request.json")
    service = subprocess.Popen([exe, "--service"], env=home.env({"CURL_CA_BUNDLE": download_server.cert}))
    try:
        wait_service_log(home, "agent started pid=")
        first = agent_pids(exe)
        assert len(first) == 1
        assert service_log(home) == ["service started", "agent started pid=%d session=3 as=SYSTEM/winlogon" % first[0]]

        os.kill(first[0], signal.SIGKILL)
        wait_service_log(home, "restarting agent: agent exited (session 3)")
        wait_until(lambda: len(service_log(home)) >= 4, 5, "no new agent")
        assert service_log(home)[3].startswith("agent started pid=")

        # Requests that break the rules are consumed and refused; the agent keeps running.
        for content, line in [
                (b"{}", "update request refused: update url must be a non-empty https:// URL"),
                (b"\x00\xff" * 300000, "update request refused: unreadable update request: larger than 65536 bytes"),
                (json.dumps({"url": download_server.prefix + ".exe", "sha256": "a" * 63}).encode(),
                 "update request refused: update request without a valid SHA-256")]:
            with open(request, "wb") as f:
                f.write(content)
            wait_service_log(home, line)
            assert not os.path.exists(request)
        assert read(exe) == old and len(agent_pids(exe)) == 1

        service.send_signal(signal.SIGTERM)
        assert service.wait(timeout=10) == 0
        assert service_log(home)[-1] == "service stopped"
        assert agent_pids(exe) == []
    finally:
        end_all(service, exe)
        display.close()
