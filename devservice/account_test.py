import base64
import json
import os
import time
import unittest

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import testkit
import wire
from testkit import VOUCHER, Account, Client, acct

STATUS_HEAD = '{"Version":"riduve-voucher-check-v1","Status":'


def replace_item(package, index, item):
    items = wire.unpack(package, 1, 12, 1 << 22)
    items[index] = item
    return wire.pack(wire.PACKAGE_MAGIC, 1, items)


class ServiceCase(unittest.TestCase):
    def setUp(self):
        self.running = testkit.Running()
        self.addCleanup(self.running.stop)

    def client(self, **kwargs):
        return testkit.created_client(self.running, **kwargs)

    def voucher_status(self, client, package):
        body = ('{"Version":"riduve-voucher-check-v1","Action":"status","Bootstrap":"%s"}'
                % wire.b64(package)).encode()
        status, _, answer = client.post("voucher/status", body)
        self.assertEqual(status, 200)
        return answer.decode()


class CreationTest(ServiceCase):
    def test_created_reply_is_exact_and_a_repeat_is_answered_the_same(self):
        client = Client(self.running.port, Account())
        client.control("voucher", code=VOUCHER, bytes=5000, days=10)
        package = client.acc.bootstrap(int(time.time()))
        first, error = client.create(package, VOUCHER)
        self.assertIsNone(error)
        expected = '["riduve-account-transport-v1","created","%s","%s"]' % (
            client.acc.hex, wire.hexsha(package))
        self.assertEqual(first.decode(), expected)
        state = client.control("state", account=client.acc.hex)["state"]
        self.assertEqual(client.create(package, VOUCHER), (first, None))
        self.assertEqual(client.control("state", account=client.acc.hex)["state"], state)
        self.assertEqual((state["allowance"], state["total"]), (5000, 0))
        # Another package for the same account is another creation.
        self.assertEqual(client.create(client.acc.bootstrap(int(time.time())), VOUCHER),
                         (None, "denied"))

    def test_a_defective_package_is_denied_and_creates_nothing(self):
        acc = Account()
        package = acc.bootstrap(int(time.time()))
        items = wire.unpack(package, 1, 12, 1 << 22)
        flip = lambda b: b[:-1] + bytes([b[-1] ^ 1])  # noqa: E731
        cases = {
            "identity signature": replace_item(package, 1, flip(items[1])),
            "authority signature": replace_item(package, 3, flip(items[3])),
            "enroll request signed by the recovery key":
                replace_item(package, 5, acc.recovery.sign(items[4])),
            "catalog signature": replace_item(package, 9, flip(items[9])),
            "grant list order": replace_item(package, 8, wire.u16(2) + b"".join(
                wire.u32(len(e)) + e for e in
                reversed(wire.read_length_list(items[8], 2, 2, 65536)))),
            "page differs from the catalog": replace_item(package, 11, flip(items[11])),
            "root envelope differs": replace_item(package, 10, flip(items[10])),
            "eleven items": wire.pack(wire.PACKAGE_MAGIC, 1, items[:11]),
            "package kind": wire.pack(wire.PACKAGE_MAGIC, 2, items),
        }
        client = Client(self.running.port, acc)
        client.control("voucher", code=VOUCHER, bytes=5000, days=10)
        for name, bad in cases.items():
            with self.subTest(name):
                self.assertEqual(client.create(bad, VOUCHER), (None, "denied"))
        self.assertFalse(client.control("state", account=acc.hex)["state"]["exists"])
        self.assertIsNone(client.create(package, VOUCHER)[1])

    def test_voucher_and_status_answers(self):
        client = Client(self.running.port, Account())
        check = b'{"Version":"riduve-voucher-check-v1","Action":"check"}'

        def available(code):
            status, headers, body = client.post("voucher", check, {"X-Riduve-Voucher": code})
            self.assertEqual((status, headers["Content-Type"]), (200, "application/json"))
            return body.decode()
        unavailable = '{"Version":"riduve-voucher-check-v1","Status":"unavailable"}'
        self.assertEqual(available(VOUCHER), unavailable)
        client.control("voucher", code=VOUCHER, bytes=5000, days=10)
        self.assertEqual(available(VOUCHER),
                         '{"Version":"riduve-voucher-check-v1","Status":"available"}')
        self.assertEqual(client.post("voucher", check + b" ", {"X-Riduve-Voucher": VOUCHER})[0],
                         400)
        self.assertEqual(client.post("voucher", check, {"X-Riduve-Voucher": "abc"})[0], 400)

        now = int(time.time())
        package = client.acc.bootstrap(now)
        self.assertEqual(self.voucher_status(client, package),
                         STATUS_HEAD + '{"kind":"unavailable"}}')
        client.control("voucher", code=VOUCHER, state="disabled")
        self.assertEqual(client.create(package, VOUCHER), (None, "denied"))
        client.control("voucher", code=VOUCHER, state="fresh")
        self.assertIsNone(client.create(package, VOUCHER)[1])
        self.assertEqual(available(VOUCHER), unavailable)
        claimed = self.voucher_status(client, package)
        binding = '"binding":{"account":"%s","creation":"%s","acceptedAt":"%d"}}}' % (
            client.acc.hex, wire.hexsha(package), now)
        self.assertIn(claimed, [STATUS_HEAD + '{"kind":"claimed",' + binding.replace(
            '"%d"' % now, '"%d"' % t) for t in (now, now + 1)])

        # The first confirmed operation result marks the binding redeemed.
        confirm = wire.compact_json(["creation", wire.hexsha(client.acc.authority),
                                     wire.hexsha(client.acc.catalog_frame), "0",
                                     wire.hexsha(package)])
        value, error = client.command("operation-result", confirm)
        self.assertEqual(json.loads(value)[1:], ["created", client.acc.hex,
                                                 wire.hexsha(package)])
        self.assertTrue(self.voucher_status(client, package).startswith(
            STATUS_HEAD + '{"kind":"redeemed","binding"'))

    def test_expired_enrolment_is_refused_and_reported_unclaimed(self):
        client = Client(self.running.port, Account())
        client.control("voucher", code=VOUCHER, bytes=5000, days=10)
        issued = int(time.time()) - 400
        package = client.acc.bootstrap(issued)
        self.assertEqual(client.create(package, VOUCHER), (None, "denied"))
        self.assertEqual(self.voucher_status(client, package), STATUS_HEAD + (
            '{"kind":"unclaimed-expired","account":"%s","creation":"%s","expiry":"%d"}}'
            % (client.acc.hex, wire.hexsha(package), issued + 300)))
        fresh = client.acc.bootstrap(int(time.time()))
        self.assertIsNone(client.create(fresh, VOUCHER)[1])


class SessionAndViewTest(ServiceCase):
    def test_discovery_page(self):
        client = self.client()
        body = acct("discover", client.acc.hex)
        value, error = client.account_value("discover", body, payload=b'["","0"]')
        page = json.loads(value)
        d = wire.hexsha(client.acc.authority)
        self.assertEqual(page[:8], ["riduve-account-transport-v1", "discover", client.acc.hex,
                                    d, "", "0", "", "1"])
        row = page[8][0]
        self.assertEqual(wire.unb64(row[2]), client.acc.authority)
        self.assertEqual(value, wire.compact_json(page))
        self.assertEqual(client.account_value("discover", body,
                                              payload=wire.compact_json([d, "0"]))[0], value)
        cases = {"unknown pin": (body, b'["' + b"0" * 64 + b'","0"]', "stale-view"),
                 "offset beyond total": (body, b'["","2"]', "denied"),
                 "offset not canonical": (body, b'["","00"]', "denied"),
                 "unknown account": (acct("discover", "1" * 64), b'["","0"]', "denied")}
        for name, (statement, payload, word) in cases.items():
            with self.subTest(name):
                self.assertEqual(client.account_value("discover", statement, payload=payload),
                                 (None, word))

    def test_handshake_refusals(self):
        client = self.client()
        acc = client.acc
        d = wire.hexsha(acc.authority)

        def intent(authority=d, cred="device", cred_id=None, keys=None):
            body = acct("session-intent", acc.hex, authority, cred, cred_id or acc.device_hex,
                        os.urandom(16).hex())
            return client.account_value("intent", body, (keys or acc.device).sign(body))
        self.assertIsNone(intent()[1])
        self.assertIsNone(intent(cred="recovery", cred_id=acc.hex, keys=acc.recovery)[1])
        self.assertEqual(intent(authority="0" * 64), (None, "stale-view"))
        self.assertEqual(intent(keys=acc.recovery), (None, "denied"))
        self.assertEqual(intent(cred_id="2" * 64), (None, "denied"))
        self.assertEqual(intent(cred="recovery", cred_id="2" * 64, keys=acc.recovery),
                         (None, "denied"))
        client.control("deny-device", account=acc.hex, device=acc.device_hex, on=True)
        self.assertEqual(intent(), (None, "denied"))

    def test_challenge_answers_and_session_times(self):
        client = self.client()
        acc = client.acc
        body = acct("session-intent", acc.hex, wire.hexsha(acc.authority), "device",
                    acc.device_hex, os.urandom(16).hex())
        challenge, _ = client.account_value("intent", body, acc.device.sign(body))
        elements = wire.read_statement(challenge, "riduve-account-v1", "challenge", 11)
        self.assertEqual(elements[8], wire.hexsha(body))
        self.assertEqual(int(elements[10]) - int(elements[9]), 300)
        first, _ = client.account_value("answer", challenge, acc.device.sign(challenge))
        again, _ = client.account_value("answer", challenge, acc.device.sign(challenge))
        self.assertEqual(first, again)
        session = wire.read_statement(first, "riduve-account-v1", "session", 10)
        self.assertEqual(int(session[9]) - int(session[8]), 900)
        self.assertEqual(client.account_value("answer", challenge, acc.recovery.sign(challenge)),
                         (None, "denied"))
        forged = challenge.replace(elements[7].encode(), b"0" * 64)
        self.assertEqual(client.account_value("answer", forged, acc.device.sign(forged)),
                         (None, "denied"))
        client.control("clock", offset=301)
        self.assertEqual(client.account_value("answer", challenge, acc.device.sign(challenge)),
                         (None, "denied"))

    def test_views_show_the_creation(self):
        client = Client(self.running.port, Account())
        client.control("voucher", code=VOUCHER, bytes=5000, days=10)
        package = client.acc.bootstrap(int(time.time()))
        client.create(package, VOUCHER)
        items = wire.unpack(package, 1, 12, 1 << 22)
        (head, rows), _ = client.read_view("head")
        ccur = wire.hexsha(items[9])
        self.assertEqual(head[4], ccur)
        self.assertEqual([wire.unb64(r) for r in rows[0]], [items[2], items[3], items[9]])
        expected = {
            "catalog": [items[9]],
            "grants": wire.read_length_list(items[8], 2, 2, 65536),
            "root": [items[10]],
            "projection": [items[11]],
            "plans": [],
        }
        for view, content in expected.items():
            with self.subTest(view):
                (page, rows), error = client.read_view(view, ccur)
                self.assertIsNone(error)
                self.assertEqual([wire.unb64(r[0]) for r in rows], content)
                self.assertEqual(page[7], str(len(content)))
        self.assertEqual(client.read_view("catalog", "0" * 64), (None, "stale-view"))
        self.assertEqual(client.read_view("head", ccur), (None, "stale-view"))
        self.assertEqual(client.read_view("elsewhere", ccur), (None, "denied"))


class CommandTest(ServiceCase):
    def test_a_resend_gets_the_first_answer_and_a_reused_id_is_denied(self):
        client = self.client()
        payload = wire.compact_json(["head", wire.hexsha(client.acc.authority), "", "0", ""])
        rid = os.urandom(16).hex()
        body, signature = client.command_body("read-state", payload, request_id=rid)
        first = client.account_request("command", body, signature, payload)
        self.assertEqual(client.account_request("command", body, signature, payload)[2],
                         first[2])
        other = wire.compact_json(["catalog", wire.hexsha(client.acc.authority),
                                   wire.hexsha(client.acc.catalog_frame), "0", ""])
        body2, signature2 = client.command_body("read-state", other, request_id=rid)
        self.assertEqual(client.account_value("command", body2, signature2, other),
                         (None, "denied"))

    def test_refusal_words(self):
        client = self.client()
        payload = wire.compact_json(["head", wire.hexsha(client.acc.authority), "", "0", ""])
        now = int(time.time())
        cases = {
            "expiry too far": ({"expiry": now + 120}, payload, "clock"),
            "expiry passed": ({"expiry": now - 5}, payload, "clock"),
            "unknown command": ({"name": "rename-account"}, payload, "denied"),
            "payload digest": ({"signed_payload": b"[]"}, payload, "denied"),
            "bad signature": ({"keys": client.acc.recovery}, payload, "denied"),
        }
        for name, (opts, sent, word) in cases.items():
            with self.subTest(name):
                signed = opts.get("signed_payload", sent)
                body, signature = client.command_body(opts.get("name", "read-state"), signed,
                                                      expiry=opts.get("expiry"))
                if "keys" in opts:
                    signature = opts["keys"].sign(body)
                self.assertEqual(client.account_value("command", body, signature, sent),
                                 (None, word))

    def test_malformed_transport_envelopes_are_bad_requests(self):
        client = self.client()
        ok = ('{"Version":"riduve-account-transport-v1","Kind":"discover","Body":"%s",'
              '"Signature":"","Payload":"%s"}' % (wire.b64(acct("discover", client.acc.hex)),
                                                 wire.b64(b'["","0"]')))
        self.assertEqual(client.post("native/account", ok.encode())[0], 200)
        cases = [ok.replace("transport-v1", "transport-v2"), ok.replace('"Kind"', '"Kinds"'),
                 ok[:-1] + ',"Extra":""}', ok.replace('"Signature":""', '"Signature":"AA"'),
                 ok.replace('"Kind":"discover"', '"Kind":"unknown"'), "[]", "{", "\xff"]
        for text in cases:
            with self.subTest(text[:60]):
                self.assertEqual(client.post("native/account", text.encode("latin-1"))[0], 400)


class PasskeyUnlockTest(ServiceCase):
    def proof(self, client, credential, sign, issued=None, nonce=None, rp="riduve.invalid",
              flags=0x05):
        nonce = nonce or os.urandom(16).hex()
        issued = wire.dec(issued if issued is not None else int(time.time()))
        auth = wire.sha(rp.encode()) + bytes([flags]) + b"\0\0\0\1"
        challenge = base64.urlsafe_b64encode(
            wire.sha(acct("passkey-get", nonce, issued))).decode().rstrip("=")
        client_data = json.dumps({"type": "webauthn.get", "challenge": challenge,
                                  "origin": "https://riduve.invalid"}).encode()
        signature = sign(auth + wire.sha(client_data))
        return acct("passkey-unlock", client.acc.hex, credential, nonce, issued, auth.hex(),
                    client_data.hex(), signature.hex())

    def add(self, client, credential, algorithm, public_key, lock):
        listed = client.passkey("add", credential, algorithm, public_key.hex(), lock.hex(), "0",
                                os.urandom(92).hex())
        self.assertEqual(listed[2], "passkeys")

    def test_unlock_answers_the_stored_lock_once_per_nonce(self):
        client = self.client()
        key = Ed25519PrivateKey.generate()
        raw = key.public_key().public_bytes(serialization.Encoding.Raw,
                                            serialization.PublicFormat.Raw)
        lock = os.urandom(44)
        self.add(client, "c0ffee", "ed25519", raw, lock)
        body = self.proof(client, "c0ffee", key.sign)
        value, error = client.account_value("passkey", body)
        self.assertEqual(value, wire.compact_json(
            ["riduve-account-transport-v1", "passkey-locked", client.acc.hex, "c0ffee",
             lock.hex()]))
        self.assertEqual(client.account_value("passkey", body), (None, "denied"))
        now = int(time.time())
        refused = {
            "old proof": self.proof(client, "c0ffee", key.sign, issued=now - 301),
            "future proof": self.proof(client, "c0ffee", key.sign, issued=now + 60),
            "other relying party": self.proof(client, "c0ffee", key.sign, rp="example.invalid"),
            "no user verification": self.proof(client, "c0ffee", key.sign, flags=0x01),
            "unknown credential": self.proof(client, "beef", key.sign),
            "other key": self.proof(client, "c0ffee", Ed25519PrivateKey.generate().sign),
        }
        for name, proof in refused.items():
            with self.subTest(name):
                self.assertEqual(client.account_value("passkey", proof), (None, "denied"))
        client.control("passkey-lock-corrupt", account=client.acc.hex, credential="c0ffee")
        value, _ = client.account_value("passkey", self.proof(client, "c0ffee", key.sign))
        self.assertNotEqual(json.loads(value)[4], lock.hex())

    def test_es256_assertion(self):
        client = self.client()
        key = ec.generate_private_key(ec.SECP256R1())
        point = key.public_key().public_bytes(serialization.Encoding.X962,
                                              serialization.PublicFormat.UncompressedPoint)
        lock = os.urandom(44)
        self.add(client, "0a0b", "es256", point, lock)
        body = self.proof(client, "0a0b", lambda m: key.sign(m, ec.ECDSA(hashes.SHA256())))
        self.assertEqual(json.loads(client.account_value("passkey", body)[0])[4], lock.hex())


class LocalProofTest(unittest.TestCase):
    def test_proof_transport_creates_without_a_voucher_and_takes_unsigned_intents(self):
        running = testkit.Running(mode="localProof")
        self.addCleanup(running.stop)
        client = Client(running.port, Account())
        client.version = "riduve-native-account-local-v1"
        package = client.acc.bootstrap(int(time.time()))
        value, error = client.account_value("create", package)
        self.assertEqual(json.loads(value), ["riduve-native-account-local-v1", "created",
                                             client.acc.hex, wire.hexsha(package)])
        intent = acct("session-intent", client.acc.hex, wire.hexsha(client.acc.authority),
                      "device", client.acc.device_hex, os.urandom(16).hex())
        challenge, error = client.account_value("intent", intent)
        self.assertIsNone(error)
        # Answers are signed in every environment.
        self.assertEqual(client.account_request("answer", challenge)[0], 400)
        session, error = client.account_value("answer", challenge,
                                              client.acc.device.sign(challenge))
        self.assertEqual(wire.read_statement(session)[2], "session")
        client.version = testkit.VERSION
        self.assertEqual(client.account_request(
            "discover", acct("discover", client.acc.hex), payload=b'["","0"]')[0], 400)


if __name__ == "__main__":
    unittest.main()
