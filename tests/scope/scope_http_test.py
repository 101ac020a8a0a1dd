"""kvqusb scope refuses what is not its own page's: requests for a foreign
Host, WebSocket upgrades from a foreign Origin, malformed HTTP and WebSocket
input; checked with a plain HTTP client on the simulated card.

    scope_http_test.py KVQUSB_TOOL
"""
import json
import os
import socket
import sys
import unittest

import websocket  # Debian's python3-websocket

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scope_support import ScopeProcess  # noqa: E402

TOOL = None
UPGRADE = ("Upgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")


def exchange(port, request, timeout=5):
    """Sends raw bytes; returns (status code, everything read until the server closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else None
        return status, data, s


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scope = ScopeProcess(TOOL, "gen=1,pace=realtime", "--rate", "20000")
        cls.port = cls.scope.port
        cls.host = cls.scope.hostport

    @classmethod
    def tearDownClass(cls):
        status, out, err = cls.scope.stop()
        if status != 0:
            raise AssertionError("the scope ended with %d: %s %s" % (status, out, err))

    def test_host_and_origin(self):
        own = self.host
        other_port = "127.0.0.1:%d" % (self.port + 1 if self.port < 65535 else self.port - 1)
        cases = [
            # (what, request head, expected status)
            ("own page", "GET / HTTP/1.1\r\nHost: %s\r\n" % own, 200),
            ("localhost", "GET /scope.js HTTP/1.1\r\nHost: localhost:%d\r\n" % self.port, 200),
            ("foreign name", "GET / HTTP/1.1\r\nHost: evil.example:%d\r\n" % self.port, 403),
            ("foreign name without port", "GET / HTTP/1.1\r\nHost: evil.example\r\n", 403),
            ("other port", "GET / HTTP/1.1\r\nHost: %s\r\n" % other_port, 403),
            ("other address", "GET / HTTP/1.1\r\nHost: 10.1.2.3:%d\r\n" % self.port, 403),
            ("no Host", "GET / HTTP/1.1\r\n", 400),
            ("two Hosts", "GET / HTTP/1.1\r\nHost: %s\r\nHost: %s\r\n" % (own, own), 400),
            ("upgrade from own page",
             "GET /ws HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\n%s" % (own, own, UPGRADE), 101),
            ("upgrade from a web site",
             "GET /ws HTTP/1.1\r\nHost: %s\r\nOrigin: http://evil.example\r\n%s" % (own, UPGRADE), 403),
            ("upgrade from another port's page",
             "GET /ws HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\n%s" % (own, other_port, UPGRADE),
             403),
            ("upgrade over https origin",
             "GET /ws HTTP/1.1\r\nHost: %s\r\nOrigin: https://%s\r\n%s" % (own, own, UPGRADE), 403),
            ("upgrade without Origin", "GET /ws HTTP/1.1\r\nHost: %s\r\n%s" % (own, UPGRADE), 403),
            ("upgrade for a foreign Host",
             "GET /ws HTTP/1.1\r\nHost: evil.example:%d\r\nOrigin: http://evil.example:%d\r\n%s"
             % (self.port, self.port, UPGRADE), 403),
            ("POST", "POST / HTTP/1.1\r\nHost: %s\r\nContent-Length: 0\r\n" % own, 405),
            ("unknown file", "GET /../../etc/passwd HTTP/1.1\r\nHost: %s\r\n" % own, 404),
        ]
        for what, head, expected in cases:
            with self.subTest(what):
                status, data, _ = exchange(self.port, (head + "\r\n").encode())
                self.assertEqual(status, expected, data[:300])
                if expected in (400, 403):
                    self.assertNotIn(b"<canvas", data)

    def test_malformed_http_gets_an_error_and_a_closed_connection(self):
        cases = [
            ("garbage", b"\x16\x03\x01\x02\x00garbage\r\n\r\n"),
            ("bad version", ("GET / HTTP/9\r\nHost: %s\r\n\r\n" % self.host).encode()),
            ("header too long", ("GET / HTTP/1.1\r\nHost: %s\r\nX: %s\r\n\r\n"
                                 % (self.host, "a" * 20000)).encode()),
            ("bad content length", ("GET / HTTP/1.1\r\nHost: %s\r\nContent-Length: x\r\n\r\n"
                                    % self.host).encode()),
        ]
        for what, request in cases:
            with self.subTest(what):
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    try:
                        s.sendall(request)
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                    data = b""
                    while True:
                        try:
                            chunk = s.recv(65536)
                        except ConnectionResetError:
                            break
                        if not chunk:
                            break  # closed by the server
                        data += chunk
                self.assertRegex(data[:12], rb"^HTTP/1\.[01] 4\d\d", data[:200])

    def test_malformed_socket_messages_close_the_socket(self):
        cases = [
            ("not JSON", "{nope"),
            ("unknown type", '{"type":"program","rate":24000000}'),
            ("out-of-range span", json.dumps({
                "type": "view", "running": True, "span": -1, "columns": 800,
                "trigger": {"mode": "auto", "edge": "rising", "level": 0, "channel": 0,
                            "position": 0.5},
                "fft": {"size": 8192, "window": "hann"}})),
            ("binary", b"\x00\x01"),
        ]
        for what, message in cases:
            with self.subTest(what):
                ws = websocket.create_connection("ws://%s/ws" % self.host,
                                                 origin="http://%s" % self.host, timeout=5)
                hello = json.loads(ws.recv())
                self.assertEqual(hello["type"], "hello")
                if isinstance(message, bytes):
                    ws.send_binary(message)
                else:
                    ws.send(message)
                opcode, data = ws.recv_data(control_frame=True)
                self.assertEqual(opcode, websocket.ABNF.OPCODE_CLOSE)
                self.assertEqual(int.from_bytes(data[:2], "big"), 1008)
                ws.close()
        # And the scope still serves its page afterwards.
        status, _, _ = exchange(self.port, ("GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % self.host).encode())
        self.assertEqual(status, 200)


if __name__ == "__main__":
    TOOL = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
