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
from scope_support import ScopeProcess, send_and_read_until_closed  # noqa: E402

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


def close_code(sock):
    """The code of the close frame the server sends next, read off the
    socket itself (the client library would answer it, on a socket the
    server may already have shut)."""
    data = b""
    while True:
        while len(data) < 2:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            data += chunk
        opcode, length = data[0] & 0x0F, data[1] & 0x7F
        start = 2 + (2 if length == 126 else 8 if length == 127 else 0)
        while len(data) < start:
            data += sock.recv(4096)
        if length >= 126:
            length = int.from_bytes(data[2:start], "big")
        while len(data) < start + length:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            data += chunk
        if opcode == 0x8:
            return int.from_bytes(data[start:start + 2], "big")
        data = data[start + length:]  # a frame sent before it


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
                data = send_and_read_until_closed(self.port, request)
                self.assertRegex(data[:12], rb"^HTTP/1\.[01] 4\d\d", data[:200])

    def test_transfer_codings_are_refused_and_nothing_after_them_is_read(self):
        # Taken as no body, the next bytes would be read as a request of
        # their own: smuggled past whatever checked the first. No request the
        # scope answers has a body in pieces, so every coding is refused.
        smuggled = ("GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % self.host).encode()
        for coding in ["xchunked", "gzip, chunked", "chunked, chunked", "identity", "chunked"]:
            with self.subTest(coding):
                body = b"0\r\n\r\n" if coding == "chunked" else b""
                request = ("GET / HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: %s\r\n\r\n"
                           % (self.host, coding)).encode() + body + smuggled
                data = send_and_read_until_closed(self.port, request)
                self.assertRegex(data[:12], rb"^HTTP/1\.1 400", data[:200])
                self.assertEqual(data.count(b"HTTP/1.1 "), 1,
                                 "the bytes after the refused request were answered")

    def test_head_gets_no_body_also_for_errors(self):
        for target, host, expected in [("/", self.host, 200), ("/nothing", self.host, 404),
                                       ("/", "evil.example:%d" % self.port, 403)]:
            with self.subTest(target=target, host=host):
                data = send_and_read_until_closed(
                    self.port, ("HEAD %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                                % (target, host)).encode())
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertRegex(head, rb"^HTTP/1\.1 %d" % expected)
                self.assertEqual(body, b"", "a HEAD answer carried a body")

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
                self.assertGreater(len(data), 2, "a 1008 close says why")
                ws.close()
        # What breaks the WebSocket protocol itself closes with the code the
        # protocol gives for it (RFC 6455 7.4.1), as the README says.
        frame_cases = [
            ("over 4 KiB", lambda ws: ws.send("x" * 5000), 1009),
            ("text that is no UTF-8",
             lambda ws: ws.send(b"\xff\xfe", opcode=websocket.ABNF.OPCODE_TEXT), 1007),
            ("an unmasked frame", lambda ws: ws.sock.sendall(b"\x81\x02hi"), 1002),
        ]
        for what, send, code in frame_cases:
            with self.subTest(what):
                ws = websocket.create_connection("ws://%s/ws" % self.host,
                                                 origin="http://%s" % self.host, timeout=5,
                                                 skip_utf8_validation=True)
                ws.recv()  # hello
                send(ws)
                self.assertEqual(close_code(ws.sock), code)
                ws.sock.close()
        # And the scope still serves its page afterwards.
        status, _, _ = exchange(self.port, ("GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % self.host).encode())
        self.assertEqual(status, 200)


class Calibration(unittest.TestCase):
    def test_the_hello_carries_the_calibration_for_the_axes(self):
        scope = ScopeProcess(TOOL, "gen=1,pace=realtime", "--rate", "20000", "--frame", "2",
                             "--scale", "0.5,2", "--offset=1,0", "--unit", "mV")
        try:
            ws = websocket.create_connection("ws://%s/ws" % scope.hostport,
                                             origin="http://%s" % scope.hostport, timeout=5)
            hello = json.loads(ws.recv())
            ws.close()
        finally:
            status, out, err = scope.stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(hello["stream"]["calibration"],
                         [{"scale": 0.5, "offset": 1.0, "unit": "mV"},
                          {"scale": 2.0, "offset": 0.0, "unit": "mV"}])


if __name__ == "__main__":
    TOOL = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
