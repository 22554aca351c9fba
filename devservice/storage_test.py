import os
import time
import unittest

import testkit
import wire
from testkit import stmt

O = wire.ORIGIN


class StorageCase(unittest.TestCase):
    clock = None

    def setUp(self):
        options = {"clock": self.clock} if self.clock else {}
        self.running = testkit.Running(**options)
        self.addCleanup(self.running.stop)
        self.client = testkit.created_client(self.running)
        self.acc = self.client.acc

    def state(self):
        return self.client.control("state", account=self.acc.hex)["state"]


class FileRevisionTest(StorageCase):
    def test_write_publish_and_read_back(self):
        client, acc = self.client, self.acc
        ba, bc = wire.hexsha(acc.authority), wire.hexsha(acc.catalog_frame)
        revision = testkit.file_revision(acc, [70000])
        self.assertEqual(client.result(revision)[3], "unseen")
        prepared = client.prepare(revision)
        self.assertEqual(len(prepared), 11)
        self.assertEqual(prepared[3:5] + prepared[7:], ["prepared", revision.oid, acc.hex,
                                                         wire.hexsha(revision.package), ba, bc])
        for object_id, contents in revision.uploads:
            admitted = client.put(revision, object_id, contents)
            self.assertEqual(admitted[3], "admitted")
            self.assertEqual(admitted[5:], [acc.hex, admitted[6], ba, bc])
        committed = client.publish(revision)
        publication = client.publication(revision)
        testkit.apply(acc, revision)
        self.assertEqual(committed, ["riduve-state-v1", O, "outcome", "committed", revision.chg,
                                     "70000", acc.hex, wire.hexsha(publication), ba,
                                     wire.hexsha(acc.catalog_frame)])
        self.assertEqual(client.result(revision), committed)
        self.assertEqual(client.publish(revision), committed)
        self.assertEqual(client.usage()[4:7], ["70000", "0", str(10 ** 9)])

        (head, _), _ = client.read_view("head")
        ccur = head[4]
        self.assertEqual(ccur, wire.hexsha(acc.catalog_frame))
        (_, catalog), _ = client.read_view("catalog", ccur)
        self.assertEqual(len(catalog), 2)
        (_, plans), _ = client.read_view("plans", ccur)
        self.assertEqual(len(plans), 1)
        (_, projection), _ = client.read_view("projection", ccur)
        self.assertEqual(wire.unb64(projection[0][0]),
                         wire.write_page(acc.id, acc.payloads, acc.entries))

        part_id, part = revision.uploads[0]
        status, headers, body = client.read(part_id, 100, 5000)
        self.assertEqual((status, body), (200, part[100:5100]))
        self.assertEqual(headers["Content-Type"], "application/vnd.riduve.ciphertext")
        self.assertEqual(headers["Content-Length"], "5000")
        self.assertNotIn("Content-Encoding", headers)
        self.assertEqual(client.read(part_id, len(part), 0)[:3:2], (200, b""))
        refusals = {
            "past the end": (part_id, len(part) - 1, 2, 416),
            "unknown object": (os.urandom(32), 0, 1, 404),
            "count above 8 MiB": (part_id, 0, 8388609, 400),
        }
        for name, (object_id, offset, count, status) in refusals.items():
            with self.subTest(name):
                self.assertEqual(client.read(object_id, offset, count)[0], status)
        self.assertEqual(client.read(part_id, 0, 10, cred="recovery")[0], 200)

    def test_deleting_a_file_drops_it_from_the_total(self):
        client, acc = self.client, self.acc
        client.commit(testkit.file_revision(acc, [1000]))
        second = testkit.file_revision(acc, [2345])
        self.assertEqual(client.commit(second)[5], "3345")
        removal = testkit.file_revision(acc, [], remove=[acc.payloads[0].hex()])
        remaining = acc.sizes[acc.payloads[1]]
        self.assertEqual(client.commit(removal)[5], str(remaining))
        self.assertEqual(client.usage()[4], str(remaining))
        (_, plans), _ = client.read_view("plans", wire.hexsha(acc.catalog_frame))
        self.assertEqual(len(plans), 1)

    def test_puts_are_checked_against_the_announcement(self):
        client, acc = self.client, self.acc
        revision = testkit.file_revision(acc, [500])
        client.prepare(revision)
        object_id, contents = revision.uploads[0]
        cases = {
            "other contents": (object_id, contents[:-1] + b"\0", 0, 400),
            "short contents": (object_id, contents[:-1], 0, 400),
            "unannounced object": (os.urandom(32), contents, 0, 400),
            "attempt 3": (object_id, contents, 3, 400),
            # Only the key of the current pass opens a put.
            "attempt 1 in the first pass": (object_id, contents, 1, 400),
            "attempt 2 in the first pass": (object_id, contents, 2, 400),
        }
        for name, (oid, data, attempt, status) in cases.items():
            with self.subTest(name):
                self.assertEqual(client.put(revision, oid, data, attempt), status)
        self.assertEqual(client.put(revision, object_id, contents)[3], "admitted")

    def test_three_incomplete_publications_exhaust_the_attempt(self):
        client, acc = self.client, self.acc
        revision = testkit.file_revision(acc, [500])
        client.prepare(revision)
        for attempt in range(3):
            for object_id, contents in revision.uploads[1:]:
                client.put(revision, object_id, contents, attempt)
            self.assertEqual(client.publish(revision)[3], "not-verified")
        self.assertEqual(client.publish(revision)[3], "attempts-exhausted")
        object_id, contents = revision.uploads[0]
        self.assertEqual(client.put(revision, object_id, contents)[3], "closed")
        self.assertEqual(client.result(revision)[3], "unseen")
        cancelled = client.cancel(revision)
        self.assertEqual(cancelled[3:5], ["cancelled", revision.oid])
        self.assertEqual(client.cancel(revision), cancelled[:6] + [cancelled[6]] + cancelled[7:])
        self.assertEqual(client.prepare(revision)[3], "closed")
        self.assertEqual(self.state()["catalogNumber"], 0)

    def test_a_not_verified_pass_is_repaired_by_puts_of_the_next_attempt(self):
        client, acc = self.client, self.acc
        revision = testkit.file_revision(acc, [500])
        client.prepare(revision)
        for object_id, contents in revision.uploads[1:]:
            client.put(revision, object_id, contents)
        self.assertEqual(client.publish(revision)[3], "not-verified")
        for object_id, contents in revision.uploads:
            client.put(revision, object_id, contents, 1)
        self.assertEqual(client.publish(revision)[3], "committed")

    def test_predecessor_must_stay_the_head(self):
        client, acc = self.client, self.acc
        ba, bc = wire.hexsha(acc.authority), wire.hexsha(acc.catalog_frame)
        first = testkit.file_revision(acc, [100])
        second = testkit.file_revision(acc, [200])
        client.prepare(first)
        client.prepare(second)
        self.assertEqual(client.prepare(second)[3], "prepared")
        for object_id, contents in first.uploads:
            client.put(first, object_id, contents)
        for object_id, contents in second.uploads:
            client.put(second, object_id, contents)
        client.publish(first)
        testkit.apply(acc, first)
        self.assertEqual(client.publish(second)[3], "closed")
        # A cancel names the reservation's own predecessor, not the head.
        self.assertEqual(client.cancel(second)[7:], [ba, bc])
        acc.catalog_frame = b"not the head"
        self.assertEqual(client.prepare(testkit.file_revision(acc, [300]))[3], "closed")

    def test_settling_queries_on_unknown_and_known_reservations(self):
        client, acc = self.client, self.acc
        revision = testkit.file_revision(acc, [100])
        head = [wire.hexsha(acc.authority), wire.hexsha(acc.catalog_frame)]
        cancelled = client.cancel(revision)
        self.assertEqual(cancelled[3:6] + cancelled[7:], ["cancelled", revision.oid, acc.hex]
                         + head)
        query = stmt("riduve-state-v1", "result", acc.hex, "prepare", revision.oid,
                     wire.hexsha(revision.package))
        ask = lambda: client.storage_statement("riduve-state-v1", "result", query)  # noqa
        self.assertEqual(ask(), ["riduve-state-v1", O, "outcome", "unseen"])
        prepared = client.prepare(revision)
        self.assertEqual(ask(), prepared)
        client.cancel(revision)
        self.assertEqual(ask(), prepared)
        self.assertEqual(client.prepare(revision)[3], "closed")

    def test_reservation_defects_are_bad_requests(self):
        client, acc = self.client, self.acc
        revision = testkit.file_revision(acc, [100])
        items = wire.unpack(revision.package, 6, 3, 1 << 22)
        begin = wire.unpack(items[1], 2, 7, 1 << 22)

        def with_begin(index, value):
            changed = list(begin)
            changed[index] = value
            return wire.pack(wire.PACKAGE_MAGIC, 6, [items[0], wire.pack(
                wire.PACKAGE_MAGIC, 2, changed), items[2]])
        frame = begin[1]
        cases = {
            "candidate signed by the recovery key": with_begin(
                1, frame[:-64] + acc.recovery.sign(frame[:-64])),
            "page does not match the catalog": with_begin(3, begin[3] + b"\0"),
            "commitment missing": with_begin(5, b"\0"),
            "authority change in a file revision": with_begin(6, b"x"),
            "plan list empty": wire.pack(wire.PACKAGE_MAGIC, 6, [items[0], items[1], stmt(
                "riduve-transfer-v1", "plan", acc.hex, revision.oid, "5b5d")]),
            "other operation id": wire.pack(wire.PACKAGE_MAGIC, 6, [stmt(
                "riduve-reservation-v1", "prepare", acc.hex, "0" * 32), items[1], items[2]]),
        }
        for name, package in cases.items():
            with self.subTest(name):
                self.assertEqual(client.storage_statement(
                    "riduve-reservation-v1", "prepare", package), 400)
        self.assertEqual(self.state()["reservations"], [])


class ReplayAndAuthenticationTest(StorageCase):
    def test_a_resent_envelope_is_answered_from_the_record(self):
        client = self.client
        client.control("voucher", code="0000000000000000000Z", bytes=10 ** 9, days=10)
        body = stmt("riduve-entitlement-v1", "redeem", self.acc.hex, "0000000000000000000Z")
        data = client.envelope("riduve-entitlement-v1", "redeem", body)
        first = client.post("v3/control", data)
        end = self.state()["end"]
        self.assertEqual(client.post("v3/control", data)[2], first[2])
        self.assertEqual(self.state()["end"], end)
        rid = wire.read_statement(wire.read_request_envelope(data, 5)[0])[8]
        other = client.envelope("riduve-entitlement-v1", "status",
                                stmt("riduve-entitlement-v1", "status", self.acc.hex),
                                request_id=rid)
        self.assertEqual(client.post("v3/control", other)[0], 400)

    def test_authentication_failures_are_401(self):
        client, acc = self.client, self.acc
        body = stmt("riduve-entitlement-v1", "status", acc.hex)
        good = client.envelope("riduve-entitlement-v1", "status", body)
        statement, signature, _, _ = wire.read_request_envelope(good, 5)
        elements = wire.read_statement(statement)

        def resigned(index, value, keys=acc.device):
            changed = list(elements)
            changed[index] = value
            s = wire.write_statement(changed)
            return wire.pack(wire.ENVELOPE_MAGIC, 5, [s, keys.sign(s), body])
        now = int(time.time())
        cases = {
            "bad signature": (wire.pack(wire.ENVELOPE_MAGIC, 5, [statement, acc.recovery.sign(
                statement), body]), 401),
            "unknown session": (resigned(5, "0" * 64), 401),
            "expiry too far": (resigned(12, wire.dec(now + 120)), 401),
            "credential not the session's": (resigned(6, "recovery", acc.recovery), 401),
            "body digest": (resigned(10, "0" * 64), 400),
            "purpose on the wrong path": (resigned(9, "put"), 400),
            "kind 6 on control": (good[:8] + b"\x06" + good[9:], 400),
        }
        for name, (data, status) in cases.items():
            with self.subTest(name):
                self.assertEqual(client.post("v3/control", data)[0], status)
        self.assertEqual(client.post("v3/control", good)[0], 200)
        client.control("deny-device", account=acc.hex, device=acc.device_hex, on=True)
        self.assertEqual(client.entitlement("status"), 401)
        client.control("deny-device", account=acc.hex, device=acc.device_hex, on=False)
        self.assertEqual(client.entitlement("status")[2], "storage")
        client.control("clock", offset=901)
        self.assertEqual(client.entitlement("status"), 401)

    def test_deletion_needs_the_recovery_credential_and_is_idempotent(self):
        client, acc = self.client, self.acc
        body = stmt("riduve-deletion-v1", "delete", acc.hex)
        self.assertEqual(client.storage_statement("riduve-deletion-v1", "delete", body), 401)
        data = client.envelope("riduve-deletion-v1", "delete", body, cred="recovery")
        first = client.post("v3/control", data)
        self.assertEqual(testkit.answer_statement(first[2]),
                         ["riduve-deletion-v1", O, "deleting", acc.hex])
        self.assertEqual(client.post("v3/control", data)[2], first[2])
        self.assertEqual(client.entitlement("status"), 401)
        discover = testkit.acct("discover", acc.hex)
        self.assertEqual(client.account_value("discover", discover, payload=b'["","0"]'),
                         (None, "denied"))


class PasskeyRecordTest(StorageCase):
    def add(self, credential, key="11" * 32, algorithm="ed25519", sealed=None):
        return self.client.passkey("add", credential, algorithm, key, "22" * 44, "3",
                                   sealed or os.urandom(92).hex())

    def test_list_add_rename_remove(self):
        client = self.client
        self.assertEqual(client.passkey("list"),
                         ["riduve-passkey-v1", O, "passkeys", self.acc.hex])
        sealed = os.urandom(92).hex()
        listed = self.add("aa01", sealed=sealed)
        self.assertEqual(listed[4:], ["aa01", listed[5], "3", sealed])
        self.assertEqual(self.add("aa01")[4:], ["exists"])
        renamed = os.urandom(92).hex()
        self.assertEqual(client.passkey("rename", "aa01", "4", renamed)[6:], ["4", renamed])
        for action, fields in (("rename", ["bb", "4", renamed]), ("remove", ["bb"])):
            with self.subTest(action):
                self.assertEqual(client.passkey(action, *fields)[2:], ["refused", self.acc.hex,
                                                                       "unknown"])
        self.assertEqual(len(client.passkey("remove", "aa01")), 4)

    def test_an_injected_refusal_answers_unprocessed(self):
        client = self.client
        listed = self.add("aa03")
        for action, fields in (("add", ["aa04", "ed25519", "11" * 32, "22" * 44, "3",
                                        "33" * 92]),
                               ("remove", ["aa03"]), ("rename", ["aa03", "4", "44" * 92])):
            with self.subTest(action):
                client.control("fault", match={"label": "riduve-passkey-v1", "purpose": action},
                               action={"passkeyRefused": "unknown"})
                self.assertEqual(client.passkey(action, *fields),
                                 ["riduve-passkey-v1", O, "refused", self.acc.hex, "unknown"])
                self.assertEqual(client.passkey("list"), listed)
        # The fault is spent: the same add now goes through.
        self.assertEqual(self.add("aa04")[8], "aa04")

    def test_the_log_keeps_the_bodies_of_entitlement_and_passkey_requests(self):
        client = self.client
        client.control("log/clear")
        client.entitlement("status")
        self.add("aa02")
        client.usage()
        log = [e for e in client.control("log")["log"] if e["path"] == "v3/control"]
        self.assertEqual([e.get("body", [])[2:4] for e in log],
                         [["status", self.acc.hex], ["add", self.acc.hex], []])
        self.assertEqual(log[1]["body"][4:7], ["aa02", "ed25519", "11" * 32])

    def test_a_ninth_passkey_is_refused(self):
        for index in range(8):
            self.assertEqual(self.add("%04x" % index)[2], "passkeys")
        self.assertEqual(self.add("ffff")[4], "limit")

    def test_malformed_records_are_bad_requests(self):
        cases = {
            "short key": ("aa", "11" * 31, "ed25519"),
            "point not on the curve": ("aa", "04" + "11" * 64, "es256"),
            "unknown algorithm": ("aa", "11" * 32, "rsa"),
            "empty credential": ("", "11" * 32, "ed25519"),
        }
        for name, (credential, key, algorithm) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.add(credential, key, algorithm), 400)
        self.assertEqual(self.client.passkey("add", "aa", "ed25519", "11" * 32, "22" * 43, "0",
                                             "33" * 92), 400)


class StageAndCapacityTest(StorageCase):
    def test_capacity_refuses_growth_but_not_removal(self):
        client, acc = self.client, self.acc
        client.commit(testkit.file_revision(acc, [1000]))
        client.control("grant", account=acc.hex, allowance=1500, end=int(time.time()) + 86400)
        self.assertEqual(client.prepare(testkit.file_revision(acc, [600]))[3],
                         "contents-capacity")
        self.assertEqual(client.prepare(testkit.file_revision(acc, [400]))[3], "prepared")
        client.control("grant", account=acc.hex, allowance=10, end=int(time.time()) + 86400)
        removal = testkit.file_revision(acc, [], remove=[acc.payloads[0].hex()])
        self.assertEqual(client.commit(removal)[5], "0")

    def test_frozen_and_deleted_stages_close_reads(self):
        client, acc = self.client, self.acc
        revision = testkit.file_revision(acc, [1000])
        client.commit(revision)
        part_id = revision.uploads[0][0]
        client.control("timeline", account=acc.hex, stage="frozen", endsAt=1, pausesAt=1,
                       freezesAt=2, deletesAt=3)
        self.assertEqual(client.entitlement("timeline")[4:], ["frozen", "1", "1", "2", "3"])
        self.assertEqual(client.read(part_id, 0, 10)[0], 403)
        self.assertEqual(client.read(acc.root_id, 0, 10)[0], 200)
        self.assertEqual(client.prepare(testkit.file_revision(acc, [5000]))[3],
                         "contents-capacity")
        client.control("timeline", account=acc.hex, stage="deleted")
        self.assertEqual(client.read(acc.root_id, 0, 10)[0], 403)
        self.assertEqual(client.prepare(testkit.file_revision(acc, [], records=0))[3], "closed")
        client.commit(rebuild_with_only_root(acc))
        self.assertEqual(client.entitlement("timeline")[4], "none")

    def test_automatic_stages_follow_the_grant_end(self):
        client, acc = self.client, self.acc
        client.commit(testkit.file_revision(acc, [1000]))
        now = int(time.time())
        day = 86400
        for end, stage in ((now + 20 * day, "none"), (now + 10 * day, "ending"),
                           (now - day, "read-only"), (now - 20 * day, "frozen"),
                           (now - 40 * day, "deleted")):
            with self.subTest(stage):
                client.control("grant", account=acc.hex, allowance=5000, end=end)
                answer = client.entitlement("timeline")
                self.assertEqual(answer[4], stage)
                if stage != "none":
                    self.assertEqual(answer[5:], [str(end), str(end), str(end + 15 * day),
                                                  str(end + 30 * day)])


def rebuild_with_only_root(acc):
    """A metadata-only revision whose page holds nothing but a new root."""
    saved = (acc.payloads, acc.entries, acc.sizes)
    acc.payloads, acc.entries, acc.sizes = [], [e for e in acc.entries if e[0] == acc.root_id], {}
    try:
        revision = testkit.file_revision(acc, [], records=0)
    finally:
        acc.payloads, acc.entries, acc.sizes = saved
    return revision


FIXED = 1_900_000_000


class EntitlementArithmeticTest(StorageCase):
    clock = staticmethod(lambda: FIXED)

    def setUp(self):
        super().setUp()
        self.code = iter("%020d" % i for i in range(1, 100))

    def grant(self, allowance, end):
        self.client.control("grant", account=self.acc.hex, allowance=allowance, end=end)

    def voucher(self, size, days):
        code = next(self.code)
        self.client.control("voucher", code=code, bytes=size, days=days)
        return code

    def test_voucher_offers(self):
        day = 86400
        e = FIXED + 10 * day
        cases = [
            ("no storage", (0, 0), (100, 5), ["offer", "100", "5", "0", "0", "100",
                                              str(FIXED + 5 * day)]),
            ("same size", (100, e), (100, 5), ["offer", "100", "5", "100", str(e), "100",
                                               str(e + 5 * day)]),
            ("larger voucher", (100, e), (400, 5), ["offer", "400", "5", "100", str(e), "400",
                                                    str(FIXED + 10 * day // 4 + 5 * day)]),
            ("smaller voucher", (400, e), (100, 8), ["offer", "100", "8", "400", str(e), "400",
                                                     str(e + 2 * day)]),
            ("too small to add a day", (400, e), (100, 3), ["no-gain"]),
        ]
        for name, current, (size, days), expected in cases:
            with self.subTest(name):
                self.grant(*current)
                answer = self.client.entitlement("preview", self.voucher(size, days))
                self.assertEqual(answer[2:3] + answer[4:], expected)
        self.assertEqual(self.client.entitlement("preview", "ZZZZZZZZZZZZZZZZZZZZ")[2],
                         "unavailable")

    def test_redeem_applies_once(self):
        self.grant(0, 0)
        code = self.voucher(100, 5)
        self.assertEqual(self.client.entitlement("redeem", code)[2:],
                         ["redeemed", self.acc.hex, "100", str(FIXED + 5 * 86400)])
        self.assertEqual(self.client.entitlement("status")[4:], ["100", str(FIXED + 5 * 86400)])
        self.assertEqual(self.client.entitlement("redeem", code)[2], "unavailable")

    def test_resize(self):
        day = 86400
        self.grant(1000, FIXED + 10 * day)
        self.client.commit(testkit.file_revision(self.acc, [300]))
        offer = self.client.entitlement("resize-preview", "0")
        self.assertEqual(offer[4:], ["300", "10000", "1000", str(FIXED + 10 * day), "1000",
                                     str(FIXED + 10 * day)])
        converted = self.client.entitlement("resize-preview", "2000")
        self.assertEqual(converted[8:], ["2000", str(FIXED + 5 * day)])
        refused = {
            "below what is stored": ("200", FIXED + 50 * day),
            "end beyond what the time left buys": ("2000", FIXED + 6 * day),
            "above the maximum": ("20000", FIXED + day),
        }
        for name, (size, end) in refused.items():
            with self.subTest(name):
                self.assertEqual(self.client.entitlement("resize", size, str(end))[2],
                                 "resize-offer")
        self.assertEqual(self.client.entitlement("resize", "2000", str(FIXED + 5 * day))[2:],
                         ["resized", self.acc.hex, "2000", str(FIXED + 5 * day)])


class PersistenceTest(unittest.TestCase):
    def test_state_survives_a_restart(self):
        running = testkit.Running()
        client = testkit.created_client(running)
        revision = testkit.file_revision(client.acc, [4321])
        committed = client.commit(revision)
        data = client.envelope("riduve-entitlement-v1", "status",
                               stmt("riduve-entitlement-v1", "status", client.acc.hex))
        answer = client.post("v3/control", data)[2]
        before = client.control("state", account=client.acc.hex)["state"]
        running.stop(keep_state=True)
        again = testkit.Running(running.state_dir)
        try:
            client.port = again.port
            self.assertEqual(client.control("state", account=client.acc.hex)["state"], before)
            self.assertEqual(client.result(revision), committed)
            self.assertEqual(client.post("v3/control", data)[2], answer)
            part_id, part = revision.uploads[0]
            self.assertEqual(client.read(part_id, 0, len(part))[2], part)
        finally:
            again.stop()
            running.scratch.cleanup()


if __name__ == "__main__":
    unittest.main()
