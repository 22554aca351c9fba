"""A probe client written from the protocol alone.

It imports nothing of the service or of its test kit: it runs the service as
a program, writes every statement, package, envelope and key itself and
checks the answers the way an installation does (exact headers, exact
statements). The service and testkit.py share the service's byte readers;
this probe is the independent reading that keeps both honest.
"""

import base64
import hashlib
import http.client
import json
import os
import secrets
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "riduve-devservice")
ORIGIN = "https://riduve.invalid"
TRANSPORT = "riduve-account-transport-v1"
ZEROS = "0" * 64
PART = 8388608
CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
JSON_TYPE = "application/json"
OCTETS = "application/octet-stream"


def h(data):
    return hashlib.sha256(data).hexdigest()


def sha(data):
    return hashlib.sha256(data).digest()


def statement(*elements):
    """Compact JSON array of printable-ASCII strings, "/" not escaped."""
    text = "[" + ",".join('"' + e.replace("\\", "\\\\").replace('"', '\\"') + '"'
                          for e in elements) + "]"
    assert all(0x20 <= ord(c) <= 0x7E for c in text)
    return text.encode("ascii")


def account_stmt(purpose, *fields):
    return statement("riduve-account-v1", ORIGIN, purpose, *fields)


def pack(magic, kind, items):
    return (magic + bytes([kind]) + struct.pack(">H", len(items))
            + b"".join(struct.pack(">I", len(i)) + i for i in items))


def package(kind, items):
    return pack(b"OMBXPK01", kind, items)


def b64(data):
    return base64.b64encode(data).decode("ascii")


class Keys:
    def __init__(self):
        raw = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.sign_key = Ed25519PrivateKey.generate()
        self.signing = self.sign_key.public_key().public_bytes(*raw)
        self.wrapping = X25519PrivateKey.generate().public_key().public_bytes(*raw)

    def sign(self, data):
        return self.sign_key.sign(data)


def sealed(account, kind, number, plaintext_length):
    """An OMBXMD01 envelope of random contents: (object id, bytes)."""
    object_id = secrets.token_bytes(32)
    head = (b"OMBXMD01" + bytes([kind]) + account + struct.pack(">Q", number) + object_id
            + secrets.token_bytes(44) + struct.pack(">I", plaintext_length))
    return object_id, head + secrets.token_bytes(plaintext_length + 16)


def entry(object_id, data):
    return object_id + sha(data) + struct.pack(">I", len(data))


def page(account, payload_ids, entries):
    return (b"OMBXRP01" + account + struct.pack(">I", len(payload_ids)) + b"".join(payload_ids)
            + struct.pack(">I", 0) + struct.pack(">I", len(entries)) + b"".join(entries))


class ProbeAccount:
    """An account created through the creation package, with the client's
    view of its head."""

    def __init__(self):
        self.recovery = Keys()
        self.device = Keys()
        self.id = sha(b"Riduve account v1 id\x00" + self.recovery.signing)
        self.a = self.id.hex()
        self.d = h(account_stmt("device", self.a, self.device.signing.hex(),
                                self.device.wrapping.hex()))

    def creation(self, now):
        a, d = self.a, self.d
        chg = secrets.token_hex(16)
        root_id, root = sealed(self.id, 1, 0, 35)
        first_page = page(self.id, [], [entry(root_id, root)])
        catalog = statement("riduve-metadata-v1", ORIGIN, "catalog", a, "0", ZEROS, ZEROS, "0",
                            "recovery", a, chg, entry(root_id, root).hex(), h(first_page))
        catalog_frame = catalog + self.recovery.sign(catalog)
        acceptance = secrets.token_bytes(32)
        envelopes = []
        for kind, ident in (("device", d), ("recovery", a)):
            context = account_stmt("grant-context", a, "0", "0", kind, ident, chg)
            envelopes.append(account_stmt("grant-envelope", context.hex(),
                                          secrets.token_hex(32), secrets.token_hex(80),
                                          h(acceptance)))
        table = json.dumps([["device", d, h(envelopes[0])], ["recovery", a, h(envelopes[1])]],
                           separators=(",", ":")).encode()
        roster = json.dumps([[d, self.device.signing.hex(), self.device.wrapping.hex()]],
                            separators=(",", ":")).encode()
        authority = account_stmt("authority", a, "0", ZEROS, "0", "active", h(catalog_frame),
                                 roster.hex(), h(table), "create", d, chg, "recovery", a)
        identity = account_stmt("identity", a, self.recovery.signing.hex(),
                                self.recovery.wrapping.hex())
        request = account_stmt("enroll-request", chg, self.device.signing.hex(),
                               self.device.wrapping.hex(), str(now + 300))
        accept = account_stmt("enroll-accept", h(request), h(authority), acceptance.hex())
        grants = struct.pack(">H", 2) + b"".join(struct.pack(">I", len(e)) + e
                                                 for e in envelopes)
        self.authority = authority
        self.catalog_frame = catalog_frame
        self.number = 0
        self.root_id = root_id
        self.entries = {root_id: entry(root_id, root)}
        self.payloads = {}
        return package(1, [identity, self.recovery.sign(identity), authority,
                           self.recovery.sign(authority), request, self.device.sign(request),
                           accept, self.device.sign(accept), grants, catalog_frame, root,
                           first_page])

    def predecessor(self):
        return h(self.authority), h(self.catalog_frame)


class Revision:
    """A content revision adding one file of `size` bytes, written from the
    reservation, plan and catalog formats."""

    def __init__(self, acc, size, cut=None, name_payload=True, extra_entry=None):
        a = acc.a
        self.acc = acc
        self.oid = secrets.token_bytes(16)
        oid = self.oid.hex()
        self.chg = secrets.token_hex(16)
        self.ba, self.bc = acc.predecessor()
        payload_id = sha(statement("riduve-transfer-v1", ORIGIN, "payload-id", a, oid, "0"))
        chunks = max(1, -(-size // 65536))
        cipher = 184 + size + 16 * chunks
        lengths = cut or [min(PART, cipher - s) for s in range(0, cipher, PART)]
        self.uploads, rows = [], []
        for index, length in enumerate(lengths):
            part_id = sha(statement("riduve-transfer-v1", ORIGIN, "object-id", a, oid,
                                    payload_id.hex(), str(index)))
            data = secrets.token_bytes(length)
            self.uploads.append((part_id, data))
            rows.append([part_id.hex(), h(data), str(length)])
        plan = statement("riduve-transfer-v1", ORIGIN, "payload", payload_id.hex(), "184",
                         secrets.token_hex(184),
                         json.dumps(rows, separators=(",", ":")).encode().hex())
        record_id, record = sealed(acc.id, 2, 0, 120)
        root_id, root = sealed(acc.id, 1, 0, 35)
        self.uploads += [(record_id, record), (root_id, root)]
        entries = dict(acc.entries)
        del entries[acc.root_id]
        entries[record_id] = entry(record_id, record)
        entries[root_id] = entry(root_id, root)
        if extra_entry is not None:
            entries[extra_entry[:32]] = extra_entry
        payloads = dict(acc.payloads)
        if name_payload:
            payloads[payload_id] = size
        new_page = page(acc.id, sorted(payloads), [entries[k] for k in sorted(entries)])
        candidate = statement("riduve-metadata-v1", ORIGIN, "catalog", a, str(acc.number + 1),
                              self.bc, self.ba, "0", "device", acc.d, self.chg,
                              entry(root_id, root).hex(), h(new_page))
        self.frame = candidate + acc.device.sign(candidate)
        objects = struct.pack(">I", 1) + entry(record_id, record)
        commitment = (b"\x01" + sha(statement("riduve-reservation-v1", ORIGIN, "operation-id",
                                              a, oid)) + payload_id + sha(plan))
        begin = statement("riduve-publication-v1", ORIGIN, "begin", a, oid, self.chg, "content",
                          self.ba, self.bc)
        plans = json.dumps([plan.hex()], separators=(",", ":")).encode()
        self.package = package(6, [
            statement("riduve-reservation-v1", ORIGIN, "prepare", a, oid),
            package(2, [begin, self.frame, root, new_page, objects, commitment, b""]),
            statement("riduve-transfer-v1", ORIGIN, "plan", a, oid, plans.hex())])
        self.publication = statement("riduve-publication-v1", ORIGIN, "publish", a, self.chg,
                                     oid, h(self.package))
        self.after = (entries, root_id, payloads)
        self.total = sum(payloads.values())

    def committed(self):
        acc = self.acc
        acc.entries, acc.root_id, acc.payloads = self.after
        acc.catalog_frame = self.frame
        acc.number += 1


class Probe(unittest.TestCase):
    """The service as a program on a free port, and the client's checks."""

    @classmethod
    def setUpClass(cls):
        cls.state_dir = tempfile.mkdtemp(prefix="riduve-probe-")
        cls.process = subprocess.Popen(
            [PROGRAM, "--state", cls.state_dir, "--port", "0", "--test-controls"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = cls.process.stdout.readline()
        cls.port = int(line.split("127.0.0.1:")[1].split()[0].rstrip("/"))

    @classmethod
    def tearDownClass(cls):
        cls.process.terminate()
        cls.process.wait(timeout=10)
        cls.process.stdout.close()
        shutil.rmtree(cls.state_dir)

    # --- transport ------------------------------------------------------------------

    def post(self, path, body, ctype, extra=None):
        headers = {"Content-Type": ctype, "Accept-Encoding": "identity", **(extra or {})}
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.request("POST", "/" + path, body=body, headers=headers)
            answer = connection.getresponse()
            data = answer.read()
        finally:
            connection.close()
        self.assertLess(answer.status, 500, f"{path}: a fault of the service")
        self.assertEqual(answer.getheader("Content-Length"), str(len(data)))
        if answer.status == 200:
            self.assertEqual(answer.getheader("X-Content-Type-Options"), "nosniff")
            self.assertEqual(answer.getheader("Cache-Control"), "no-store, no-transform")
            self.assertIsNone(answer.getheader("Content-Encoding"))
        return answer.status, answer.getheader("Content-Type"), data

    def control(self, path, **fields):
        status, _, data = self.post("dev/" + path, json.dumps(fields).encode(), JSON_TYPE)
        self.assertEqual(status, 200, data)
        return json.loads(data)

    def account(self, kind, body, signature=b"", payload=b"", voucher=None):
        """The decoded Value, or the error word."""
        text = ('{"Version":"%s","Kind":"%s","Body":"%s","Signature":"%s","Payload":"%s"}'
                % (TRANSPORT, kind, b64(body), b64(signature), b64(payload)))
        status, ctype, data = self.post("native/account", text.encode(), JSON_TYPE,
                                        {"X-Riduve-Voucher": voucher} if voucher else None)
        self.assertEqual((status, ctype), (200, JSON_TYPE))
        reply = json.loads(data)
        if reply["Error"] is not None:
            return reply["Error"]
        value = base64.b64decode(reply["Value"], validate=True)
        self.assertEqual(data.decode(), '{"Version":"%s","Value":"%s","Error":null}'
                         % (TRANSPORT, b64(value)))
        return value

    def created(self):
        acc = ProbeAccount()
        code = "".join(secrets.choice(CODE_ALPHABET) for _ in range(20))
        self.control("voucher", code=code, bytes=10 ** 9, days=30)
        creation = acc.creation(int(time.time()))
        value = self.account("create", creation, voucher=code)
        self.assertEqual(value, statement(TRANSPORT, "created", acc.a, h(creation)))
        intent = account_stmt("session-intent", acc.a, h(acc.authority), "device", acc.d,
                              secrets.token_hex(16))
        challenge = self.account("intent", intent, acc.device.sign(intent))
        session = json.loads(self.account("answer", challenge, acc.device.sign(challenge)))
        acc.session, acc.session_expiry = session[7], int(session[9])
        return acc

    def storage(self, acc, label, purpose, body, contents=b"", extra=None):
        """The answer statement as a list, or the HTTP status."""
        request = statement(label, ORIGIN, "request", acc.a, h(acc.authority), acc.session,
                            "device", acc.d, secrets.token_hex(16), purpose, h(body), h(body),
                            str(min(acc.session_expiry, int(time.time()) + 55)))
        transfer = label == "riduve-transfer-v1"
        data = pack(b"OMBXHT01", 6 if transfer else 5,
                    [request, acc.device.sign(request), body]) + contents
        status, ctype, answer = self.post("v3/transfer" if transfer else "v3/control", data,
                                          OCTETS, extra)
        if status != 200:
            return status
        self.assertEqual(ctype, OCTETS)
        self.assertEqual(answer[:11], b"OMBXHT01\x80\x00\x01")
        (length,) = struct.unpack(">I", answer[11:15])
        self.assertEqual(len(answer), 15 + length)
        elements = json.loads(answer[15:])
        self.assertEqual(statement(*elements), answer[15:])
        self.assertEqual(elements[1], ORIGIN)
        return elements

    def state(self, acc):
        return self.control("state", account=acc.a)["state"]

    # --- the exchanges of a commit ------------------------------------------------------

    def prepare(self, revision):
        return self.storage(revision.acc, "riduve-reservation-v1", "prepare", revision.package)

    def put(self, revision, object_id, data, attempt=0):
        oid = revision.oid
        key = sha(oid + object_id + (bytes([attempt]) if attempt else b""))[:16]
        body = statement("riduve-transfer-v1", ORIGIN, "put", revision.acc.a, oid.hex(),
                         object_id.hex(), key.hex())
        return self.storage(revision.acc, "riduve-transfer-v1", "put", body, contents=data)

    def publish(self, revision):
        return self.storage(revision.acc, "riduve-publication-v1", "publish",
                            revision.publication)

    def result(self, revision):
        body = statement("riduve-state-v1", ORIGIN, "result", revision.acc.a, "publish",
                         revision.chg, h(revision.publication))
        return self.storage(revision.acc, "riduve-state-v1", "result", body)

    def cancel(self, revision, digest=None):
        body = statement("riduve-reservation-v1", ORIGIN, "cancel", revision.acc.a,
                         revision.oid.hex(), digest or h(revision.package))
        return self.storage(revision.acc, "riduve-reservation-v1", "cancel", body), body

    def commit(self, revision):
        prepared = self.prepare(revision)
        self.assertEqual(prepared[2:5] + prepared[7:], ["outcome", "prepared", revision.oid.hex(),
                                                        revision.acc.a, h(revision.package),
                                                        revision.ba, revision.bc])
        for object_id, data in revision.uploads:
            self.assertEqual(self.put(revision, object_id, data)[3], "admitted")
        committed = self.publish(revision)
        self.assertEqual(committed, ["riduve-state-v1", ORIGIN, "outcome", "committed",
                                     revision.chg, str(revision.total), revision.acc.a,
                                     h(revision.publication), h(revision.acc.authority),
                                     h(revision.frame)])
        revision.committed()


class ProbeTest(Probe):
    def test_a_file_is_committed_and_read_back(self):
        acc = self.created()
        revision = Revision(acc, 70000)
        self.commit(revision)
        part_id, data = revision.uploads[0]
        body = statement("riduve-transfer-v1", ORIGIN, "read", acc.a, part_id.hex(), "10",
                         "1000", "open")
        request = statement("riduve-transfer-v1", ORIGIN, "request", acc.a, h(acc.authority),
                            acc.session, "device", acc.d, secrets.token_hex(16), "read", h(body),
                            h(body), str(min(acc.session_expiry, int(time.time()) + 55)))
        status, ctype, answer = self.post("v3/transfer", pack(
            b"OMBXHT01", 6, [request, acc.device.sign(request), body]), OCTETS)
        self.assertEqual((status, ctype, answer),
                         (200, "application/vnd.riduve.ciphertext", data[10:1010]))

    def test_the_loser_of_a_race_settles_without_a_collection_or_an_error(self):
        acc = self.created()
        winner, loser = Revision(acc, 100), Revision(acc, 200)
        self.commit(winner)
        self.assertEqual(self.prepare(loser), ["riduve-state-v1", ORIGIN, "outcome", "closed"])
        # The closed upload's settling: result, cancel, result.
        self.assertEqual(self.result(loser)[3], "unseen")
        cancelled, body = self.cancel(loser)
        self.assertEqual(cancelled, ["riduve-state-v1", ORIGIN, "outcome", "cancelled",
                                     loser.oid.hex(), acc.a, h(body), loser.ba, loser.bc])
        self.assertEqual(self.result(loser)[3], "unseen")

    def test_wrong_revisions_are_refused_and_change_nothing(self):
        acc = self.created()
        self.commit(Revision(acc, 3000))
        before = self.state(acc)
        cases = {
            "page names an object that exists nowhere": dict(
                extra_entry=secrets.token_bytes(64) + struct.pack(">I", 300)),
            "page without its own payload": dict(name_payload=False),
            "payload cut 100 + rest": dict(cut=[100, 184 + 5200 + 16 - 100]),
        }
        for name, options in cases.items():
            with self.subTest(name):
                self.assertEqual(self.prepare(Revision(acc, 5200, **options)), 400)
        revision = Revision(acc, 500)
        self.prepare(revision)
        object_id, data = revision.uploads[0]
        self.assertEqual(self.put(revision, object_id, data, attempt=1), 400)
        self.assertEqual(self.cancel(revision, digest=h(b"other package"))[0], 400)
        after = self.state(acc)
        self.assertEqual([r for r in after.pop("reservations") if r[0] != revision.oid.hex()],
                         before.pop("reservations"))
        self.assertEqual((after.pop("reserved"), before.pop("reserved")), (500, 0))
        self.assertEqual(after, before)

    def test_hostile_texts_get_a_refusal_not_a_fault(self):
        acc = self.created()
        discover = account_stmt("discover", acc.a)
        good = ('{"Version":"%s","Kind":"discover","Body":"%s","Signature":"","Payload":"%s"}'
                % (TRANSPORT, b64(discover), b64(b'["","0"]')))
        texts = [good.replace(",", ", "), good.replace('"Kind"', '"Kind":"x","Kind"'),
                 good.replace("riduve-account", "riduve\\u002daccount"), "[" * 50000,
                 '{"Version":%s}' % ("7" * 6000)]
        for text in texts:
            with self.subTest(text[:40]):
                self.assertEqual(self.post("native/account", text.encode(), JSON_TYPE)[0], 400)
        status = self.post("voucher/status", b'{"Version":' * 40000, JSON_TYPE)[0]
        self.assertEqual(status, 400)
        body = statement("riduve-entitlement-v1", ORIGIN, "resize", acc.a, "0",
                         str(int(time.time()) + 86400))
        self.assertEqual(self.storage(acc, "riduve-entitlement-v1", "resize", body)[2],
                         "resize-offer")
        body = statement("riduve-entitlement-v1", ORIGIN, "resize-preview", acc.a, "4" * 5000)
        self.assertEqual(self.storage(acc, "riduve-entitlement-v1", "resize-preview", body), 400)
        status = self.storage(acc, "riduve-entitlement-v1", "status",
                              statement("riduve-entitlement-v1", ORIGIN, "status", acc.a),
                              extra={"Content-Type": "text/plain"})
        self.assertEqual(status, 415)
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.putrequest("POST", "/v3/control")
            connection.putheader("Content-Length", "9" * 5000)
            connection.endheaders()
            answer = connection.getresponse()
            self.assertEqual(answer.status, 400)
        finally:
            connection.close()


if __name__ == "__main__":
    unittest.main()
