"""kvqusb scope keeps serving its page while hostile clients come and go:
a slowloris that holds more connections than the scope has slots, each
trickling a request's headers or sending nothing, and opens a new one
whenever one is closed. On loopback every client has the same address, so
what lets the page in is the rule for making room (the connection that has
waited longest for a request goes first), not the limit per address. The
page's requests must all be answered while the attack runs, a page's
WebSocket must get its frames, the card must lose no sample, and once the
attack is over a request that never completes gets 408 at the deadline.

    scope_attack_test.py KVQUSB_TOOL
"""
import json
import multiprocessing
import os
import re
import selectors
import socket
import sys
import time
import unittest

import websocket  # Debian's python3-websocket

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scope_support import ScopeProcess, send_and_read_until_closed  # noqa: E402

TOOL = None
ATTACKERS = 24          # more than the scope's 16 slots
ATTACK_SECONDS = 6
DEADLINE_SECONDS = 10   # the scope's request deadline
VIEW = {"type": "view", "running": True, "span": 0.001, "columns": 400,
        "trigger": {"mode": "auto", "edge": "rising", "level": 0, "channel": 0, "position": 0.5},
        "fft": {"size": 1024, "window": "hann"}}


class Slowloris(multiprocessing.Process):
    """Keeps ATTACKERS connections open: half trickle headers a line every
    0.3 s, half send nothing; each one the server closes is opened again.
    A process of its own, so that the page's client is not held up by it."""

    def __init__(self, port, host):
        super().__init__(daemon=True)
        self.port, self.host = port, host
        self.stop = multiprocessing.Event()
        self.counts = multiprocessing.Array("l", 2)  # reopened, answers got

    def open_one(self, n, selector):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        selector.register(s, selectors.EVENT_READ, {"n": n, "sent": 0})
        return s

    def run(self):
        selector = selectors.DefaultSelector()
        sockets = [self.open_one(n, selector) for n in range(ATTACKERS)]
        last_trickle = 0
        while not self.stop.is_set():
            for key, _ in selector.select(timeout=0.05):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data:
                    self.counts[1] += 1
                if not data:  # closed by the server: come back at once
                    n = key.data["n"]
                    selector.unregister(s)
                    s.close()
                    sockets[n] = self.open_one(n, selector)
                    self.counts[0] += 1
            if time.monotonic() - last_trickle > 0.3:
                last_trickle = time.monotonic()
                for n, s in enumerate(sockets):
                    if n % 2:
                        continue  # the silent half
                    data = selector.get_key(s).data
                    line = (b"GET / HTTP/1.1\r\nHost: %s\r\n" % self.host.encode()
                            if data["sent"] == 0 else b"X-Slow-%d: x\r\n" % data["sent"])
                    try:
                        s.send(line)
                        data["sent"] += 1
                    except OSError:
                        pass
        for s in sockets:
            s.close()


def get_page(port, host, timeout=3):
    """One GET / on a new connection: the status, or None when unanswered."""
    try:
        data = send_and_read_until_closed(
            port, b"GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host.encode(),
            timeout)
        match = re.match(rb"HTTP/1\.1 (\d+)", data)
        return int(match.group(1)) if match else None
    except OSError:
        return None


class UnderAttack(unittest.TestCase):
    def test_the_page_is_served_while_a_slowloris_comes_and_goes(self):
        scope = ScopeProcess(TOOL, "gen=2,pace=realtime")
        try:
            attack = Slowloris(scope.port, scope.hostport)
            attack.start()
            time.sleep(1)  # every slot taken, and taken again
            # A page: its WebSocket gets frames throughout.
            ws = websocket.create_connection("ws://%s/ws" % scope.hostport,
                                             origin="http://%s" % scope.hostport, timeout=5)
            self.assertEqual(json.loads(ws.recv())["type"], "hello")
            ws.send(json.dumps(VIEW))
            asked, answered, frames, latencies = 0, 0, 0, []
            end = time.monotonic() + ATTACK_SECONDS
            while time.monotonic() < end:
                ws.send('{"type":"next"}')
                if json.loads(ws.recv()).get("type") == "frame":
                    frames += 1
                asked += 1
                started = time.monotonic()
                if get_page(scope.port, scope.hostport) == 200:
                    answered += 1
                    latencies.append(time.monotonic() - started)
            ws.close()
            attack.stop.set()
            attack.join()
            reopened, answers = attack.counts[0], attack.counts[1]
            print("slowloris: %d connections held, %d reopened after the scope closed them "
                  "(%d answers to them); the page: %d of %d requests answered (slowest %.3f s), "
                  "%d frames" % (ATTACKERS, reopened, answers, answered, asked,
                                 max(latencies or [0]), frames))
            self.assertGreater(reopened, ATTACKERS,
                               "the attack never had to come back: it did not fill the slots")
            self.assertGreaterEqual(asked, 10)
            self.assertEqual(answered, asked, "requests of the page went unanswered")
            self.assertGreaterEqual(frames, asked)

            # After the attack: a request that never completes gets 408 at
            # the deadline; a connection that sends nothing is closed quietly.
            started = time.monotonic()
            partial = socket.create_connection(("127.0.0.1", scope.port), timeout=30)
            partial.sendall(b"GET / HTTP/1.1\r\nHost: %s\r\n" % scope.hostport.encode())
            silent = socket.create_connection(("127.0.0.1", scope.port), timeout=30)
            data = partial.recv(4096)
            waited = time.monotonic() - started
            self.assertRegex(data, rb"^HTTP/1\.1 408 ")
            self.assertGreater(waited, DEADLINE_SECONDS - 1)
            self.assertLess(waited, DEADLINE_SECONDS + 5)
            self.assertEqual(silent.recv(4096), b"", "an idle connection got an answer")
            partial.close()
            silent.close()
        finally:
            status, out, err = scope.stop()
        self.assertEqual(status, 0, err)
        lost = re.search(r"Lost samples:\s+(\d+)", err)
        self.assertIsNotNone(lost, err)
        print(err.strip().replace("\n", "; "))
        self.assertEqual(int(lost.group(1)), 0, err)


if __name__ == "__main__":
    TOOL = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
