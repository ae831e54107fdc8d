"""The Windows agent as a fleet installs and runs it, under Wine: the MSI package of the Release
build without test hooks (its tables, install, upgrade, removal), that build ignoring the test
settings, and two self-updates in a row while the service runs.

Wine runs no recovery actions of the service manager: where a PC's recovery would start the
service again after it made way for a new build, the test starts it."""
import hashlib
import json
import os
import shutil
import subprocess
import time

import pytest

from mero_blackbox import Console, stop
from test_windows_agent import (AGENT, hosts_file, install_with_tools, prefix_system32, remove_tools, sc,  # noqa: F401
                                service_lines, start_service, wait_service_line)
from wine_session import windows_path

RELEASE = os.environ.get("MERO_WINDOWS_RELEASE_BUILD", "")
MSI = os.path.join(RELEASE, "packaging", "windows", "mero-agent.msi")
RELEASE_EXE = os.path.join(RELEASE, "src", "main", "mero-agent.exe")
WXS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "packaging", "windows", "mero-agent.wxs")
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\MeroAgent"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
needs_package = pytest.mark.skipif(not (RELEASE and os.path.exists(MSI)),
                                   reason="no MSI package of a Release build (MERO_WINDOWS_RELEASE_BUILD)")


def msi_table(path, table):
    """The table's rows as dictionaries (msiinfo export: names, types, table name, then rows)."""
    out = subprocess.run(["msiinfo", "export", path, table], check=True, capture_output=True, text=True).stdout
    lines = out.rstrip("\n").split("\n")
    names = lines[0].split("\t")
    return [dict(zip(names, line.split("\t"))) for line in lines[3:]]


def drive_c(wine, *parts):
    return os.path.join(wine.prefix, "drive_c", *parts)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def reg_query(wine, home, key, *options):
    code, out = wine.run("reg", ["query", key, *options], {}, home.root, "reg", timeout=60)
    return code, out.decode("utf-8", "replace")


def msiexec(wine, home, *args):
    code, _ = wine.run("msiexec", list(args), {}, home.root, "msiexec", timeout=240)
    return code


@needs_package
def test_package_tables():
    [service] = msi_table(MSI, "ServiceInstall")
    assert (service["Name"], service["ServiceType"], service["StartType"], service["StartName"],
            service["Arguments"]) == ("MeroAgent", "16", "2", "LocalSystem", "--service")  # own process, automatic
    [control] = msi_table(MSI, "ServiceControl")
    # Started on install; stopped on install and removal; deleted on removal.
    assert (control["Name"], int(control["Event"]), control["Wait"]) == ("MeroAgent", 0x01 | 0x02 | 0x20 | 0x80, "1")
    [exe] = msi_table(MSI, "File")
    assert exe["FileName"].endswith("mero-agent.exe") and int(exe["FileSize"]) == os.path.getsize(RELEASE_EXE)
    directories = {row["Directory"]: row for row in msi_table(MSI, "Directory")}
    assert directories["INSTALLDIR"]["Directory_Parent"] == "ProgramFiles64Folder"
    assert directories["INSTALLDIR"]["DefaultDir"].endswith("Mero")
    properties = {row["Property"]: row["Value"] for row in msi_table(MSI, "Property")}
    with open(os.path.join(os.path.dirname(WXS), "..", "..", "src", "protocol", "messages.h")) as f:
        assert 'AGENT_VERSION = "%s"' % properties["ProductVersion"] in f.read()
    # A newer version, and a rebuilt one of the same version, removes the installed one first
    # (maximum inclusive, 512, beside migrate features, 1); the package never goes back to an
    # older one, and the same version is no downgrade (minimum exclusive).
    upgrade = {row["ActionProperty"]: row for row in msi_table(MSI, "Upgrade")}
    assert set(upgrade) == {"WIX_UPGRADE_DETECTED", "WIX_DOWNGRADE_DETECTED"}
    older, newer = upgrade["WIX_UPGRADE_DETECTED"], upgrade["WIX_DOWNGRADE_DETECTED"]
    assert (older["VersionMin"], older["VersionMax"], int(older["Attributes"])) == ("", properties["ProductVersion"], 513)
    assert (newer["VersionMin"], int(newer["Attributes"]) & 0x100) == (properties["ProductVersion"], 0)
    # Removal takes what updates left beside the program, and its folder; nothing else.
    removed = sorted((row["FileName"], row["DirProperty"], row["InstallMode"]) for row in msi_table(MSI, "RemoveFile"))
    assert removed == [("", "INSTALLDIR", "2")] + [(f"mero-agent.exe.{side}", "INSTALLDIR", "2") for side in (
        "failed", "new", "old", "old*", "rolled-back", "trial")]


@needs_package
def test_release_build_ignores_the_test_settings(wine, home, console):
    # The packaged program takes C:\Brenix whatever MERO_BRENIX_DIR says.
    brenix = drive_c(wine, "Brenix")
    os.makedirs(brenix, exist_ok=True)
    agent = wine.start(RELEASE_EXE, ["127.0.0.1", str(console.port)],
                       {"MERO_BRENIX_DIR": windows_path(home.brenix),
                        "MERO_PROGRAMDATA_DIR": windows_path(home.programdata)}, home.root)
    try:
        _, hello = console.next_message("hello", timeout=60)
        assert read(os.path.join(brenix, "device-id")).decode() == hello["id"]
        assert os.listdir(home.brenix) == [] and os.listdir(home.programdata) == []
    finally:
        stop(agent)


def upgrade_package(home, step=1):
    """The same program packaged again as the build does, `step` patch versions on (0: a rebuild of
    the same version, a product of its own)."""
    version = {row["Property"]: row["Value"] for row in msi_table(MSI, "Property")}["ProductVersion"]
    major, minor, patch = version.split(".")
    newer = "%s.%s.%d" % (major, minor, int(patch) + step)
    path = os.path.join(home.root, "mero-agent-%s-%d.msi" % (newer, step))
    # wixl takes a file's source relative to the folder it runs in.
    subprocess.run(["wixl", "-a", "x64", "-D", "Version=" + newer, "-D", "AgentExe=" + os.path.basename(RELEASE_EXE),
                    "-o", path, os.path.abspath(WXS)], check=True, capture_output=True, cwd=os.path.dirname(RELEASE_EXE))
    subprocess.run(["sh", os.path.join(os.path.dirname(WXS), "patch-package.sh"), path], check=True, capture_output=True)
    return path


def installed_products(wine, home):
    """How many products called "Mero agent" the installer has registered."""
    _, listing = reg_query(wine, home, UNINSTALL_KEY, "/s")
    return sum(1 for line in listing.splitlines() if "DisplayName" in line and line.rstrip().endswith("Mero agent"))


@needs_package
def test_package_installs_upgrades_and_uninstalls(wine, home, hosts_file):
    console = Console(os.path.join(home.root, "out"), port=25900)
    program = drive_c(wine, "Program Files", "Mero", "mero-agent.exe")
    device_id = drive_c(wine, "Brenix", "device-id")
    service_log = drive_c(wine, "Brenix", "mero-service.log")
    rebuilt = upgrade_package(home, step=0)
    upgrade = upgrade_package(home)
    installed = None
    try:
        assert msiexec(wine, home, "/i", windows_path(MSI), "/qn") == 0
        installed = MSI
        assert read(program) == read(RELEASE_EXE)
        code, key = reg_query(wine, home, SERVICE_KEY)
        assert code == 0, key
        # Windows Installer writes the path in quotes; Wine's leaves them out.
        assert "mero-agent.exe" in key and "--service" in key and "LocalSystem" in key
        assert "0x2" in key.split("Start", 1)[1].split("\n", 1)[0]  # automatic start
        # The package started the service, and the service its agent, which dials the default host.
        _, hello = console.next_message("hello", timeout=90)
        wait_service_line(service_log, "service started")
        identity = read(device_id)
        assert hello["id"] == identity.decode()
        assert installed_products(wine, home) == 1

        # A rebuilt package of the same version replaces the installed product.
        assert msiexec(wine, home, "/i", windows_path(rebuilt), "/qn") == 0
        installed = rebuilt
        _, hello = console.next_message("hello", timeout=90)
        assert installed_products(wine, home) == 1

        assert msiexec(wine, home, "/i", windows_path(upgrade), "/qn") == 0
        installed = upgrade
        _, hello = console.next_message("hello", timeout=90)  # the upgraded service's agent
        assert read(device_id) == identity and hello["id"] == identity.decode()
        assert read(program) == read(RELEASE_EXE)
        assert service_lines(service_log).count("service started") >= 3
        assert installed_products(wine, home) == 1

        # What updates leave beside the program goes with it, and so does its folder. (Wine's
        # installer takes no wildcard in RemoveFile, so the exact names stand for the pattern here.)
        for name in ("mero-agent.exe.old", "mero-agent.exe.new", "mero-agent.exe.trial", "mero-agent.exe.failed",
                     "mero-agent.exe.rolled-back"):
            with open(os.path.join(os.path.dirname(program), name), "wb") as f:
                f.write(b"MZ")
        assert msiexec(wine, home, "/x", windows_path(upgrade), "/qn") == 0
        installed = None
        console.wait_event("disconnected", timeout=60)
        assert reg_query(wine, home, SERVICE_KEY)[0] != 0
        assert not os.path.exists(os.path.dirname(program))
        assert installed_products(wine, home) == 0
        # The agent's data is not the package's.
        assert read(device_id) == identity
        assert service_lines(service_log)[-1] == "service stopped", service_lines(service_log)
    finally:
        if installed:
            msiexec(wine, home, "/x", windows_path(installed), "/qn")
        console.close()


SERVICE = "MeroAgentFleetTest"


def test_two_self_updates_in_a_row_while_the_service_runs(wine, home, hosts_file):
    console = Console(os.path.join(home.root, "out"), port=25900)
    first = read(AGENT)
    builds = [first, first + b"\0mero-test-build-2\0", first + b"\0mero-test-build-3\0"]
    # The service's agent takes curl.exe from the system folder: a stand-in there.
    bin_dir, exe = install_with_tools(home, {"curl": {"payload": builds[1]}}, prefix_system32(wine))
    service_log = drive_c(wine, "Brenix", "mero-service.log")
    os.makedirs(os.path.dirname(service_log), exist_ok=True)
    if os.path.exists(service_log):
        os.remove(service_log)
    sc(wine, home, "delete", SERVICE)
    try:
        code, out = sc(wine, home, "create", SERVICE, "binPath=", '"%s" --service' % windows_path(exe), "start=", "demand")
        assert code == 0, out
        code, out = start_service(wine, home, SERVICE)
        assert code == 0, out
        console.next_message("hello", timeout=60)
        for n in (1, 2):
            with open(os.path.join(bin_dir, "curl.payload"), "wb") as f:
                f.write(builds[n])
            console.send(json.dumps({"cmd": "update", "sha256": hashlib.sha256(builds[n]).hexdigest()}))
            while console.next_message("update", timeout=60)[1]["update"] != "restarting":
                pass
            # The agent swapped the file the service runs from: the service makes way.
            deadline = time.monotonic() + 30
            while service_lines(service_log).count("program replaced; restarting") < n:
                assert time.monotonic() < deadline, service_lines(service_log)
                time.sleep(0.2)
            assert read(exe) == builds[n] and read(exe + ".old") == builds[n - 1]
            # A PC's recovery would start it again now.
            code, out = start_service(wine, home, SERVICE)
            assert code == 0, out
            console.next_message("hello", timeout=60)
        # The newest build is on trial: its service keeps the replaced build until the agent has run
        # for a few minutes, and the agent left it alone at its start.
        assert read(exe) == builds[2] and read(exe + ".old") == builds[1]
        assert os.path.exists(exe + ".trial")
        lines = service_lines(service_log)
        assert lines.count("service started") == 3 and "update failed" not in "\n".join(lines)
        assert lines.count("new build on trial") == 2
    finally:
        sc(wine, home, "stop", SERVICE)
        sc(wine, home, "delete", SERVICE)
        console.close()
        remove_tools(bin_dir, ["curl"])
