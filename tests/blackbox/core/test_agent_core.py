"""The built agent against mero-console on 127.0.0.1, inside a network namespace of its own."""
import os
import pwd
import shutil
import subprocess
import time

from mero_blackbox import stop
from mero_fixtures import ordered_pairs

HELLO_KEYS = ["hello", "os", "model", "id", "android", "version", "lan", "w", "h", "canTouch", "canInstall",
              "canStream", "canScan", "agentVersion", "canUsb", "usbCapabilities"]


def test_hello_ping_and_reconnect(home, console):
    agent = home.start_agent("127.0.0.1", str(console.port))
    try:
        line, hello = console.next_message("hello")
        assert [k for k, _ in ordered_pairs(line)] == HELLO_KEYS
        assert hello["agentVersion"] == "0.4.2" and hello["os"] == "windows" and hello["version"] == "10.0"
        assert hello["lan"] == "127.0.0.1"  # no default route in the namespace
        with open(os.path.join(home.brenix, "device-id")) as f:
            device_id = f.read()
        assert hello["id"] == device_id and len(device_id) == 36

        console.send('{"cmd":"ping"}')
        assert console.next_message("pong")[0] == '{"pong":"here","detail":""}'

        # Malformed and hostile commands are logged and ignored; the session goes on.
        for bad in ['{"cmd":"Ping"}', 'not json', '{"cmd":"tap","x":1.5,"y":2}', '[' * 5000,
                    '{"cmd":"ping"}{"cmd":"ping"}']:
            console.send(bad)
        console.send("!raw 00 00 00 05 ff fe 00 01 02")  # a frame that is not UTF-8
        console.send('{"cmd":"ping"}')
        assert console.next_message("pong")[0] == '{"pong":"here","detail":""}'
        assert home.log_text().count("Unknown or malformed command: ") == 6

        # The console drops the connection: the agent comes back after its 2-second pause.
        console.send("!drop")
        home.wait_log("Server closed connection")
        _, again = console.next_message("hello", timeout=10)
        assert again["id"] == device_id
        console.send('{"cmd":"ping"}')
        assert console.next_message("pong")[0] == '{"pong":"here","detail":""}'
    finally:
        stop(agent)


def test_invalid_length_ends_only_the_session(home, console):
    agent = home.start_agent("127.0.0.1", str(console.port))
    try:
        console.next_message("hello")
        console.send("!raw ff ff ff ff")
        home.wait_log("Connection error: Invalid message length: 4294967295")
        console.next_message("hello", timeout=10)
        # A frame of exactly 10 MiB is read whole and parsed: a ping with padding.
        big = '{"cmd":"ping","pad":"' + "x" * (10485760 - 23) + '"}'
        assert len(big) == 10485760
        console.send(big)
        assert console.next_message("pong", timeout=20)[0] == '{"pong":"here","detail":""}'
        # One byte more ends the session with the length error.
        console.send("!raw 00 a0 00 01")
        home.wait_log("Connection error: Invalid message length: 10485761")
    finally:
        stop(agent)


def test_second_agent_exits_quietly_and_stale_binary_is_removed(home, console):
    folder = os.path.join(home.root, "bin")
    os.makedirs(folder)
    exe = os.path.join(folder, "mero-agent")
    shutil.copy2(os.environ["MERO_AGENT"], exe)
    with open(exe + ".old", "w") as f:
        f.write("previous build")

    first = home.start_agent("127.0.0.1", str(console.port), executable=exe)
    try:
        console.next_message("hello")
        home.wait_log("Handshake complete. Listening for commands...")
        # The hub thread has looked for a shop hub and is quiet for the next ten minutes.
        home.wait_log("No shop hub on this network; looking again in 10 minutes")
        assert not os.path.exists(exe + ".old")
        before = home.log_text()
        second = home.start_agent("127.0.0.1", str(console.port), executable=exe)
        assert second.wait(timeout=10) == 0
        assert home.log_text() == before
    finally:
        stop(first)


def test_single_instance_guard_holds_between_root_and_an_ordinary_account(home, console):
    # The lock folder is world-writable and sticky, as /run/lock is. Whoever made the lock file,
    # an agent of root and one of "nobody" turn each other away, in both orders.
    os.chmod(home.root, 0o755)
    for d in (home.appdata, home.brenix, home.programdata):
        os.chmod(d, 0o777)
    os.chmod(home.runtime, 0o1777)
    nobody = pwd.getpwnam("nobody")
    for first_user, second_user in ((None, nobody), (nobody, None), (None, nobody)):
        first = home.start_agent("127.0.0.1", str(console.port), user=first_user)
        second = None
        try:
            console.next_message("hello")
            second = home.start_agent("127.0.0.1", str(console.port), user=second_user)
            assert second.wait(timeout=10) == 0
        finally:
            for agent in (second, first):
                if agent is not None:
                    stop(agent)
        if first_user is None:
            os.remove(os.path.join(home.runtime, "mero-agent.lock"))  # the next one is made by "nobody"


def test_unreachable_server_is_retried_with_growing_delays(home):
    agent = home.start_agent("127.0.0.1", "1")
    try:
        home.wait_log("Retrying in 2s", timeout=5)
        home.wait_log("Retrying in 4s", timeout=5)
        assert "Could not connect to server: Connection refused" in home.log_text()
    finally:
        stop(agent)


def test_service_argument_selects_service_mode(home):
    # "--service" in first place, whatever follows, runs the service host: it writes its own log
    # in the machine-wide folder, never the agent log, and stops on SIGTERM.
    proc = subprocess.Popen([os.environ["MERO_AGENT"], "--service", "extra"], env=home.env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        service_log = os.path.join(home.brenix, "mero-service.log")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.path.exists(service_log) and "service started" in open(service_log).read():
                break
            time.sleep(0.05)
        assert "service started" in open(service_log).read()
        proc.terminate()
        assert proc.wait(timeout=10) == 0
        assert "service stopped" in open(service_log).read()
        assert not os.path.exists(home.log_path)
    finally:
        stop(proc)
