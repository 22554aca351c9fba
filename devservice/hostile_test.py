"""Requests a wrong or hostile peer sends: each is refused the way a
correct client expects, with no 500, and leaves the database rows and the
object files exactly as they were (the replay cache aside, which records
authenticated refusals by design)."""

import json
import os
import unittest

import deletion
import reservations
import testkit
import wire
from testkit import Account, Client, acct, stmt

O = wire.ORIGIN


def with_begin_item(revision, index, value):
    """The revision's reservation package with one begin item replaced."""
    items = wire.unpack(revision.package, 6, 3, 1 << 22)
    begin = wire.unpack(items[1], 2, 7, 1 << 22)
    begin[index] = value
    return wire.pack(wire.PACKAGE_MAGIC, 6, [items[0], wire.pack(wire.PACKAGE_MAGIC, 2, begin),
                                             items[2]])


class HostileCase(unittest.TestCase):
    def setUp(self):
        self.running = testkit.Running()
        self.addCleanup(self.running.stop)
        self.client = testkit.created_client(self.running)
        self.acc = self.client.acc
        self.client.commit(testkit.file_revision(self.acc, [3000]))

    def unchanged(self, send, *args, **kwargs):
        """What send() returns; fails when it changed stored rows or files."""
        before = self.running.snapshot()
        result = send(*args, **kwargs)
        self.assertEqual(self.running.snapshot(), before)
        return result

    def state(self):
        return self.client.control("state", account=self.acc.hex)["state"]

    def reservation_states(self):
        return dict(map(tuple, self.state()["reservations"]))


class RefusedPrepareTest(HostileCase):
    def test_a_prepare_that_lost_the_race_is_settled_against_its_own_predecessor(self):
        client, acc = self.client, self.acc
        predecessor = [wire.hexsha(acc.authority), wire.hexsha(acc.catalog_frame)]
        # Another device publishes first from the same predecessor.
        first = testkit.file_revision(acc, [100])
        late = testkit.file_revision(acc, [200])
        client.commit(first)
        self.assertEqual(client.prepare(late)[3], "closed")
        self.assertEqual(self.reservation_states()[late.oid], "refused")
        # The settling of the closed upload: result, cancel, result.
        self.assertEqual(client.result(late)[3], "unseen")
        cancelled = client.cancel(late)
        self.assertEqual(cancelled, ["riduve-state-v1", O, "outcome", "cancelled", late.oid,
                                     acc.hex, cancelled[6]] + predecessor)
        self.assertEqual(client.result(late)[3], "unseen")
        self.assertEqual(client.publish(late)[3], "closed")
        self.assertEqual(self.reservation_states()[late.oid], "cancelled")

    def test_a_refused_prepare_is_unseen_closed_to_publish_and_judged_afresh(self):
        client, acc = self.client, self.acc
        client.control("grant", account=acc.hex, allowance=3500,
                       end=self.running.service.now() + 86400)
        growing = testkit.file_revision(acc, [1000])
        self.assertEqual(client.prepare(growing)[3], "contents-capacity")
        query = stmt("riduve-state-v1", "result", acc.hex, "prepare", growing.oid,
                     wire.hexsha(growing.package))
        self.assertEqual(client.storage_statement("riduve-state-v1", "result", query),
                         ["riduve-state-v1", O, "outcome", "unseen"])
        self.assertEqual(client.publish(growing)[3], "closed")
        self.assertEqual(client.put(growing, *growing.uploads[0])[3], "closed")
        client.control("grant", account=acc.hex, allowance=10 ** 9,
                       end=self.running.service.now() + 86400)
        self.assertEqual(client.prepare(growing)[3], "prepared")
        for object_id, contents in growing.uploads:
            client.put(growing, object_id, contents)
        self.assertEqual(client.publish(growing)[5], "4000")

    def test_an_oversized_candidate_frame_closes_the_upload(self):
        client, acc = self.client, self.acc
        revision = testkit.file_revision(acc, [], records=0)
        frame = wire.unpack(wire.unpack(revision.package, 6, 3, 1 << 22)[1], 2, 7, 1 << 22)[1]
        package = with_begin_item(revision, 1, frame[:-64] + b" " * 4000 + frame[-64:])
        answer = client.storage_statement("riduve-reservation-v1", "prepare", package)
        self.assertEqual(answer, ["riduve-state-v1", O, "outcome", "closed"])


class ObjectTest(HostileCase):
    def prepare_refused(self, revision):
        self.assertEqual(self.unchanged(self.client.prepare, revision), 400)

    def test_a_page_naming_an_object_that_exists_nowhere_is_refused(self):
        acc = self.acc
        root = next(e for e in acc.entries if e[0] == acc.root_id)
        cases = {
            "never announced": (os.urandom(32), os.urandom(32), 500),
            "the committed root with another digest": (acc.root_id, os.urandom(32), root[2]),
        }
        for name, entry in cases.items():
            with self.subTest(name):
                self.prepare_refused(testkit.file_revision(acc, [], page_extra=[entry]))

    def test_announced_ids_never_land_on_other_bytes(self):
        client, acc = self.client, self.acc
        committed_record = next(e for e in acc.entries if e[0] != acc.root_id)
        _, other_bytes = testkit.metadata_envelope(acc.id, 0, 100, kind=2)
        # A listed record reusing a committed id with other bytes.
        reuse = testkit.file_revision(acc, [], given_records=[(committed_record[0],
                                                               other_bytes)])
        self.prepare_refused(reuse)
        # An id that another open reservation announced.
        record_id, record = testkit.metadata_envelope(acc.id, 0, 100, kind=2)
        first = testkit.file_revision(acc, [], given_records=[(record_id, record)])
        self.assertEqual(client.prepare(first)[3], "prepared")
        self.prepare_refused(testkit.file_revision(acc, [], given_records=[(record_id,
                                                                            other_bytes)]))
        self.assertEqual(client.put(first, record_id, record)[3], "admitted")
        for object_id, contents in first.uploads:
            client.put(first, object_id, contents)
        self.assertEqual(client.publish(first)[3], "committed")
        path = os.path.join(self.running.state_dir, "objects", acc.hex, record_id.hex())
        with open(path, "rb") as f:
            self.assertEqual(f.read(), record)

    def test_payload_plans_follow_the_payload_layout(self):
        acc = self.acc
        stream = wire.stream_length(5000)
        cases = {
            "page without its own payload": dict(sizes_to_add=[5000], name_payload=False),
            "parts cut 100 + rest": dict(sizes_to_add=[5000],
                                         part_lengths=[100, 200 + stream - 100]),
            "one byte above the file allowance": dict(
                sizes_to_add=[10 ** 9 + 1],
                part_lengths=wire.part_lengths(200 + wire.stream_length(10 ** 9 + 1))),
            "121 parts": dict(sizes_to_add=[0], part_lengths=[wire.PART_SIZE] * 120 + [
                200 + wire.stream_length(120 * wire.PART_SIZE - 200 + 1) - 120 * wire.PART_SIZE]),
        }
        for name, options in cases.items():
            with self.subTest(name):
                self.prepare_refused(testkit.file_revision(acc, **options))
        # The largest payload the layout allows is reserved.
        self.client.control("grant", account=acc.hex, allowance=2 * 10 ** 9,
                            end=self.running.service.now() + 86400)
        largest = wire.part_lengths(200 + wire.stream_length(10 ** 9))
        self.assertEqual(len(largest), 120)
        self.assertEqual(self.client.prepare(testkit.file_revision(
            acc, [10 ** 9], part_lengths=largest))[3], "prepared")

    def test_page_counts_are_capped(self):
        acc = self.acc
        many = sorted((os.urandom(32), os.urandom(32), 200) for _ in range(20001))
        self.prepare_refused(testkit.file_revision(acc, [], page_extra=many))


class TransferTest(HostileCase):
    def test_only_the_key_of_the_current_pass_opens_a_put(self):
        client, acc = self.client, self.acc
        revision = testkit.file_revision(acc, [500])
        client.prepare(revision)
        object_id, contents = revision.uploads[0]
        for attempt in (1, 2):
            self.assertEqual(self.unchanged(client.put, revision, object_id, contents, attempt),
                             400)
        self.assertEqual(client.publish(revision)[3], "not-verified")
        for attempt in (0, 2):
            self.assertEqual(self.unchanged(client.put, revision, object_id, contents, attempt),
                             400)
        for object_id, contents in revision.uploads:
            self.assertEqual(client.put(revision, object_id, contents, 1)[3], "admitted")
        self.assertEqual(client.publish(revision)[3], "committed")

    def test_cancel_and_result_check_every_element(self):
        client, acc = self.client, self.acc
        revision = testkit.file_revision(acc, [100])
        client.prepare(revision)
        other_package = stmt("riduve-reservation-v1", "cancel", acc.hex, revision.oid,
                             wire.hexsha(b"another package"))
        self.assertEqual(self.unchanged(client.storage_statement, "riduve-reservation-v1",
                                        "cancel", other_package), 400)
        self.assertEqual(self.reservation_states()[revision.oid], "prepared")
        for object_id, contents in revision.uploads:
            client.put(revision, object_id, contents)
        committed = client.publish(revision)
        publication = wire.hexsha(client.publication(revision))
        for name, p4 in (("another change", os.urandom(16).hex()), ("not a change id", "x")):
            with self.subTest(name):
                query = stmt("riduve-state-v1", "result", acc.hex, "publish", p4, publication)
                self.assertEqual(self.unchanged(client.storage_statement, "riduve-state-v1",
                                                "result", query), 400)
        self.assertEqual(client.result(revision), committed)

    def test_a_read_past_the_end_is_416(self):
        self.assertEqual(self.client.read(self.acc.root_id, 100, 100)[0], 416)


class ExactTextTest(HostileCase):
    def envelope(self, kind="discover", body=None, payload=b'["","0"]'):
        body = body or acct("discover", self.acc.hex)
        return ('{"Version":"riduve-account-transport-v1","Kind":"%s","Body":"%s",'
                '"Signature":"","Payload":"%s"}' % (kind, wire.b64(body), wire.b64(payload)))

    def test_the_account_envelope_is_compared_as_text(self):
        text = self.envelope()
        self.assertEqual(json.loads(self.client.post("native/account", text.encode())[2])
                         ["Error"], None)
        # A payload whose base64 is "////", so that "\/" can stand in for it.
        slash = self.envelope(payload=b"\xff\xff\xff")
        self.assertEqual(self.client.post("native/account", slash.encode())[0], 200)
        cases = {
            "duplicate key": text.replace('"Kind":"discover"',
                                          '"Kind":"discover","Kind":"discover"'),
            "keys reordered": ('{"Kind":"discover","Version":"riduve-account-transport-v1",'
                               + text[text.index('"Body"'):]),
            "pretty-printed": json.dumps(json.loads(text), indent=1),
            "space after a colon": text.replace('"Kind":', '"Kind": '),
            "escaped slash": slash.replace("/", "\\/"),
            "escaped letter": text.replace("transport", "t\\u0072ansport"),
            "nested deeply": "[" * 100000 + "]" * 100000,
            "5,000-digit number": '{"Version":%s}' % ("9" * 5000),
        }
        for name, bad in cases.items():
            with self.subTest(name):
                self.assertEqual(self.unchanged(self.client.post, "native/account",
                                                bad.encode())[0], 400)

    def test_the_voucher_status_body_is_compared_as_text(self):
        package = Account().bootstrap(self.running.service.now())
        text = ('{"Version":"riduve-voucher-check-v1","Action":"status","Bootstrap":"%s"}'
                % wire.b64(package))
        self.assertEqual(self.client.post("voucher/status", text.encode())[0], 200)
        cases = {
            "duplicate key": text.replace('"Action":"status"',
                                          '"Action":"status","Action":"status"'),
            "pretty-printed": json.dumps(json.loads(text), indent=2),
            "escaped slash": text.replace("/", "\\/"),
            "escaped letter": text.replace('"status"', '"st\\u0061tus"'),
            "nested deeply": '{"a":' * 100000,
        }
        for name, bad in cases.items():
            with self.subTest(name):
                self.assertEqual(self.unchanged(self.client.post, "voucher/status",
                                                bad.encode())[0], 400)

    def test_statements_hold_printable_ascii_only(self):
        client, acc = self.client, self.acc
        for name, element in (("escaped e acute", "\u00e9"), ("escaped line feed", "\n")):
            with self.subTest(name):
                body = wire.write_statement(["riduve-entitlement-v1", O, "preview", acc.hex,
                                             element])
                self.assertEqual(self.unchanged(client.storage_statement,
                                                "riduve-entitlement-v1", "preview", body), 400)


class OversizedNumberTest(HostileCase):
    def test_long_decimals_and_deep_nesting_are_refused_without_a_fault(self):
        client, acc = self.client, self.acc
        session = client.session()
        statement = wire.write_statement([
            "riduve-entitlement-v1", O, "request", acc.hex, session[4], session[7], "device",
            acc.device_hex, client.request_id(), "status",
            wire.hexsha(stmt("riduve-entitlement-v1", "status", acc.hex)),
            wire.hexsha(stmt("riduve-entitlement-v1", "status", acc.hex)), "9" * 5000])
        data = wire.pack(wire.ENVELOPE_MAGIC, 5, [statement, acc.device.sign(statement),
                                                  stmt("riduve-entitlement-v1", "status",
                                                       acc.hex)])
        self.assertEqual(self.unchanged(client.post, "v3/control", data)[0], 400)
        nested = b"[" * 100000
        data = wire.pack(wire.ENVELOPE_MAGIC, 5, [nested, b"\0" * 64, b""])
        self.assertEqual(self.unchanged(client.post, "v3/control", data)[0], 400)
        self.assertEqual(client.entitlement("resize", "1" * 5000, "1"), 400)
        # An unsigned passkey proof with a 5,000-digit issue time.
        client.passkey("add", "aa", "ed25519", "11" * 32, "22" * 44, "0", "33" * 92)
        unlock = acct("passkey-unlock", acc.hex, "aa", "00" * 16, "9" * 5000, "00", "00", "00")
        self.assertEqual(self.unchanged(client.account_value, "passkey", unlock),
                         (None, "denied"))

    def test_resize_to_zero_bytes_answers_a_fresh_offer(self):
        client = testkit.created_client(self.running, code="00000000000000000001")
        end = str(self.running.service.now() + 86400)
        client.session()
        answer = self.unchanged(client.entitlement, "resize", "0", end)
        self.assertEqual(answer[2], "resize-offer")


class LifecycleTest(HostileCase):
    def test_a_creation_repeated_after_the_deletion_is_denied(self):
        client = Client(self.running.port, Account())
        client.control("voucher", code="00000000000000000002", bytes=100, days=3)
        package = client.acc.bootstrap(self.running.service.now())
        self.assertIsNone(client.create(package, "00000000000000000002")[1])
        client.control("delete-account", account=client.acc.hex)
        self.assertEqual(self.unchanged(client.create, package, "00000000000000000002"),
                         (None, "denied"))

    def test_prepared_reservations_close_at_their_expiry(self):
        client, acc = self.client, self.acc
        revision = testkit.file_revision(acc, [5000])
        prepared = client.prepare(revision)
        self.assertEqual(client.usage()[5], "5000")
        for object_id, contents in revision.uploads:
            client.put(revision, object_id, contents)
        client.control("clock", offset=int(prepared[6]) - int(self.running.service.wall()))
        client.sessions.clear()
        self.assertEqual(client.usage()[5], "0")
        self.assertEqual(self.reservation_states()[revision.oid], "closed")
        self.assertEqual(client.publish(revision)[3], "closed")
        self.assertEqual(self.state()["catalogNumber"], 1)

    def test_the_stage_is_checked_again_at_publication(self):
        client, acc = self.client, self.acc
        for stage, revision in (("read-only", testkit.file_revision(acc, [5000])),
                                ("deleted", testkit.file_revision(acc, [], records=1))):
            with self.subTest(stage):
                self.assertEqual(client.prepare(revision)[3], "prepared")
                for object_id, contents in revision.uploads:
                    client.put(revision, object_id, contents)
                client.control("timeline", account=acc.hex, stage=stage)
                self.assertEqual(client.publish(revision)[3], "closed")
                self.assertEqual(self.reservation_states()[revision.oid], "closed")
                self.assertEqual(self.state()["catalogNumber"], 1)
                client.control("timeline", account=acc.hex, auto=True)

    def test_the_authority_history_is_capped(self):
        self.addCleanup(setattr, reservations, "MAX_AUTHORITIES",
                        reservations.MAX_AUTHORITIES)
        reservations.MAX_AUTHORITIES = 1
        revision = testkit.recovery_revision(self.acc, self.running.service.now())
        self.client.session("recovery")
        self.assertEqual(self.unchanged(self.client.prepare, revision, cred="recovery"), 400)

    def test_a_rename_the_list_could_not_carry_is_refused(self):
        client = self.client
        header = len(stmt("riduve-passkey-v1", "passkeys", self.acc.hex))
        # One record: credential, 10-digit created, epoch "3", 184 hex digits.
        room = 16384 - header - len(',"","1800000000","3",""') - 184
        credential = "ab" * (room // 2)
        listed = client.passkey("add", credential, "ed25519", "11" * 32, "22" * 44, "3",
                                "33" * 92)
        self.assertEqual(listed[2], "passkeys")
        self.assertLessEqual(len(wire.write_statement(listed)), 16384)
        refused = self.unchanged(client.passkey, "rename", credential, "1" * 20, "44" * 92)
        self.assertEqual(refused[2:], ["refused", self.acc.hex, "limit"])

    def test_a_deletion_removes_files_only_once_it_commits(self):
        svc, acc = self.running.service, self.acc
        folder = os.path.join(self.running.state_dir, "objects", acc.hex)
        files = sorted(os.listdir(folder))

        def interrupted():
            deletion.drop_account(svc, acc.hex)
            raise RuntimeError("interrupted before the commit")
        with self.assertRaises(RuntimeError):
            self.unchanged(svc.run, interrupted)
        self.assertEqual(sorted(os.listdir(folder)), files)
        body = stmt("riduve-deletion-v1", "delete", acc.hex)
        self.assertEqual(self.client.storage_statement("riduve-deletion-v1", "delete", body,
                                                       cred="recovery")[2], "deleting")
        self.assertEqual(os.listdir(folder), [])

    def test_a_refused_append_writes_no_object(self):
        client, acc = self.client, self.acc
        cases = {
            "committed root with other bytes": [{"id": acc.root_id.hex(),
                                                 "bytes": os.urandom(180).hex()}],
            "new object with a page that is not the head's": [{"id": os.urandom(32).hex(),
                                                               "bytes": "00" * 200}],
        }
        for name, objects in cases.items():
            with self.subTest(name):
                status, _, _ = self.unchanged(client.post, "dev/append-frames", json.dumps(
                    {"account": acc.hex, "objects": objects, "page": "00"}).encode())
                self.assertEqual(status, 400)

    def test_requests_without_the_paths_media_type_change_nothing(self):
        revision = testkit.file_revision(self.acc, [100])
        data = self.client.envelope("riduve-reservation-v1", "prepare", revision.package)
        for headers in ({"Content-Type": "text/plain"}, {"Content-Encoding": "gzip"}):
            with self.subTest(headers):
                self.assertEqual(self.unchanged(self.client.post, "v3/control", data,
                                                headers)[0], 415)


if __name__ == "__main__":
    unittest.main()
