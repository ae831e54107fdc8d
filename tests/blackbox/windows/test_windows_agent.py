"""The Windows agent under Wine, dialing the Linux mero-console on 127.0.0.1: hello, ping, its log,
the single-instance mutex, GDI screenshots, SendInput pointer moves on the session's Xvfb and typed
text reaching a window."""
import ctypes
import hashlib
import json
import os
import shutil
import socket
import subprocess
import termios
import time

import pytest

from mero_blackbox import Console, binary_frames, stop
from mero_fixtures import ordered_pairs
from mero_hub import Hub
from mero_pty import exchange_both_ways
from mero_relay import Relay, read_exactly
from mero_xvfb import centre_colour, probe
from mero_lan import private_lan  # noqa: F401  (fixture)
from wine_session import HEIGHT, WIDTH, windows_path

HELLO_KEYS = ["hello", "os", "model", "id", "android", "version", "lan", "w", "h", "canTouch", "canInstall",
              "canStream", "canScan", "agentVersion", "canUsb", "usbCapabilities"]
AGENT = os.environ.get("MERO_AGENT", "")
TEXT_SINK = os.environ.get("MERO_TEXT_SINK", "")
TOOL_STANDIN = os.environ.get("MERO_TOOL_STANDIN", "")
FIXTURES = os.path.join(os.environ.get("MERO_FIXTURES", ""), "windows-tools")


def agent_env(home):
    return {"MERO_BRENIX_DIR": windows_path(home.brenix), "MERO_PROGRAMDATA_DIR": windows_path(home.programdata)}


def agent_log(wine):
    return os.path.join(wine.local_appdata, "Mero", "agent.log")


def read_log(wine):
    try:
        with open(agent_log(wine), encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_log(wine, fragment, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if fragment in read_log(wine):
            return
        time.sleep(0.1)
    raise TimeoutError("log never showed " + fragment + "\n" + read_log(wine)[-3000:])


def start_agent(wine, home, console, exe=AGENT, env=None):
    for name in ("agent.log", "agent.log.1"):
        path = os.path.join(wine.local_appdata, "Mero", name)
        if os.path.exists(path):
            os.remove(path)
    agent = wine.start(exe, ["127.0.0.1", str(console.port)], dict(agent_env(home), **(env or {})), home.root)
    line, hello = console.next_message("hello", timeout=60)
    return agent, line, hello


def pointer_position(display):
    """The X pointer's position on the root window (XQueryPointer)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    assert dpy, "cannot open " + display
    try:
        root = x11.XDefaultRootWindow(dpy)
        root_ret, child = ctypes.c_ulong(), ctypes.c_ulong()
        rx, ry, wx, wy = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        mask = ctypes.c_uint()
        x11.XQueryPointer(ctypes.c_void_p(dpy), ctypes.c_ulong(root), ctypes.byref(root_ret), ctypes.byref(child),
                          ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
        return rx.value, ry.value
    finally:
        x11.XCloseDisplay(ctypes.c_void_p(dpy))


def test_hello_ping_log_and_second_agent(wine, home, console):
    agent, line, hello = start_agent(wine, home, console)
    try:
        assert [k for k, _ in ordered_pairs(line)] == HELLO_KEYS
        assert hello["os"] == "windows"
        # The virtual desktop's metrics: Wine's desktop is the session's Xvfb screen.
        assert (hello["w"], hello["h"]) == (WIDTH, HEIGHT)
        assert hello["lan"] == "127.0.0.1"  # loopback only in the namespace: no default route
        with open(os.path.join(home.brenix, "device-id")) as f:
            assert hello["id"] == f.read()

        console.send('{"cmd":"ping"}')
        assert console.next_message("pong", timeout=20)[0] == '{"pong":"here","detail":""}'
        wait_log(wine, "Handshake complete. Listening for commands...")

        # A second agent finds the mutex "Global\MeroAgentWin" taken and exits with status 0.
        code, _ = wine.run(AGENT, ["127.0.0.1", str(console.port)], agent_env(home), home.root, "second", timeout=60)
        assert code == 0
        assert agent.poll() is None
    finally:
        stop(agent)


def test_a_profile_outside_the_ansi_code_page(wine, home, console):
    # A cashier's profile named in Cyrillic and Chinese, which no ANSI code page holds both of:
    # the log goes into that profile's folder, and the diagnostics read the point-of-sale log of
    # its Documents.
    name = "\u041a\u0430\u0441\u0441\u0438\u0440-\u6536\u94f6\u5458"
    profile = os.path.join(home.root, name)
    local = os.path.join(profile, "AppData", "Local")
    os.makedirs(os.path.join(profile, "Documents"), exist_ok=True)
    os.makedirs(local, exist_ok=True)
    with open(os.path.join(profile, "Documents", "brenix-devlog.txt"), "wb") as f:
        f.write(b"first\r\nlast\r\n")
    if os.path.exists(agent_log(wine)):
        os.remove(agent_log(wine))
    # Wine sets LOCALAPPDATA and USERPROFILE of a program started from Linux from its registry,
    # so a Windows command shell hands the agent the profile's (other variables reach Wine as
    # the Unix locale's code page gives them, UTF-8 here).
    env = dict(agent_env(home), PROFILE_LOCAL=windows_path(local), PROFILE_HOME=windows_path(profile),
               PROFILE_NAME=name, LC_ALL="C.UTF-8")
    command = ("set LOCALAPPDATA=%%PROFILE_LOCAL%%&& set USERPROFILE=%%PROFILE_HOME%%&& set USERNAME=%%PROFILE_NAME%%&& "
               "%s 127.0.0.1 %d" % (windows_path(AGENT), console.port))
    shell = wine.start("cmd", ["/c", command], env, home.root)
    try:
        console.next_message("hello", timeout=60)
        console.send('{"cmd":"diag"}')
        _, msg = console.next_message("diag", timeout=60)
        assert msg["diag"]["appLog"] == ["first", "last"]
        log = os.path.join(local, "Mero", "agent.log")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not (os.path.exists(log) and b"Handshake complete" in read(log)):
            time.sleep(0.1)
        assert b"Handshake complete. Listening for commands..." in read(log)
        assert not os.path.exists(agent_log(wine))
    finally:
        wine.run("taskkill", ["/f", "/im", "mero-agent.exe"], {}, home.root, "taskkill")
        stop(shell)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_gdi_screenshot_and_stream_decode(wine, home, console):
    wine.xvfb.run("xsetroot", "-solid", "#3366cc")
    agent, _, _ = start_agent(wine, home, console)
    try:
        console.send('{"cmd":"shot","width":640}')
        line, _ = console.next_message("shot", timeout=30)
        assert line.endswith('","mime":"image/jpeg"}')
        saved = console.wait_event("saved ", timeout=10).split("saved ", 1)[1].split(" (", 1)[0]
        assert probe(saved)[:3] == ("mjpeg", 640, 480)
        r, g, b = centre_colour(saved)
        assert abs(r - 0x33) < 10 and abs(g - 0x66) < 10 and abs(b - 0xcc) < 10

        console.send('{"cmd":"start","width":640,"bitrate":1000000}')
        wait_log(wine, "H.264 encoder ready: 640x480 at 1000000 bps", timeout=30)
        for colour in ("#cc3333", "#33cc33"):
            wine.xvfb.run("xsetroot", "-solid", colour)
            time.sleep(0.3)
        binary_frames(console, 3, timeout=30)
        console.send('{"cmd":"stop"}')
        wait_log(wine, "Screen streaming thread stopped")
        time.sleep(0.3)
        codec, w, h, frames = probe(os.path.join(home.root, "out", "stream-1.h264"))
        assert (codec, w, h) == ("h264", 640, 480) and frames >= 3

        console.send('{"cmd":"start","codec":"jpeg","width":800}')
        wait_log(wine, "Screen streaming thread started (JPEG)")
        wine.xvfb.run("xsetroot", "-solid", "#cc3333")
        binary_frames(console, 2, timeout=30)
        console.send('{"cmd":"stop"}')
        wait_log(wine, "Screen streaming thread stopped", timeout=20)
        time.sleep(0.3)
        codec, w, h, frames = probe(os.path.join(home.root, "out", "stream-1.mjpeg"))
        assert (codec, w, h) == ("mjpeg", 800, 600) and frames >= 2
    finally:
        stop(agent)


def test_tap_moves_the_x_pointer(wine, home, console):
    agent, _, _ = start_agent(wine, home, console)
    try:
        for x, y in ((100, 200), (700, 33)):
            console.send('{"cmd":"tap","x":%d,"y":%d}' % (x, y))
            wait_log(wine, "Tap (%d, %d)" % (x, y))
            # Normalising to 0..65535 and back may round by one pixel.
            def near(p):
                return abs(p[0] - x) <= 1 and abs(p[1] - y) <= 1
            deadline = time.monotonic() + 10
            while not near(pointer_position(wine.xvfb.display)) and time.monotonic() < deadline:
                time.sleep(0.1)
            assert near(pointer_position(wine.xvfb.display)), pointer_position(wine.xvfb.display)
    finally:
        stop(agent)


def test_typed_text_reaches_a_window(wine, home, console):
    typed = os.path.join(home.root, "typed.txt")
    sink = wine.start(TEXT_SINK, [windows_path(typed)], {}, home.root, "sink")
    agent = None
    try:
        deadline = time.monotonic() + 30
        while not os.path.exists(typed + ".ready") and time.monotonic() < deadline:
            time.sleep(0.1)
        assert os.path.exists(typed + ".ready"), "the text sink never showed its window"
        agent, _, _ = start_agent(wine, home, console)
        # Latin text with accents, CJK, and a character beyond U+FFFF (a surrogate pair).
        text = "Gr\u00fc\u00dfe 42 \u4e2d\u6587 \U0001F600"
        console.send(json.dumps({"cmd": "type", "text": text}))
        wait_log(wine, "Type text: 13 chars")
        console.send('{"cmd":"key","name":"enter"}')
        deadline = time.monotonic() + 10
        got = b""
        while time.monotonic() < deadline:
            with open(typed, "rb") as f:
                got = f.read()
            if got.endswith(b"\n"):
                break
            time.sleep(0.1)
        assert got.decode("utf-8") == text + "\n"
    finally:
        if agent is not None:
            stop(agent)
        sink.kill()
        sink.wait()


def install_with_tools(home, tools, system_dir=None):
    """A copy of the agent in a folder of its own, and stand-in console tools in a system folder:
    by default a folder of the test's that the agent is sent to with tools_env (the agent takes
    every tool from the system folder by its full path and never searches for one); for an agent
    that the service starts, which the test's environment does not reach, the prefix's own
    system32 (system_dir; remove them again with remove_tools). tools: name -> {suffix: bytes},
    where a name may lie in a sub-folder ("WindowsPowerShell/v1.0/powershell").
    Returns the tools' folder and the agent's path."""
    bin_dir = os.path.join(home.root, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    exe = os.path.join(bin_dir, "mero-agent.exe")
    shutil.copy(AGENT, exe)
    tools_dir = system_dir or os.path.join(home.root, "system32")
    for name, files in tools.items():
        os.makedirs(os.path.dirname(os.path.join(tools_dir, name)), exist_ok=True)
        shutil.copy(TOOL_STANDIN, os.path.join(tools_dir, name + ".exe"))
        for suffix, data in files.items():
            with open(os.path.join(tools_dir, name + "." + suffix), "wb") as f:
                f.write(data)
    return tools_dir, exe


def remove_tools(tools_dir, names):
    for name in names:
        for suffix in ("exe", "args", "payload", "out", "code", "select"):
            path = os.path.join(tools_dir, name + "." + suffix)
            if os.path.exists(path):
                os.remove(path)


def tools_env(tools_dir):
    """The test setting that moves the agent's system folder to the stand-ins' folder."""
    return {"MERO_SYSTEM_DIR": windows_path(tools_dir)}


def prefix_system32(wine):
    return os.path.join(wine.prefix, "drive_c", "windows", "system32")


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def tool_calls(bin_dir, name):
    try:
        with open(os.path.join(bin_dir, name + ".args"), encoding="utf-8") as f:
            return [line.rstrip("\n").split("\t") for line in f]
    except FileNotFoundError:
        return []


def test_diagnostics_read_the_event_logs_and_windows_facts(wine, home, console):
    # Wine's Event Log API is a stub and wevtutil a silent one: the agent falls back to the tool,
    # and a stand-in plays the XML a German till's wevtutil prints (System in UTF-16 with its
    # byte order mark, Application in UTF-8), so the translated labels of the text form never
    # matter and the umlauts arrive intact.
    system_xml = fixture("wevtutil-qe-System-renderedxml-de.xml").decode("utf-8")
    bin_dir, exe = install_with_tools(home, {"wevtutil": {
        "select": b"2",
        "System.out": b"\xff\xfe" + system_xml.encode("utf-16-le"),
        "Application.out": fixture("wevtutil-qe-Application-renderedxml-de.xml")}})
    # Wine sets USERPROFILE itself: the log goes into the prefix's profile.
    app_log = os.path.join(wine.profile, "Documents", "brenix-devlog.txt")
    os.makedirs(os.path.dirname(app_log), exist_ok=True)
    with open(app_log, "wb") as f:
        f.write(b"".join(b"line %d\r\n" % i for i in range(100)))
    agent, _, _ = start_agent(wine, home, console, exe, tools_env(bin_dir))
    try:
        console.send('{"cmd":"diag"}')
        line, msg = console.next_message("diag", timeout=60)
        keys = [k for k, _ in dict(ordered_pairs(line))["diag"]]
        assert keys == ["uptime", "ramFreePct", "ramFreeMB", "diskFreeGB", "topRam", "errors", "appLog"]
        report = msg["diag"]
        assert 0 <= report["ramFreePct"] <= 100 and report["ramFreeMB"] > 0
        assert isinstance(report["diskFreeGB"], float) and report["diskFreeGB"] > 0
        # NtQuerySystemInformation lists Wine's processes with their working sets, the agent's too.
        assert 1 <= len(report["topRam"]) <= 6 and all(e.endswith("MB") for e in report["topRam"])
        assert any(e.startswith("mero-agent.exe ") for e in report["topRam"]), report["topRam"]
        # Both logs, newest first.
        assert [e.split(":", 3)[:3] for e in report["errors"]] == [
            ["2026-12-13T18", "01", "12 Application Error 1000"], ["2026-12-13T18", "01", "10 BrenixPOS 300"],
            ["2026-12-13T17", "58", "40 Service Control Manager 7031"],
            ["2026-12-13T06", "02", "11 Microsoft-Windows-Kernel-Power 41"], ["2026-12-12T23", "47", "05 Disk 7"]]
        assert report["errors"][4] == "2026-12-12T23:47:05 Disk 7: Das Ger\u00e4t \\Device\\Harddisk1\\DR1 hat einen fehlerhaften Block."
        assert report["appLog"] == ["line %d" % i for i in range(60, 100)]  # the last 40 lines
        calls = tool_calls(bin_dir, "wevtutil")
        assert sorted(c[:2] for c in calls) == [["qe", "Application"], ["qe", "System"]]
        assert all(c[2].startswith("/q:*[System[(Level=1 or Level=2)") and c[4:] == ["/rd:true", "/f:RenderedXml"]
                   for c in calls)
    finally:
        stop(agent)
        os.remove(app_log)


def test_self_update_swaps_the_running_exe(wine, home, console):
    # Wine has no curl.exe: a stand-in "downloads" the new build by copying it to curl's -o path.
    with open(AGENT, "rb") as f:
        old = f.read()
    new = old + b"\0mero-test-new-build\0"
    bin_dir, exe = install_with_tools(home, {"curl": {"payload": new}})
    agent, _, _ = start_agent(wine, home, console, exe, tools_env(bin_dir))
    try:
        console.send(json.dumps({"cmd": "update", "sha256": hashlib.sha256(new).hexdigest()}))
        statuses = [console.next_message("update", timeout=60)[1] for _ in range(3)]
        assert [(s["update"], s["detail"]) for s in statuses] == [
            ("downloading", "https://downloads.mero.invalid/downloads/mero-agent-win.exe"),
            ("swapping", "replacing binary"), ("restarting", "binary updated; exiting for service respawn")]
        assert agent.wait(timeout=30) == 0
        # The running .exe was renamed aside and the new build written in its place.
        with open(exe, "rb") as f:
            assert f.read() == new
        with open(exe + ".old", "rb") as f:
            assert f.read() == old
        [call] = tool_calls(bin_dir, "curl")
        assert call[:3] == ["-fsSL", "--max-time", call[2]] and call[3] == "-o"
        assert call[5] == "https://downloads.mero.invalid/downloads/mero-agent-win.exe"

        # The new build removes the old one when it starts.
        agent, _, _ = start_agent(wine, home, console, exe, tools_env(bin_dir))
        deadline = time.monotonic() + 20
        while os.path.exists(exe + ".old") and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not os.path.exists(exe + ".old")
    finally:
        stop(agent)


def test_tools_are_never_searched_for(wine, home, console):
    # A system without curl.exe (Windows 10 1607), and a curl.exe that a user put on the search
    # path and beside the agent: the agent never runs it, warns once and falls back to the
    # system's PowerShell (a stand-in that downloads nothing, so the update then fails).
    powershell = "WindowsPowerShell/v1.0/powershell"
    tools_dir, exe = install_with_tools(home, {powershell: {}})
    planted = os.path.join(home.root, "planted")
    os.makedirs(planted, exist_ok=True)
    for folder in (planted, os.path.dirname(exe)):
        shutil.copy(TOOL_STANDIN, os.path.join(folder, "curl.exe"))
    env = dict(tools_env(tools_dir), WINEPATH=windows_path(planted))
    agent, _, _ = start_agent(wine, home, console, exe, env)
    try:
        console.send(json.dumps({"cmd": "update", "sha256": "0" * 64}))
        while (status := console.next_message("update", timeout=60)[1])["update"] == "downloading":
            pass
        assert status["update"] == "fail", status
        [call] = tool_calls(tools_dir, powershell)
        assert call[:4] == ["-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"]
        assert tool_calls(planted, "curl") == [] and tool_calls(os.path.dirname(exe), "curl") == []
        warnings = [line for line in read_log(wine).splitlines() if "falling back to PowerShell" in line]
        assert len(warnings) == 1 and "curl.exe unavailable (" in warnings[0], warnings
    finally:
        stop(agent)


DEFAULT_SERVER_HOST = os.environ.get("MERO_TEST_SERVER_HOST", "mero.invalid")
SERVICE = "MeroAgentTest"


@pytest.fixture
def hosts_file(home):
    """The build's default server host named as 127.0.0.1, in this test's own mount namespace."""
    hosts = os.path.join(home.root, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost %s\n" % DEFAULT_SERVER_HOST)
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    yield
    subprocess.run(["umount", "/etc/hosts"], check=False)


def sc(wine, home, *args):
    """Runs Wine's sc.exe; its output goes to a file (Wine's background processes may hold pipes)."""
    code, out = wine.run("sc", list(args), {}, home.root, "sc", timeout=60)
    return code, out.decode("utf-8", "replace")


def service_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [line.split("] ", 1)[1].rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


def wait_service_line(path, line, timeout=30):
    deadline = time.monotonic() + timeout
    while line not in service_lines(path) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert line in service_lines(path), service_lines(path)


def test_service_starts_the_agent_and_installs_a_handed_over_update(wine, home, hosts_file):
    # The agent the service starts has no arguments: it dials the default server host, port 25900.
    console = Console(os.path.join(home.root, "out"), port=25900)
    with open(AGENT, "rb") as f:
        old = f.read()
    new = old + b"\0mero-test-new-build\0"
    # The service runs curl.exe from the system folder, where Wine has none: a stand-in there.
    bin_dir, exe = install_with_tools(home, {"curl": {"payload": new}}, prefix_system32(wine))
    # The point-of-sale software's C:\Brenix with a file of its own, and a C:\ProgramData\Mero
    # that another account made before the service ever ran, with something planted in it.
    drive_c = os.path.join(wine.prefix, "drive_c")
    brenix = os.path.join(drive_c, "Brenix")
    request_dir = os.path.join(drive_c, "ProgramData", "Mero")
    for folder in (brenix, request_dir):
        os.makedirs(folder, exist_ok=True)
    for entry in os.listdir(os.path.dirname(request_dir)):
        if entry.startswith("Mero.foreign-"):
            shutil.rmtree(os.path.join(os.path.dirname(request_dir), entry))
    journal = os.path.join(brenix, "journal.db")
    with open(journal, "wb") as f:
        f.write(b"sale 1\n")
    os.chmod(journal, 0o664)
    brenix_mode, journal_mode = os.stat(brenix).st_mode, os.stat(journal).st_mode
    with open(os.path.join(request_dir, "planted.txt"), "w") as f:
        f.write("planted")
    os.chown(request_dir, 65534, 65534)  # Wine names any other Unix account as another SID
    service_log = os.path.join(brenix, "mero-service.log")
    if os.path.exists(service_log):
        os.remove(service_log)
    sc(wine, home, "delete", SERVICE)
    try:
        code, out = sc(wine, home, "create", SERVICE, "binPath=", '"%s" --service' % windows_path(exe), "start=",
                       "demand")
        assert code == 0, out
        code, out = sc(wine, home, "start", SERVICE)
        assert code == 0, out
        # The service launched the agent with the user token of the console session.
        _, hello = console.next_message("hello", timeout=60)
        assert hello["os"] == "windows" and (hello["w"], hello["h"]) == (WIDTH, HEIGHT)
        console.send('{"cmd":"ping"}')
        assert console.next_message("pong", timeout=20)[0] == '{"pong":"here","detail":""}'
        wait_service_line(service_log, "service started")
        lines = service_lines(service_log)
        # The service sets its recovery once at start (Wine's service manager keeps no recovery
        # and refuses the failure-actions flag, so the line says it was not set); its folders
        # are its own now.
        assert lines[0] == "service started" and lines[1].startswith("recovery actions "), lines
        assert not any(line.startswith("rights of ") for line in lines), lines
        # The other account's folder went aside whole and a fresh one took its place.
        [moved] = [line for line in lines if line.startswith("C:\\ProgramData\\Mero belonged to ")]
        aside = moved.rsplit(": moved aside to C:\\ProgramData\\", 1)[1]
        assert aside.startswith("Mero.foreign-"), moved
        with open(os.path.join(drive_c, "ProgramData", aside, "planted.txt")) as f:
            assert f.read() == "planted"
        assert os.listdir(request_dir) == [] and os.stat(request_dir).st_uid != 65534
        # The point-of-sale software's folder and file are as they were, and it can still write.
        assert (os.stat(brenix).st_mode, os.stat(journal).st_mode) == (brenix_mode, journal_mode)
        code, _ = wine.run("cmd", ["/c", "echo sale 2 >>C:\\Brenix\\journal.db"], {}, home.root, "pos", timeout=60)
        assert code == 0
        with open(journal, "rb") as f:
            assert f.read().startswith(b"sale 1\nsale 2")
        started = [line for line in lines if line.startswith("agent started pid=")]
        assert started and started[0].endswith(" as=user"), lines

        # A link planted at the request path towards a folder is left alone, and so is what lies
        # behind it. (Wine makes no junctions; it shows a link of the Linux side as a folder or a link.)
        target = os.path.join(home.root, "squat-target")
        os.makedirs(target)
        with open(os.path.join(target, "sentinel"), "w") as f:
            f.write("keep me")
        request = os.path.join(request_dir, "update-request.json")
        os.symlink(target, request)
        deadline = time.monotonic() + 30
        while not any(line.startswith("update request refused: the request path is ")
                      for line in service_lines(service_log)):
            assert time.monotonic() < deadline, service_lines(service_log)
            time.sleep(0.2)
        refusals = [line for line in service_lines(service_log) if line.startswith("update request refused: ")]
        assert refusals[-1] in ("update request refused: the request path is a link; left alone",
                                "update request refused: the request path is a folder; left alone"), refusals
        assert os.path.islink(request) and os.listdir(target) == ["sentinel"]
        os.remove(request)

        # An update handed over in the request file (Wine lets the agent swap itself, so the test
        # writes the request as an agent without that right would): the service downloads it
        # through curl.exe, installs it, ends the agent and exits with code 3.
        url = "https://downloads.mero.invalid/downloads/mero-agent-win-2.exe"
        with open(request, "w") as f:
            json.dump({"sha256": hashlib.sha256(new).hexdigest(), "url": url}, f)
        wait_service_line(service_log, "update installed; restarting")
        assert service_lines(service_log)[-2:] == ["update requested: " + url, "update installed; restarting"]
        console.wait_event("disconnected", timeout=30)
        assert os.listdir(request_dir) == []
        with open(exe, "rb") as f:
            assert f.read() == new
        with open(exe + ".old", "rb") as f:
            assert f.read() == old
        assert tool_calls(bin_dir, "curl")[0][-1] == url

        # Started again (the service manager's recovery action on a PC), the new build's service
        # has it on trial. Made a build whose agent ends at once, it is rolled back after three
        # such ends: the previous build is put back, the new one is not taken again, and the
        # service exits with code 3 for the previous build's service to take over.
        flag = exe + ".test-exit-at-start"
        open(flag, "w").close()
        code, out = start_service(wine, home)
        assert code == 0, out
        rolled_back = "update rolled back: the new build's agent ended abnormally 3 times; previous build restored"
        wait_service_line(service_log, rolled_back, timeout=60)
        lines = service_lines(service_log)
        assert "new build on trial" in lines
        assert sum(line.startswith("restarting agent: agent exited") for line in lines) >= 3, lines
        with open(exe, "rb") as f:
            assert f.read() == old
        with open(exe + ".rolled-back") as f:
            assert f.read() == hashlib.sha256(new).hexdigest()
        assert not os.path.exists(exe + ".old") and not os.path.exists(exe + ".trial")

        # The previous build's service starts its agent; a stop ends both.
        os.remove(flag)
        code, out = start_service(wine, home)
        assert code == 0, out
        console.next_message("hello", timeout=60)
        assert not os.path.exists(exe + ".failed")
        code, out = sc(wine, home, "stop", SERVICE)
        assert code == 0, out
        console.wait_event("disconnected", timeout=30)
        wait_service_line(service_log, "service stopped")
        assert service_lines(service_log)[-1] == "service stopped"
    finally:
        sc(wine, home, "stop", SERVICE)
        sc(wine, home, "delete", SERVICE)
        console.close()
        remove_tools(bin_dir, ["curl"])


def start_service(wine, home, service=SERVICE, timeout=60):
    """sc start, again until the service manager has seen the last service process end."""
    deadline = time.monotonic() + timeout
    while True:
        code, out = sc(wine, home, "start", service)
        if code == 0 or time.monotonic() > deadline:
            return code, out
        time.sleep(1)


def test_install_script_sets_up_the_service():
    # Neither PowerShell nor working recovery actions exist under Wine (sc failure reports success
    # and keeps nothing), so the install script's own commands are what is checked here.
    script = os.path.join(os.path.dirname(__file__), "..", "..", "..", "packaging", "windows", "install-service.ps1")
    with open(script, encoding="utf-8") as f:
        text = f.read()
    assert '$ServiceName = "MeroAgent"' in text
    assert "$binPath = '\"' + $Exe + '\" --service'" in text
    # The quoted path reaches the service manager as one value, never through native-argument
    # passing (Windows PowerShell 5.1 mangles embedded quotes there).
    assert "New-Service -Name $ServiceName -BinaryPathName $binPath" in text
    assert "-MethodName Change -Arguments @{\n    PathName = $binPath" in text
    assert "sc.exe create" not in text and "sc.exe delete" not in text
    assert "sc.exe failure $ServiceName reset= 86400 actions= restart/5000/restart/5000/restart/30000" in text
    assert "sc.exe failureflag $ServiceName 1" in text
    # A 32-bit PowerShell reads $env:ProgramFiles as "Program Files (x86)": both scripts take the
    # 64-bit folder.
    uninstall = os.path.join(os.path.dirname(script), "uninstall-service.ps1")
    with open(uninstall, encoding="utf-8") as f:
        uninstall_text = f.read()
    for body in (text, uninstall_text):
        assert "(Join-Path ${env:ProgramW6432} \"Mero\")" in body and "$env:ProgramFiles" not in body
    # Service and agents are stopped before the copy, and the copy comes before any registration.
    assert text.index("Stop-Service") < text.index("Stop-Process") < text.index("Copy-Item") < text.index("New-Service")


def on_private_lan(recorded):
    """A till's recorded tool output moved onto the test's private network (192.168.1.x becomes
    192.168.77.x): the sweep then probes only hosts of this test's own namespaces."""
    return recorded.replace(b"192.168.1.", b"192.168.77.")


def test_sweep_reads_route_and_arp_output_of_windows(wine, home, console, private_lan):
    # Wine has no route.exe and only a silent arp.exe: stand-ins print a till's recorded output.
    bin_dir, exe = install_with_tools(home, {
        "route": {"out": on_private_lan(fixture("route-print-4.txt"))},
        "arp": {"out": on_private_lan(fixture("arp-a-N.txt"))}})
    agent, _, hello = start_agent(wine, home, console, exe, tools_env(bin_dir))
    try:
        assert hello["lan"] == "192.168.77.10"
        console.send('{"cmd":"netscan","range":null}')
        started, _ = console.next_message("netscan", timeout=10)
        assert started == '{"detail":"192.168.77.0/24, 253 addresses","netscan":"started"}'
        done_line, done = console.next_message("netscan", timeout=90)
        # The default route of the lowest metric; the adapter as GetAdaptersAddresses names it.
        assert done["self"] == {"ip": "192.168.77.10", "prefix": 24, "gw": "192.168.77.1", "iface": "br0",
                                "type": "ethernet"}
        # Open ports found by connecting; hardware addresses from the recorded ARP table, whose
        # entries stand for hosts even when no port answers (.31 is "invalid" and left out).
        hosts = [{k: v for k, v in h.items() if k != "rtt"} for h in done["hosts"]]
        assert hosts == [
            {"ip": "192.168.77.1", "mac": "a0:63:91:2b:3c:4d", "open": [80], "via": "tcp"},
            {"ip": "192.168.77.20", "mac": "00:1b:21:3a:4b:5c", "open": [80, 9100], "via": "tcp"},
        ]
        assert done["arp"] is True and done["cut"] is False
        assert tool_calls(bin_dir, "route") == [["print", "-4"]]
        assert tool_calls(bin_dir, "arp") == [["-a", "-N", "192.168.77.10"]]
    finally:
        stop(agent)


def test_hub_link_over_winsock(wine, home, console):
    # The stand-in hub of the Linux build on 127.0.0.1:8790: found without a sweep, linked through
    # Beast over Winsock, and streamed to.
    hub = Hub(os.path.join(home.root, "hub-out"))
    agent = None
    try:
        agent, _, server_hello = start_agent(wine, home, console)
        hub.wait_event("agent connected", timeout=60)
        line = hub.next_line(timeout=20)
        assert [k for k, _ in ordered_pairs(line)] == HELLO_KEYS
        hello = json.loads(line)
        assert (hello["os"], hello["w"], hello["h"], hello["id"]) == ("windows", WIDTH, HEIGHT, server_hello["id"])
        assert hello["canStream"] is True and hello["usbCapabilities"] == []
        wait_log(wine, "Shop hub found at 127.0.0.1, offering this screen to the room")

        hub.send('{"cmd":"ping"}')
        assert hub.next_line(timeout=20) == '{"detail":"hub link","pong":"here"}'
        hub.send('{"cmd":"tap","x":1,"y":2}')
        hub.send('{"cmd":"start","width":640}')
        wait_log(wine, "H.264 encoder ready: 640x480 at 2000000 bps", timeout=30)
        for colour in ("#cc3333", "#33cc33", "#3366cc"):
            wine.xvfb.run("xsetroot", "-solid", colour)
            time.sleep(0.3)
        hub.send("!close")
        wait_log(wine, "Shop hub link closed", timeout=20)
        assert "Hub link is for watching only; ignored tap (x 1, y 2, button none)" in read_log(wine)
        codec, w, h, frames = probe(os.path.join(hub.out_dir, "stream-1.h264"))
        assert (codec, w, h) == ("h264", 640, 480) and frames >= 3
    finally:
        if agent is not None:
            stop(agent)
        hub.close()


def usb_status(console, bridge, state, timeout=20):
    while True:
        _, msg = console.next_message("usbStatus", timeout)
        if msg["usbStatus"]["bridgeId"] == bridge and msg["usbStatus"]["state"] == state:
            return msg["usbStatus"]


def test_usb_list_and_raw_client_bridges_over_winsock(wine, home, console):
    # Windows USB access is not there yet: the list is empty. The client bridges are the portable
    # code over Winsock: local endpoints, the relay link, and the fall-back from a busy port.
    relay = Relay()
    agent = None
    apps = []
    try:
        agent, _, _ = start_agent(wine, home, console)
        _, listed = console.next_message("usbList", timeout=20)
        assert listed["usbList"] == []

        with socket.socket() as probe_port:
            probe_port.bind(("127.0.0.1", 0))
            wanted = probe_port.getsockname()[1]
        endpoints = {}
        for bridge in ("printer", "drawer"):
            console.send(json.dumps({"cmd": "usb_bind", "bridgeId": bridge, "mode": "raw", "role": "client",
                                     "deviceId": "1-1", "relayHost": "127.0.0.1", "relayPort": relay.port,
                                     "token": "pairing-token-" + bridge, "localPort": wanted}))
            active = usb_status(console, bridge, "active")
            endpoints[bridge] = active["localEndpoint"]
        # The first has the port asked for; the second finds it taken (SO_EXCLUSIVEADDRUSE) and
        # takes another instead of sharing it.
        assert endpoints["printer"] == "tcp://127.0.0.1:%d" % wanted
        assert endpoints["drawer"].startswith("tcp://127.0.0.1:") and endpoints["drawer"] != endpoints["printer"]

        host = relay.peer("printer", "host", "pairing-token-printer")
        app = socket.create_connection(("127.0.0.1", wanted), timeout=20)
        apps += [host, app]
        assert read_exactly(host, 3) == b"OK\n"
        app.sendall(b"\x1b@receipt line\n")
        assert read_exactly(host, 15) == b"\x1b@receipt line\n"
        host.sendall(b"\x12status")
        assert read_exactly(app, 7) == b"\x12status"

        console.send('{"cmd":"usb_unbind","bridgeId":"printer"}')
        stopped = usb_status(console, "printer", "stopped")
        assert (stopped["bytesTx"], stopped["bytesRx"]) == (15, 7)
        assert app.recv(10) == b""  # the pump ended with the bridge
    finally:
        for s in apps:
            s.close()
        if agent is not None:
            stop(agent)
        relay.close()


@pytest.fixture
def com_port(wine):
    """A pseudo-terminal pair: COM7 of the Wine prefix is its slave end, the test holds the master."""
    master, slave = os.openpty()
    link = os.path.join(wine.prefix, "dosdevices", "com7")
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.ttyname(slave), link)
    yield master
    os.unlink(link)
    os.close(slave)
    os.close(master)


def test_serial_host_bridges_a_com_port_through_the_relay(wine, home, console, com_port):
    master = com_port
    relay = Relay()
    agent = None
    far = None
    try:
        agent, _, _ = start_agent(wine, home, console)
        console.send(json.dumps({"cmd": "usb_bind", "bridgeId": "scale", "mode": "serial", "role": "host",
                                 "deviceId": "ser-9", "relayHost": "127.0.0.1", "relayPort": relay.port,
                                 "token": "pairing-token-scale", "serialPort": "COM7", "baud": 9600}))
        active = usb_status(console, "scale", "active")
        assert active["detail"] == "Serial bridge active: COM7 @ 9600 baud"
        attrs = termios.tcgetattr(master)  # the line settings SetCommState gave the port
        assert attrs[5] == termios.B9600
        assert attrs[2] & termios.CSIZE == termios.CS8
        assert attrs[2] & (termios.PARENB | termios.CSTOPB | termios.CRTSCTS) == 0

        far = relay.peer("scale", "client", "pairing-token-scale")
        assert read_exactly(far, 3) == b"OK\n"
        # Both ways at once: reads and writes of the two bridge threads share the port.
        size = 100_000
        exchange_both_ways(master, far, size)

        console.send('{"cmd":"usb_unbind","bridgeId":"scale"}')
        stopped = usb_status(console, "scale", "stopped")
        assert stopped["detail"] == "Serial host stopped"
        assert (stopped["bytesRx"], stopped["bytesTx"]) == (size, size)

        # A port that is not there: the system's error, and the bridge ends.
        console.send(json.dumps({"cmd": "usb_bind", "bridgeId": "none", "mode": "serial", "role": "host",
                                 "deviceId": "ser-9", "relayHost": "127.0.0.1", "relayPort": relay.port,
                                 "token": "pairing-token-none", "serialPort": "COM9"}))
        error = usb_status(console, "none", "error")
        assert error["detail"].startswith("Failed to open serial port COM9 (115200 baud): ")
        assert error["detail"].endswith(" (os error 2)") or error["detail"].endswith(" (os error 3)"), error
    finally:
        if far is not None:
            far.close()
        if agent is not None:
            stop(agent)
        relay.close()
