import http.client
import json
import os
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import testkit
import wire
from testkit import VOUCHER, Account, Client, acct

HERE = os.path.dirname(os.path.abspath(__file__))
STANDARD = {"X-Content-Type-Options": "nosniff", "Cache-Control": "no-store, no-transform"}


def raw_exchange(port, request):
    """Sends raw bytes and returns everything the service answers until it
    closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(request)
        chunks = []
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


class ListenerTest(unittest.TestCase):
    def setUp(self):
        self.running = testkit.Running()
        self.addCleanup(self.running.stop)
        self.client = Client(self.running.port, Account())

    def test_answers_carry_exactly_the_compared_headers(self):
        check = b'{"Version":"riduve-voucher-check-v1","Action":"check"}'
        status, headers, body = self.client.post("voucher", check, {"X-Riduve-Voucher": VOUCHER})
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(headers["Content-Length"], str(len(body)))
        for name, value in STANDARD.items():
            self.assertEqual(headers[name], value)
        self.assertNotIn("Content-Encoding", headers)
        self.assertNotIn("Transfer-Encoding", headers)

    def test_listener_refusals(self):
        port = self.running.port
        cases = {
            "unknown path": (b"POST /native/other HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 404),
            "trailing slash": (b"POST /voucher/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 404),
            "other method": (b"GET /native/account HTTP/1.1\r\n\r\n", 405),
            "chunked body": (b"POST /voucher HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                             b"0\r\n\r\n", 411),
            "no length": (b"POST /voucher HTTP/1.1\r\n\r\n", 411),
            "length with a sign": (b"POST /voucher HTTP/1.1\r\nContent-Length: +1\r\n\r\nx",
                                   400),
            "body above the cap": (b"POST /voucher HTTP/1.1\r\nContent-Length: 4097\r\n\r\n",
                                   413),
            "5,000-digit length": (b"POST /voucher HTTP/1.1\r\nContent-Length: " + b"9" * 5000
                                   + b"\r\n\r\n", 400),
            "11-digit length": (b"POST /voucher HTTP/1.1\r\nContent-Length: 00000000054"
                                b"\r\n\r\n", 400),
            "length in other digits": ("POST /voucher HTTP/1.1\r\nContent-Length: \u00b2"
                                       "\r\n\r\n".encode("latin-1"), 400),
        }
        for name, (request, status) in cases.items():
            with self.subTest(name):
                answer = raw_exchange(port, request)
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer[:40])
                self.assertIn(b"\r\nContent-Length: 0\r\n", answer)

    def test_requests_carry_the_paths_media_type_unencoded(self):
        check = b'{"Version":"riduve-voucher-check-v1","Action":"check"}'
        good = {"X-Riduve-Voucher": VOUCHER}
        self.assertEqual(self.client.post("voucher", check, good)[0], 200)
        cases = {
            "text/plain": {"Content-Type": "text/plain"},
            "no type": {"Content-Type": None},
            "type with a charset": {"Content-Type": "application/json; charset=utf-8"},
            "another path's type": None,
            "deflate accepted": {"Accept-Encoding": "deflate"},
            "gzip accepted": {"Accept-Encoding": "gzip, identity"},
            "gzip body": {"Content-Encoding": "gzip"},
            "identity body encoding": {"Content-Encoding": "identity"},
        }
        for path, body in (("voucher", check), ("v3/control", b"x"), ("native/account", b"{}")):
            for name, headers in cases.items():
                if headers is None:
                    headers = {"Content-Type": "application/json" if path == "v3/control"
                               else "application/octet-stream"}
                with self.subTest(path=path, case=name):
                    status, answer_headers, _ = self.client.post(path, body,
                                                                 {**good, **headers})
                    self.assertEqual((status, answer_headers["Content-Length"]), (415, "0"))

    def test_expect_continue_is_answered(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.running.port, timeout=10)
        body = b'{"Version":"riduve-voucher-check-v1","Action":"check"}'
        connection.request("POST", "/voucher", body=body, headers={
            "X-Riduve-Voucher": VOUCHER, "Expect": "100-continue",
            "Content-Type": "application/json", "Accept-Encoding": "identity"})
        self.assertEqual(connection.getresponse().status, 200)
        connection.close()

    def test_controls_exist_only_when_enabled(self):
        from server import Server
        from service import Service
        with tempfile.TemporaryDirectory() as directory:
            service = Service(directory)
            server = Server(service, 0, log_stream=None)
            import threading
            thread = threading.Thread(target=server.serve_forever, daemon=True)
            thread.start()
            try:
                client = Client(server.server_address[1])
                self.assertEqual(client.post("dev/reset", b"{}")[0], 404)
            finally:
                server.shutdown()
                server.server_close()
                service.close()


class FaultTest(unittest.TestCase):
    def setUp(self):
        self.running = testkit.Running()
        self.addCleanup(self.running.stop)
        self.client = testkit.created_client(self.running)

    def fault(self, action, count=1, **match):
        self.client.control("fault", match=match, count=count, action=action)

    def test_a_429_records_nothing_so_the_resend_is_processed(self):
        client = self.client
        payload = wire.compact_json(["head", wire.hexsha(client.acc.authority), "", "0", ""])
        body, signature = client.command_body("read-state", payload)
        self.fault({"status": 429, "retryAfter": "2"}, path="native/account", kind="command")
        status, headers, _ = client.account_request("command", body, signature, payload)
        self.assertEqual((status, headers["Retry-After"]), (429, "2"))
        value, error = client.account_value("command", body, signature, payload)
        self.assertIsNone(error)
        data = client.envelope("riduve-state-v1", "state", wire.compact_json([client.acc.hex]))
        self.fault({"status": 503}, path="v3/control", purpose="state")
        self.assertEqual(client.post("v3/control", data)[0], 503)
        self.assertEqual(client.post("v3/control", data)[0], 200)

    def test_apply_then_drop_takes_effect_and_the_resend_gets_the_record(self):
        client = self.client
        client.control("voucher", code="00000000000000000001", bytes=10 ** 10, days=3)
        body = testkit.stmt("riduve-entitlement-v1", "redeem", client.acc.hex,
                            "00000000000000000001")
        data = client.envelope("riduve-entitlement-v1", "redeem", body)
        self.fault({"applyThen": "drop"}, purpose="redeem")
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            client.post("v3/control", data)
        self.assertEqual(client.control("state", account=client.acc.hex)["state"]["allowance"],
                         10 ** 10)
        answer = testkit.answer_statement(client.post("v3/control", data)[2])
        self.assertEqual(answer[2], "redeemed")
        self.assertEqual(client.entitlement("redeem", "00000000000000000001")[2], "unavailable")

    def test_lost_create_answer_then_identical_create(self):
        client = Client(self.running.port, Account())
        client.control("voucher", code="00000000000000000002", bytes=100, days=3)
        package = client.acc.bootstrap(int(time.time()))
        self.fault({"applyThen": "drop"}, kind="create")
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            client.create(package, "00000000000000000002")
        value, error = client.create(package, "00000000000000000002")
        self.assertEqual(json.loads(value)[1], "created")

    def test_injected_answers(self):
        client = self.client
        cases = [
            ({"word": "busy"}, {"purpose": "status"},
             lambda: client.entitlement("status"), ["riduve-state-v1", wire.ORIGIN, "outcome",
                                                     "busy"]),
            ({"outcome": "not-admitted"}, {"purpose": "state"},
             lambda: client.usage(), ["riduve-state-v1", wire.ORIGIN, "outcome",
                                      "not-admitted"]),
            ({"accountError": "maintenance"}, {"kind": "command"},
             lambda: client.command("read-state", wire.compact_json(
                 ["head", wire.hexsha(client.acc.authority), "", "0", ""])),
             (None, "maintenance")),
            ({"status": 409}, {"purpose": "read"},
             lambda: client.read(client.acc.root_id, 0, 1)[0], 409),
        ]
        for action, match, call, expected in cases:
            with self.subTest(action):
                self.fault(action, **match)
                self.assertEqual(call(), expected)
        self.assertEqual(client.entitlement("status")[2], "storage")

    def test_injected_not_verified_counts_a_pass(self):
        client = self.client
        revision = testkit.file_revision(client.acc, [100])
        client.prepare(revision)
        for object_id, contents in revision.uploads:
            client.put(revision, object_id, contents)
        self.fault({"outcome": "not-verified"}, purpose="publish")
        self.assertEqual(client.publish(revision)[3], "not-verified")
        # The pass is over: every object goes again before a publish commits.
        self.assertEqual(client.publish(revision)[3], "not-verified")
        for object_id, contents in revision.uploads:
            client.put(revision, object_id, contents, 2)
        self.assertEqual(client.publish(revision)[3], "committed")

    def test_apply_then_500_and_delay(self):
        client = self.client
        self.fault({"applyThen": 500}, purpose="status")
        self.assertEqual(client.entitlement("status"), 500)
        self.fault({"delay": 0.3}, purpose="status")
        started = time.monotonic()
        self.assertEqual(client.entitlement("status")[2], "storage")
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        log = client.control("log")["log"]
        self.assertEqual([e["status"] for e in log if e.get("purpose") == "status"][-2:],
                         [500, 200])

    def test_apply_then_replace_spoils_one_element_of_a_recorded_answer(self):
        client = self.client
        revision = testkit.file_revision(client.acc, [700])
        client.prepare(revision)
        for object_id, contents in revision.uploads:
            client.put(revision, object_id, contents)
        self.fault({"applyThen": "replace", "element": 5, "value": "701"}, purpose="publish")
        spoiled = client.publish(revision)
        self.assertEqual(spoiled[3:6], ["committed", revision.chg, "701"])
        # The commit took effect, and its record holds the true answer.
        self.assertEqual(client.result(revision), spoiled[:5] + ["700"] + spoiled[6:])
        self.fault({"applyThen": "replace", "element": 2, "value": "other"}, kind="command")
        value, error = client.command("read-state", wire.compact_json(
            ["head", wire.hexsha(client.acc.authority), "", "0", ""]))
        self.assertEqual((json.loads(value)[1:3], error), (["head", "other"], None))

    def send_aside(self, call):
        """Runs call() on a thread; returns a function that joins it and gives
        its result."""
        result = []
        thread = threading.Thread(target=lambda: result.append(call()), daemon=True)
        thread.start()

        def join():
            thread.join(timeout=30)
            self.assertFalse(thread.is_alive())
            return result[0]
        return join

    def held(self, count):
        return self.client.control("held", count=count)["held"]

    def test_hold_parks_a_request_before_or_after_it_takes_effect(self):
        client = self.client
        client.session()
        allowance = lambda: client.control("state", account=client.acc.hex)["state"][  # noqa
            "allowance"]
        for at, code, size, effect_while_held in (
                ("before", "00000000000000000003", 2 * 10 ** 10, False),
                ("after", "00000000000000000004", 3 * 10 ** 10, True)):
            with self.subTest(at):
                client.control("voucher", code=code, bytes=size, days=3)
                self.fault({"hold": at}, purpose="redeem")
                join = self.send_aside(lambda: client.entitlement("redeem", code))
                (ticket,) = self.held(1)
                self.assertEqual((ticket["at"], ticket["purpose"]), (at, "redeem"))
                # Other requests go on meanwhile.
                self.assertEqual(client.entitlement("status")[2], "storage")
                self.assertEqual(allowance() == size, effect_while_held)
                self.assertEqual(client.control("release", id=ticket["id"])["released"],
                                 [ticket["id"]])
                self.assertEqual(join()[2], "redeemed")
                self.assertEqual(self.held(0), [])

    def test_hold_skips_the_first_matching_requests(self):
        client = self.client
        client.session()
        client.control("fault", match={"purpose": "status"}, skip=2,
                       action={"hold": "before"})
        self.assertEqual(client.entitlement("status")[2], "storage")
        self.assertEqual(client.entitlement("status")[2], "storage")
        join = self.send_aside(lambda: client.entitlement("status"))
        self.assertEqual(len(self.held(1)), 1)
        client.control("release")
        self.assertEqual(join()[2], "storage")

    def test_the_log_counts_request_and_answer_bytes(self):
        client = self.client
        client.session()
        client.control("log/clear")
        data = client.envelope("riduve-entitlement-v1", "status",
                               testkit.stmt("riduve-entitlement-v1", "status", client.acc.hex))
        _, _, answer = client.post("v3/control", data)
        self.fault({"applyThen": "drop"}, purpose="status")
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            client.entitlement("status")
        log = client.control("log")["log"]
        self.assertEqual([(e["requestBytes"], e["answerBytes"]) for e in log][0],
                         (len(data), len(answer)))
        self.assertEqual(log[1]["answerBytes"], 0)

    def test_malformed_header_faults(self):
        check = (b"POST /voucher HTTP/1.1\r\nX-Riduve-Voucher: " + VOUCHER.encode()
                 + b"\r\nContent-Type: application/json\r\nAccept-Encoding: identity"
                 + b"\r\nConnection: close\r\nContent-Length: 54\r\n\r\n"
                 + b'{"Version":"riduve-voucher-check-v1","Action":"check"}')
        cases = {
            "charset": b"Content-Type: application/json; charset=utf-8\r\n",
            "encoding": b"Content-Encoding: identity\r\n",
            "type": b"Content-Type: text/plain\r\n",
        }
        for fault, header in cases.items():
            with self.subTest(fault):
                self.fault({"headers": fault}, path="voucher")
                self.assertIn(header, raw_exchange(self.running.port, check))
        self.fault({"headers": "no-length"}, path="voucher")
        self.assertNotIn(b"Content-Length", raw_exchange(self.running.port, check))
        self.fault({"headers": "long-length"}, path="voucher")
        answer = raw_exchange(self.running.port, check)
        head, body = answer.split(b"\r\n\r\n", 1)
        self.assertIn(b"Content-Length: %d\r\n" % (len(body) + 1), head + b"\r\n")


class ProcessTest(unittest.TestCase):
    def test_command_starts_logs_each_request_and_stops_on_sigterm(self):
        with tempfile.TemporaryDirectory() as state:
            process = subprocess.Popen(
                [os.path.join(HERE, "riduve-devservice"), "--state", state, "--port", "0"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                line = process.stdout.readline()
                port = int(line.rsplit(":", 1)[1].split()[0])
                client = Client(port, Account())
                self.assertEqual(client.post("voucher", b"x")[0], 400)
                body = acct("discover", "0" * 64)
                self.assertEqual(client.account_value("discover", body, payload=b'["","0"]'),
                                 (None, "denied"))
                process.send_signal(signal.SIGTERM)
                self.assertEqual(process.wait(timeout=10), 0)
                log = process.stderr.read().splitlines()
                requests = [entry for entry in log if " POST " in entry]
                self.assertEqual(len(requests), 2)
                self.assertIn(" voucher 400 ", requests[0])
                self.assertIn("discover denied", requests[1])
                self.assertTrue(os.path.exists(os.path.join(state, "state.sqlite3")))
                # The state is private whatever the caller's umask: folders
                # 0700, files (the database and its journal too) 0600.
                for folder, _, files in os.walk(state):
                    self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700, folder)
                    for name in files:
                        path = os.path.join(folder, name)
                        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, path)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
                process.stdout.close()
                process.stderr.close()

    def test_clients_that_went_away_are_one_line_each(self):
        # Three clients give up while the service holds their requests (as a
        # client's time-out or a Ctrl-C would): each closes its connection
        # with a reset, and the answers written once the requests go on meet
        # closed connections, in three threads at once. The log says so in
        # one line each, without a traceback, and the service goes on.
        check = (b"POST /voucher HTTP/1.1\r\nX-Riduve-Voucher: " + VOUCHER.encode()
                 + b"\r\nContent-Type: application/json\r\nAccept-Encoding: identity"
                 + b"\r\nContent-Length: 54\r\n\r\n"
                 + b'{"Version":"riduve-voucher-check-v1","Action":"check"}')
        with tempfile.TemporaryDirectory() as state, tempfile.TemporaryFile("w+") as log:
            process = subprocess.Popen(
                [os.path.join(HERE, "riduve-devservice"), "--state", state, "--port", "0",
                 "--test-controls"], stdout=subprocess.PIPE, stderr=log, text=True)
            try:
                port = int(process.stdout.readline().rsplit(":", 1)[1].split()[0])
                client = Client(port, Account())
                client.control("fault", match={"path": "voucher"}, count=3,
                               action={"hold": "before"})
                gone = []
                for _ in range(3):
                    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                    sock.sendall(check)
                    gone.append(sock)
                self.assertEqual(len(client.control("held", count=3)["held"]), 3)
                for sock in gone:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    sock.close()
                client.control("release")

                def told():
                    log.seek(0)
                    text = log.read()
                    return text.count("went away") + text.count("Traceback") >= 3

                # Looked for again every tenth of a second; the bound only
                # keeps a broken run from hanging.
                for _ in range(1200):
                    if told():
                        break
                    time.sleep(0.1)
                self.assertEqual(client.post("voucher", b"x")[0], 400)
                process.send_signal(signal.SIGTERM)
                self.assertEqual(process.wait(timeout=60), 0)
                log.seek(0)
                lines = log.read().splitlines()
                self.assertEqual([line for line in lines if "Traceback" in line or "Error" in line
                                  and "went away" not in line], [])
                went = [line for line in lines if "went away" in line]
                self.assertEqual(len(went), 3, lines)
                for line in went:
                    self.assertRegex(line, r"^\S+ POST /voucher the client went away before its "
                                           r"answer was sent \((ConnectionResetError|BrokenPipeError)\)$")
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
                process.stdout.close()


if __name__ == "__main__":
    unittest.main()
