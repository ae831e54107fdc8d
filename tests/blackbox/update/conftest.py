"""Fixtures of the update black-box tests. Everything runs inside tests/harness/netns-run, whose
private mount namespace lets the tests give themselves a private folder (on a tmpfs of its own), an
X socket folder of their own, an empty logind seat folder, and a hosts file that names the build's download host and
default server host as 127.0.0.1; an HTTPS server with a throw-away certificate plays the
download host."""
import functools
import http.server
import ipaddress
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))

from mero_blackbox import require_netns  # noqa: E402


def split_host(text, default_port):
    host, _, port = text.rpartition(":")
    if host and port.isdigit():
        return host, int(port)
    return text, default_port


def is_ip(host):
    try:
        ipaddress.ip_address(host)
        return True
    except ValueError:
        return False


class Sandbox:
    def __init__(self, private):
        self.private = private
        self.download_host_setting = os.environ["MERO_TEST_DOWNLOAD_HOST"]
        self.download_host, self.download_port = split_host(self.download_host_setting, 443)
        self.server_host = os.environ.get("MERO_TEST_SERVER_HOST", "")


@pytest.fixture(scope="session")
def sandbox():
    require_netns()
    # Never a tmpfs over all of /tmp: the build tree (and the test's own folder) may live there.
    private = tempfile.mkdtemp(prefix="mero-update-bb-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", private], check=True)
    if os.path.isdir("/run/systemd/seats"):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/systemd/seats"], check=True)
    os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp/.X11-unix"], check=True)

    box = Sandbox(private)
    names = [h for h in (box.download_host, box.server_host) if h and not is_ip(h)]
    hosts = os.path.join(private, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost " + " ".join(names) + "\n")
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    yield box
    subprocess.run(["umount", "/etc/hosts"], check=False)
    subprocess.run(["umount", private], check=False)
    os.rmdir(private)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class DownloadServer:
    def __init__(self, box):
        self.root = os.path.join(box.private, "download-host")
        self.www = os.path.join(self.root, "www")
        os.makedirs(os.path.join(self.www, "downloads"))
        self.cert = os.path.join(self.root, "cert.pem")
        key = os.path.join(self.root, "key.pem")
        san = ("IP:" if is_ip(box.download_host) else "DNS:") + box.download_host
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=" + box.download_host, "-addext",
                        "subjectAltName=" + san, "-keyout", key, "-out", self.cert],
                       check=True, capture_output=True)
        handler = functools.partial(QuietHandler, directory=self.www)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", box.download_port), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.prefix = "https://" + box.download_host_setting + "/downloads/mero-agent-win"

    def publish(self, name, data):
        with open(os.path.join(self.www, "downloads", name), "wb") as f:
            f.write(data)
        return self.prefix + name[len("mero-agent-win"):]


@pytest.fixture(scope="session")
def download_server(sandbox):
    server = DownloadServer(sandbox)
    yield server
    server.server.shutdown()
    shutil.rmtree(server.root, ignore_errors=True)
