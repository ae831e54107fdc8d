"""A Wine session of its own for the Windows black-box tests: a private Xvfb, a wineserver started
inside the test's network namespace (Wine reads the adapters from the namespace its server runs
in) and Wine's background processes started once, before any agent, with their output in files."""
import os
import subprocess
import time

import pytest

from mero_blackbox import require_netns
from mero_xvfb import Xvfb

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
WIDTH, HEIGHT = 1024, 768
# A COM port that Wine's mount manager lists in HARDWARE\DEVICEMAP\SERIALCOMM: it maps the ports
# of HKLM\Software\Wine\Ports when it starts (a link made in dosdevices later is never listed),
# so the value points at a link of the prefix that a test aims at a pseudo-terminal of its own.
MAPPED_PORT = "COM5"


def windows_path(unix_path):
    """The path as a Windows program under Wine sees it (Wine's Z: drive is the Unix root)."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


class WineSession:
    def __init__(self, prefix, xvfb):
        self.prefix = prefix
        self.xvfb = xvfb
        # Wine links the profile's Documents, Desktop and so on to HOME: a folder of the prefix's
        # own stands in, so no test ever writes into a real home folder.
        home = os.path.join(prefix, "home")
        os.makedirs(home, exist_ok=True)
        self.base_env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                             DISPLAY=xvfb.display, HOME=home)
        self._boot()
        mapped = os.path.join(prefix, "dosdevices", MAPPED_PORT.lower())
        if not (os.path.islink(mapped) and os.readlink(mapped) == self.port_link):
            # A new prefix: the mapping is read at the next start of Wine's services.
            self.reg("add", "HKLM\\Software\\Wine\\Ports", "/v", MAPPED_PORT, "/d", self.port_link, "/f")
            self._boot()
        # A prefix made before HOME was private links to the old home: real folders instead.
        profile = self.profile
        for entry in os.listdir(profile):
            path = os.path.join(profile, entry)
            if os.path.islink(path):
                os.unlink(path)
                os.makedirs(path)

    def _boot(self):
        subprocess.run([WINESERVER, "-k"], env=self.base_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], env=self.base_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-p"], env=self.base_env, check=True)
        with open(os.path.join(self.prefix, "wineboot.log"), "wb") as log:
            subprocess.run([WINE, "wineboot"], env=self.base_env, stdin=subprocess.DEVNULL, stdout=log,
                           stderr=log, check=True, timeout=180)

    @property
    def port_link(self):
        """The link of the prefix that MAPPED_PORT opens (Wine follows it at every open)."""
        return os.path.join(self.prefix, "mapped-com-port")

    def reg(self, *args, timeout=60):
        """Wine's reg.exe with these arguments; its exit code."""
        return subprocess.run([WINE, "reg", *args], env=self.base_env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout).returncode

    @property
    def profile(self):
        """The profile folder of the prefix's user (USERPROFILE), as a Unix path."""
        return os.path.join(self.prefix, "drive_c", "users", os.environ.get("USER", "root"))

    @property
    def local_appdata(self):
        """LOCALAPPDATA of the prefix's user, as a Unix path."""
        return os.path.join(self.profile, "AppData", "Local")

    def start(self, exe, args, env, out_dir, name="agent"):
        """Starts a Windows program; its output goes to files (never pipes: a Wine process may
        hand them on to background processes that outlive it)."""
        full = dict(self.base_env)
        full.update(env)
        out = open(os.path.join(out_dir, name + ".out"), "wb")
        err = open(os.path.join(out_dir, name + ".err"), "wb")
        proc = subprocess.Popen([WINE, exe, *args], env=full, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        out.close()
        err.close()
        return proc

    def run(self, exe, args, env, out_dir, name, timeout=60):
        proc = self.start(exe, args, env, out_dir, name)
        code = proc.wait(timeout=timeout)
        with open(os.path.join(out_dir, name + ".out"), "rb") as f:
            return code, f.read()

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.base_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.2)


@pytest.fixture(scope="session")
def wine():
    require_netns()
    x = Xvfb("%dx%dx24" % (WIDTH, HEIGHT))
    session = WineSession(os.environ["MERO_WINE_PREFIX"], x)
    yield session
    session.close()
    x.close()
