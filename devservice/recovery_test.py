import json
import unittest

import testkit
import wire
from testkit import acct


class RecoveryTest(unittest.TestCase):
    def setUp(self):
        self.running = testkit.Running()
        self.addCleanup(self.running.stop)
        self.client = testkit.created_client(self.running)
        self.acc = self.client.acc

    def recover(self, **kwargs):
        revision = testkit.recovery_revision(self.acc, self.running.service.now(), **kwargs)
        client = self.client
        prepared = client.prepare(revision, cred="recovery")
        if prepared[3] != "prepared":
            return revision, prepared
        for object_id, contents in revision.uploads:
            self.assertEqual(client.put(revision, object_id, contents, cred="recovery")[3],
                             "admitted")
        committed = client.publish(revision, cred="recovery")
        if committed[3] == "committed":
            testkit.apply(self.acc, revision)
            client.sessions.clear()
        return revision, committed

    def test_recovery_moves_roster_epoch_and_grants(self):
        client, acc = self.client, self.acc
        client.commit(testkit.file_revision(acc, [777]))
        old_device = acc.device_hex
        (_, grants), _ = client.read_view("grants", wire.hexsha(acc.catalog_frame),
                                          cred="recovery")
        self.assertEqual(len(grants), 2)
        self.assertEqual(client.read(acc.root_id, 0, 10, cred="recovery")[0], 200)
        revision, committed = self.recover()
        self.assertEqual(committed[3:6], ["committed", revision.chg, "777"])
        self.assertEqual(committed[8], wire.hexsha(acc.authority))
        state = client.control("state", account=acc.hex)["state"]
        self.assertEqual((state["epoch"], state["authoritySeq"], state["total"]), ("1", 1, 777))
        self.assertEqual(sorted(state["roster"]), sorted([old_device, acc.device_hex]))
        # The new device holds a session on the new authority and reads the views.
        (head, rows), error = client.read_view("head")
        self.assertIsNone(error)
        self.assertEqual(wire.unb64(rows[0][0]), acc.authority)
        (_, grants), _ = client.read_view("grants", head[4])
        self.assertEqual(sorted(wire.unb64(g[0]) for g in grants), sorted(revision.envelopes))
        (_, root), _ = client.read_view("root", head[4])
        self.assertEqual(wire.unb64(root[0][0]), revision.uploads[0][1])

    def test_expired_enrolment_closes_the_reservation(self):
        revision, answer = self.recover(expiry_offset=-1)
        self.assertEqual(answer[3], "closed")
        # Kept only so that the settling cancel can name the predecessor.
        self.assertEqual(self.client.control("state", account=self.acc.hex)["state"]
                         ["reservations"], [[revision.oid, "refused"]])

    def test_a_device_credential_cannot_recover(self):
        revision = testkit.recovery_revision(self.acc, self.running.service.now())
        self.assertEqual(self.client.prepare(revision, cred="device"), 400)

    def test_discovery_pages_a_long_history(self):
        for _ in range(9):
            self.assertEqual(self.recover()[1][3], "committed")
        body = acct("discover", self.acc.hex)
        pages, payload = [], b'["","0"]'
        while True:
            value, error = self.client.account_value("discover", body, payload=payload)
            self.assertIsNone(error)
            pages.append(json.loads(value))
            if pages[-1][6] == "":
                break
            payload = wire.compact_json([pages[0][3], pages[-1][6]])
        self.assertEqual([(p[5], p[6], p[7], len(p[8])) for p in pages],
                         [("0", "8", "10", 8), ("8", "", "10", 2)])
        self.assertEqual(wire.unb64(pages[-1][8][-1][2]), self.acc.authority)
        # A pin on an older frame answers the history as of that frame.
        pinned = json.loads(self.client.account_value(
            "discover", body, payload=wire.compact_json(
                [wire.hexsha(wire.unb64(pages[0][8][3][2])), "0"]))[0])
        self.assertEqual((pinned[7], len(pinned[8]), pinned[6]), ("4", 4, ""))

    def test_a_full_roster_is_recovered_by_replacing_a_device(self):
        while len(self.acc.roster_rows) < 16:
            self.assertEqual(self.recover()[1][3], "committed")
        revision = testkit.recovery_revision(self.acc, self.running.service.now())
        self.assertEqual(self.client.prepare(revision, cred="recovery"), 400)
        leaving = self.acc.roster_rows[3][0]
        self.assertEqual(self.recover(replacing=leaving)[1][3], "committed")
        roster = self.client.control("state", account=self.acc.hex)["state"]["roster"]
        self.assertEqual(len(roster), 16)
        self.assertNotIn(leaving, roster)


if __name__ == "__main__":
    unittest.main()
