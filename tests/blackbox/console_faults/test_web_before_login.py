"""The console's web side before the token is shown: connections without it are bounded and
cannot lock out agents or pages, refused requests end their connection, and no body is read."""
import os
import socket
import subprocess

from console_peers import ConsoleUnderTest, FakeAgent, PageClient, hello


def reply_then_closed(sock):
    """The whole reply, once the console has ended the connection (None if it kept it open)."""
    sock.settimeout(5)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk
    except socket.timeout:
        return None


def test_sockets_without_the_token_cannot_lock_out_an_agent_or_a_page():
    # 64 descriptors: the 70 sockets below would take them all if the console kept each one.
    console = ConsoleUnderTest(wrap=("prlimit", "--nofile=64:64"))
    try:
        idle = [socket.create_connection(("127.0.0.1", console.web_port), timeout=10) for _ in range(70)]
        for s in idle[:10]:  # some start a request and never finish it
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        agent = FakeAgent(console.port)
        agent.send_json(hello("real-till"))
        console.wait_event("commands go to agent 1 (device real-till)")
        page = PageClient(console)
        agents = page.next_message("agents")
        assert [a["agent"] for a in agents["agents"]] == [1]
        # The oldest of those sockets were let go to make room.
        assert reply_then_closed(idle[0]) == b""
        for s in idle:
            s.close()
    finally:
        console.close()


def test_refused_requests_end_their_connection_and_no_body_is_read():
    console = ConsoleUnderTest()
    try:
        host = "127.0.0.1:%d" % console.web_port
        cases = [
            (b"GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % host.encode(), b"HTTP/1.1 401 "),
            (b"GET /nothing HTTP/1.1\r\nHost: %s\r\nCookie: mero_console_token_%d=%s\r\n\r\n"
             % (host.encode(), console.web_port, console.token.encode()), b"HTTP/1.1 404 "),
            (b"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", b"HTTP/1.1 403 "),
            # A megabyte announced: answered at once, without waiting for it.
            (b"POST / HTTP/1.1\r\nHost: %s\r\nContent-Length: 1048576\r\n\r\n" % host.encode(), b"HTTP/1.1 405 "),
            (b"GET / HTTP/1.1\r\nHost: %s\r\nContent-Length: 1048576\r\n\r\n" % host.encode(), b"HTTP/1.1 413 "),
        ]
        for request, status in cases:
            s = socket.create_connection(("127.0.0.1", console.web_port), timeout=10)
            s.sendall(request)
            reply = reply_then_closed(s)
            assert reply is not None, "the console kept the connection after %r" % request
            assert reply.startswith(status), (request, reply[:80])
            s.close()
        # The token of another console on this host (another port) is no key to this one.
        s = socket.create_connection(("127.0.0.1", console.web_port), timeout=10)
        s.sendall(b"GET / HTTP/1.1\r\nHost: %s\r\nCookie: mero_console_token=%s; mero_console_token_1=%s\r\n\r\n"
                  % (host.encode(), console.token.encode(), console.token.encode()))
        assert reply_then_closed(s).startswith(b"HTTP/1.1 401 ")
    finally:
        console.close()


def test_an_encrypted_key_is_refused_instead_of_asking_for_a_passphrase(tmp_path):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-passout", "pass:secret", "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    token = tmp_path / "token"
    token.write_text("0123456789abcdef0123\n")
    # Standard input is the command channel: a prompt there would take the operator's next line.
    done = subprocess.run([os.environ["MERO_CONSOLE"], "--port", "0", "--out", str(tmp_path), "--web", "127.0.0.1:0",
                           "--token-file", str(token), "--tls-cert", str(cert), "--tls-key", str(key)],
                          input=b"typed-by-the-operator\n", capture_output=True, timeout=20)
    assert done.returncode == 1
    assert b"is encrypted; the console takes an unencrypted key only" in done.stderr, done.stderr


def test_a_random_token_is_never_written_where_no_terminal_shows_it(tmp_path):
    done = subprocess.run([os.environ["MERO_CONSOLE"], "--port", "0", "--out", str(tmp_path), "--web", "127.0.0.1:0"],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    assert done.returncode == 1
    assert b"the web page's token is shown only on a terminal, and standard error is none: give --token-file FILE " \
           b"(or --no-token)" in done.stderr, done.stderr
    assert b"token=" not in done.stderr
