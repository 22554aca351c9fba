import copy
import json
import os
import unittest

import testkit
import wire
from testkit import Client, acct


def enroll_frame(acc, new_keys, signer=None, anchor=None):
    """An "enroll" authority adding new_keys' device, signed by acc's device."""
    a = acc.hex
    new_id = testkit.device_id(a, new_keys)
    rows = sorted(acc.roster_rows + [[new_id, new_keys.sig_pub.hex(), new_keys.wrap_pub.hex()]])
    chg = os.urandom(16).hex()
    current = wire.read_statement(acc.authority)
    acceptance = os.urandom(32)
    recipients = [("device", r[0]) for r in rows] + [("recovery", a)]
    envelopes = [testkit.grant_envelope(a, wire.dec(acc.seq + 1), wire.dec(acc.epoch), k, i,
                                        chg, acceptance) for k, i in recipients]
    table = wire.compact_json(sorted([[k, i, wire.hexsha(e)] for (k, i), e
                                      in zip(recipients, envelopes)],
                                     key=lambda r: r[0] + ":" + r[1]))
    statement = acct("authority", a, wire.dec(acc.seq + 1), wire.hexsha(acc.authority),
                     wire.dec(acc.epoch), "active", anchor or current[8],
                     wire.compact_json(rows).hex(), wire.hexsha(table), "enroll", new_id, chg,
                     "device", acc.device_hex)
    frame = statement + (signer or acc.device).sign(statement)
    return frame, envelopes, rows, new_id


class AppendFramesTest(unittest.TestCase):
    def setUp(self):
        self.running = testkit.Running()
        self.addCleanup(self.running.stop)
        self.client = testkit.created_client(self.running)
        self.acc = self.client.acc

    def append(self, **fields):
        status, _, body = self.client.post("dev/append-frames", json.dumps(
            {"account": self.acc.hex, **fields}).encode())
        return status

    def test_an_enrolled_device_publishes_a_revision(self):
        acc = self.acc
        self.client.commit(testkit.file_revision(acc, [1234]))
        keys = testkit.Keys()
        frame, envelopes, rows, new_id = enroll_frame(acc, keys)
        self.assertEqual(self.append(authority=[frame.hex()],
                                     grants={str(acc.seq + 1): [e.hex() for e in envelopes]}),
                         200)
        acc.authority, acc.seq, acc.roster_rows = frame[:-64], acc.seq + 1, rows
        second = copy.copy(acc)
        second.device, second.device_hex = keys, new_id
        other = Client(self.running.port, second)
        other.clock = self.running.service.now
        (_, grants), error = other.read_view("grants", wire.hexsha(acc.catalog_frame))
        self.assertIsNone(error)
        self.assertEqual(sorted(wire.unb64(g[0]) for g in grants), sorted(envelopes))
        committed = other.commit(testkit.file_revision(second, [10]))
        self.assertEqual(committed[5], "1244")
        self.assertEqual(self.client.usage()[4], "1244")

    def test_chains_a_client_would_refuse_are_not_appended(self):
        acc = self.acc
        before = self.client.control("state", account=acc.hex)["state"]
        keys = testkit.Keys()
        cases = {
            "signed by the recovery key": enroll_frame(acc, keys, signer=acc.recovery)[0],
            "enrolment moves the catalog anchor": enroll_frame(acc, keys, anchor="1" * 64)[0],
            "signed by the enrolled device itself": enroll_frame(acc, keys, signer=keys)[0],
        }
        for name, frame in cases.items():
            with self.subTest(name):
                self.assertEqual(self.append(authority=[frame.hex()]), 400)
        self.assertEqual(self.append(catalog=[acc.catalog_frame.hex()]), 400)
        self.assertEqual(self.client.control("state", account=acc.hex)["state"], before)


if __name__ == "__main__":
    unittest.main()
