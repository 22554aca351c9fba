"""A few hundred mutated requests must neither crash the service nor change
what it holds; a normal exchange afterwards must still work.

The mutations come from one seeded stream (RIDUVE_MUTATION_SEED overrides the
seed), so a failing run names the seed that repeats its mutations.
"""

import json
import os
import random
import unittest

import testkit
import wire
from testkit import stmt

# Statuses a refusal may carry; any 5xx is a fault of the service.
REFUSALS = {200, 400, 401, 403, 404, 409, 411, 413, 415, 416}
SEED = int(os.environ.get("RIDUVE_MUTATION_SEED", "6"))


def mutations(rng, data):
    """Yields mutated copies of data, each different from it."""
    kinds = ["flip", "truncate", "append", "insert", "delete", "splice", "zero-length"]
    while True:
        kind = rng.choice(kinds)
        out = bytearray(data)
        if kind == "flip":
            for _ in range(rng.randint(1, 3)):
                i = rng.randrange(len(out))
                out[i] ^= 1 << rng.randrange(8)
        elif kind == "truncate":
            out = out[:rng.randrange(len(out))]
        elif kind == "append":
            out += rng.randbytes(rng.randint(1, 64))
        elif kind == "insert":
            i = rng.randrange(len(out) + 1)
            out[i:i] = rng.randbytes(rng.randint(1, 8))
        elif kind == "delete":
            i = rng.randrange(len(out))
            del out[i:i + rng.randint(1, 8)]
        elif kind == "splice":
            i, j = sorted(rng.randrange(len(out)) for _ in range(2))
            out[i:j] = out[i:j][::-1]
        else:
            # A length field of a container set to a large value.
            i = rng.randrange(max(1, len(out) - 4))
            out[i:i + 4] = b"\xff\xff\xff\x00"
        if bytes(out) != data:
            yield bytes(out)


def json_mutations(rng, text):
    """Mutations of the account JSON that keep it parseable JSON."""
    value = json.loads(text)
    while True:
        changed = dict(value)
        key = rng.choice(sorted(changed))
        action = rng.choice(["drop", "number", "garble", "extra", "null"])
        if action == "drop":
            del changed[key]
        elif action == "number":
            changed[key] = 7
        elif action == "garble":
            field = changed[key]
            changed[key] = field[:-2] + "A=" if len(field) > 2 else field + "x"
        elif action == "extra":
            changed["Other"] = "x"
        else:
            changed[key] = None
        out = json.dumps(changed, separators=(",", ":")).encode()
        if out != text:
            yield out


class MutationTest(unittest.TestCase):
    def test_mutated_requests_change_nothing(self):
        running = testkit.Running()
        self.addCleanup(running.stop)
        client = testkit.created_client(running)
        acc = client.acc
        client.commit(testkit.file_revision(acc, [3000]))
        before = client.control("state", account=acc.hex)["state"]
        views = {v: client.read_view(v, wire.hexsha(acc.catalog_frame) if v != "head" else "")
                 for v in ("head", "catalog", "grants", "root", "projection", "plans")}

        # Well-formed requests of every shape; none of them is sent as is.
        revision = testkit.file_revision(acc, [5000])
        part_id, part = revision.uploads[0]
        read_body = stmt("riduve-transfer-v1", "read", acc.hex, acc.root_id.hex(), "0", "10",
                         "open")
        storage = [
            ("v3/control", client.envelope("riduve-reservation-v1", "prepare",
                                           revision.package)),
            ("v3/control", client.envelope("riduve-publication-v1", "publish",
                                           client.publication(revision))),
            ("v3/control", client.envelope("riduve-entitlement-v1", "status", stmt(
                "riduve-entitlement-v1", "status", acc.hex))),
            ("v3/control", client.envelope("riduve-passkey-v1", "add", stmt(
                "riduve-passkey-v1", "add", acc.hex, "aa", "ed25519", "11" * 32, "22" * 44, "0",
                "33" * 92))),
            ("v3/transfer", client.envelope("riduve-transfer-v1", "read", read_body)),
            ("v3/transfer", client.envelope("riduve-transfer-v1", "put", stmt(
                "riduve-transfer-v1", "put", acc.hex, revision.oid, part_id.hex(),
                wire.sha(bytes.fromhex(revision.oid) + part_id)[:16].hex()), contents=part)),
        ]
        payload = wire.compact_json(["head", wire.hexsha(acc.authority), "", "0", ""])
        command, signature = client.command_body("read-state", payload)
        other = testkit.Account()
        account_texts = [
            ('{"Version":"riduve-account-transport-v1","Kind":"command","Body":"%s",'
             '"Signature":"%s","Payload":"%s"}' % (wire.b64(command), wire.b64(signature),
                                                  wire.b64(payload))).encode(),
            ('{"Version":"riduve-account-transport-v1","Kind":"create","Body":"%s",'
             '"Signature":"","Payload":""}' % wire.b64(other.bootstrap(running.service.now()))
             ).encode(),
            ('{"Version":"riduve-account-transport-v1","Kind":"discover","Body":"%s",'
             '"Signature":"","Payload":"%s"}' % (wire.b64(testkit.acct("discover", acc.hex)),
                                                 wire.b64(b'["","0"]'))).encode(),
        ]

        rng = random.Random(SEED)
        sent = 0
        for path, data in storage:
            for mutated in _take(mutations(rng, data), 40):
                self.check(client, path, mutated)
                sent += 1
        for text in account_texts:
            for mutated in _take(mutations(rng, text), 25):
                self.check(client, "native/account", mutated, {"X-Riduve-Voucher":
                                                               testkit.VOUCHER})
                sent += 1
            for mutated in _take(json_mutations(rng, text), 15):
                self.check(client, "native/account", mutated)
                sent += 1
        self.assertGreaterEqual(sent, 300)

        self.assertEqual(client.control("state", account=acc.hex)["state"], before)
        self.assertFalse(client.control("state", account=other.hex)["state"]["exists"])
        for view, rows in views.items():
            self.assertEqual(client.read_view(view, wire.hexsha(acc.catalog_frame)
                                              if view != "head" else ""), rows)
        committed = client.commit(testkit.file_revision(acc, [5000]))
        self.assertEqual(committed[5], "8000")

    def test_signed_bodies_with_wrong_fields_are_refused_cleanly(self):
        # These pass authentication, so they reach every handler's own checks.
        running = testkit.Running()
        self.addCleanup(running.stop)
        client = testkit.created_client(running)
        acc = client.acc
        revision = testkit.file_revision(acc, [3000])
        client.commit(revision)
        a = acc.hex
        bodies = [
            ("riduve-entitlement-v1", "preview", [a, "ABCDEFGHJKMNPQRSTVWX"]),
            ("riduve-entitlement-v1", "resize-preview", [a, "5"]),
            ("riduve-passkey-v1", "list", [a]),
            ("riduve-state-v1", "result", [a, "publish", revision.chg, "0" * 64]),
            ("riduve-reservation-v1", "cancel", [a, revision.oid, "0" * 64]),
            ("riduve-publication-v1", "publish", [a, revision.chg, revision.oid, "0" * 64]),
            ("riduve-transfer-v1", "read", [a, revision.uploads[0][0].hex(), "0", "10",
                                            "open"]),
        ]
        values = ["", "0", "-1", "+1", "00", "A" * 64, "f" * 64, "9" * 30, "x" * 5000,
                  "\u0000", "put", "recovery"]
        rng = random.Random(SEED + 1)
        before = client.control("state", account=a)["state"]
        sent = 0
        for label, purpose, fields in bodies:
            for index in range(len(fields)):
                for value in rng.sample(values, 6):
                    changed = list(fields)
                    changed[index] = value
                    body = stmt(label, purpose, *changed)
                    self.check(client, "v3/transfer" if label == "riduve-transfer-v1"
                               else "v3/control", client.envelope(label, purpose, body))
                    sent += 1
        self.assertGreater(sent, 100)
        self.assertEqual(client.control("state", account=a)["state"], before)
        self.assertEqual(client.result(revision)[3], "committed")

    def check(self, client, path, data, headers=None):
        status, _, _ = client.post(path, data, headers)
        self.assertIn(status, REFUSALS, f"seed {SEED}, {path}: {data[:80]!r}")


def _take(iterator, n):
    for _ in range(n):
        yield next(iterator)


if __name__ == "__main__":
    unittest.main()
