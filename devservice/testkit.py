"""A small client for the service's own tests.

It holds real keys and writes creation packages, session handshakes, signed
commands, storage envelopes and revisions the way an installation does, but
it seals nothing: the service cannot open grants or metadata records, so
ciphertexts here are random bytes in the right frames.
"""

import http.client
import json
import os
import struct
import tempfile
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

import wire
from server import Server
from service import Service

O = wire.ORIGIN
RAW = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)
VERSION = "riduve-account-transport-v1"
MEDIA_TYPES = {"native/account": "application/json", "voucher": "application/json",
               "voucher/status": "application/json", "v3/control": "application/octet-stream",
               "v3/transfer": "application/octet-stream"}


def stmt(label, purpose, *fields):
    return wire.write_statement([label, O, purpose, *fields])


def acct(purpose, *fields):
    return stmt("riduve-account-v1", purpose, *fields)


class Keys:
    def __init__(self):
        self.signing = Ed25519PrivateKey.generate()
        self.wrapping = X25519PrivateKey.generate()
        self.sig_pub = self.signing.public_key().public_bytes(*RAW)
        self.wrap_pub = self.wrapping.public_key().public_bytes(*RAW)

    def sign(self, data):
        return self.signing.sign(data)


def metadata_envelope(account, number, plaintext_length, kind=1):
    object_id = os.urandom(32)
    header = (wire.METADATA_MAGIC + bytes([kind]) + account + struct.pack(">Q", number)
              + object_id + os.urandom(44) + struct.pack(">I", plaintext_length))
    return object_id, header + os.urandom(plaintext_length + 16)


def device_id(account_hex, keys):
    return wire.hexsha(acct("device", account_hex, keys.sig_pub.hex(), keys.wrap_pub.hex()))


def grant_envelope(account_hex, seq, epoch, kind, ident, chg, acceptance):
    context = acct("grant-context", account_hex, seq, epoch, kind, ident, chg)
    return acct("grant-envelope", context.hex(), os.urandom(32).hex(), os.urandom(120).hex(),
                wire.hexsha(acceptance))


class Account:
    """Key material and the client's view of its head."""

    def __init__(self):
        self.recovery = Keys()
        self.device = Keys()
        self.id = wire.sha(b"Riduve account v1 id\x00" + self.recovery.sig_pub)
        self.hex = self.id.hex()
        self.device_hex = device_id(self.hex, self.device)

    def bootstrap(self, issued_at):
        """The 12-item creation package, as the bootstrap writes it."""
        a, d = self.hex, self.device_hex
        root_id, root = metadata_envelope(self.id, 0, 35)
        page = wire.write_page(self.id, [], [(root_id, wire.sha(root), len(root))])
        chg = os.urandom(16).hex()
        catalog = stmt("riduve-metadata-v1", "catalog", a, "0", wire.ZEROS, wire.ZEROS, "0",
                       "recovery", a, chg, wire.reference_entry(root_id, root).hex(),
                       wire.hexsha(page))
        catalog_frame = catalog + self.recovery.sign(catalog)
        acceptance = os.urandom(32)
        envelopes = [grant_envelope(a, "0", "0", "device", d, chg, acceptance),
                     grant_envelope(a, "0", "0", "recovery", a, chg, acceptance)]
        table = wire.compact_json([["device", d, wire.hexsha(envelopes[0])],
                                   ["recovery", a, wire.hexsha(envelopes[1])]])
        roster = wire.compact_json([[d, self.device.sig_pub.hex(), self.device.wrap_pub.hex()]])
        authority = acct("authority", a, "0", wire.ZEROS, "0", "active",
                         wire.hexsha(catalog_frame), roster.hex(), wire.hexsha(table), "create",
                         d, chg, "recovery", a)
        identity = acct("identity", a, self.recovery.sig_pub.hex(), self.recovery.wrap_pub.hex())
        request = acct("enroll-request", chg, self.device.sig_pub.hex(),
                       self.device.wrap_pub.hex(), wire.dec(issued_at + 300))
        accept = acct("enroll-accept", wire.hexsha(request), wire.hexsha(authority),
                      acceptance.hex())
        grants = wire.u16(2) + b"".join(wire.u32(len(e)) + e for e in envelopes)
        items = [identity, self.recovery.sign(identity), authority,
                 self.recovery.sign(authority), request, self.device.sign(request), accept,
                 self.device.sign(accept), grants, catalog_frame, root, page]
        self.authority = authority
        self.catalog_frame = catalog_frame
        self.number = 0
        self.epoch = 0
        self.seq = 0
        self.payloads = []
        self.entries = [(root_id, wire.sha(root), len(root))]
        self.root_id = root_id
        self.sizes = {}
        self.roster_rows = [[d, self.device.sig_pub.hex(), self.device.wrap_pub.hex()]]
        return wire.pack(wire.PACKAGE_MAGIC, 1, items)


class Revision:
    """A prepared file revision: the package, its uploads and the statements."""

    def __init__(self, package, oid, chg, uploads, total, after):
        self.package = package
        self.oid = oid
        self.chg = chg
        self.uploads = uploads  # [(object id bytes, contents)]
        self.total = total
        self.after = after  # the account view once committed


def file_revision(acc, sizes_to_add=(), remove=(), records=1, part_lengths=None,
                  name_payload=True, given_records=(), page_extra=()):
    """A device-signed revision that adds files of the given plaintext sizes
    and drops the named payload ids (hex); every payload is one file.

    For refusals: part_lengths cuts the new payload's parts other than the
    layout does (parts above 1 MiB get no contents); name_payload=False
    leaves the new payload out of the page; given_records are (id, bytes)
    records listed and uploaded besides the random ones; page_extra are
    entries the page names but nothing lists."""
    a = acc.hex
    oid = os.urandom(16)
    oid_hex = oid.hex()
    chg = os.urandom(16).hex()
    ba, bc = wire.hexsha(acc.authority), wire.hexsha(acc.catalog_frame)
    uploads = []
    payloads = [p for p in acc.payloads if p.hex() not in remove]
    sizes = {p: s for p, s in acc.sizes.items() if p.hex() not in remove}
    plans = []
    if len(sizes_to_add) > 1:
        raise ValueError("one new payload per revision")
    commitment = b"\0"
    for size in sizes_to_add:
        payload_id = wire.sha(stmt("riduve-transfer-v1", "payload-id", a, oid_hex, "0"))
        prefix = os.urandom(200)
        lengths = part_lengths or wire.part_lengths(200 + wire.stream_length(size))
        rows = []
        for index, length in enumerate(lengths):
            part_id = wire.sha(stmt("riduve-transfer-v1", "object-id", a, oid_hex,
                                    payload_id.hex(), wire.dec(index)))
            if part_lengths and length > 1 << 20:
                rows.append([part_id.hex(), os.urandom(32).hex(), wire.dec(length)])
                continue
            contents = os.urandom(length)
            uploads.append((part_id, contents))
            rows.append([part_id.hex(), wire.hexsha(contents), wire.dec(length)])
        plan = stmt("riduve-transfer-v1", "payload", payload_id.hex(), "200", prefix.hex(),
                    wire.compact_json(rows).hex())
        plans.append(plan.hex())
        commitment = (b"\x01" + wire.sha(stmt("riduve-reservation-v1", "operation-id", a,
                                                oid_hex)) + payload_id + wire.sha(plan))
        if name_payload:
            payloads.append(payload_id)
        sizes[payload_id] = size
    payloads.sort()
    new_records = []
    made = [metadata_envelope(acc.id, 0, 100, kind=2) for _ in range(records)]
    for record_id, record in made + list(given_records):
        new_records.append((record_id, wire.sha(record), len(record)))
        uploads.append((record_id, record))
    new_records.sort()
    root_id, root = metadata_envelope(acc.id, acc.epoch, 35)
    uploads.append((root_id, root))
    root_entry = (root_id, wire.sha(root), len(root))
    entries = sorted([e for e in acc.entries if e[0] != acc.root_id] + new_records
                     + [root_entry] + list(page_extra))
    page = wire.write_page(acc.id, payloads, entries)
    candidate = stmt("riduve-metadata-v1", "catalog", a, wire.dec(acc.number + 1), bc, ba,
                     wire.dec(acc.epoch), "device", acc.device_hex, chg,
                     wire.reference_entry(root_id, root).hex(), wire.hexsha(page))
    frame = candidate + acc.device.sign(candidate)
    objects = wire.u32(len(new_records)) + b"".join(i + d + wire.u32(n)
                                                    for i, d, n in new_records)
    kind = "content" if sizes_to_add else "metadata-only"
    begin = stmt("riduve-publication-v1", "begin", a, oid_hex, chg, kind, ba, bc)
    begin_package = wire.pack(wire.PACKAGE_MAGIC, 2, [begin, frame, root, page, objects,
                                                      commitment, b""])
    plan_statement = stmt("riduve-transfer-v1", "plan", a, oid_hex,
                          wire.compact_json(plans).hex())
    package = wire.pack(wire.PACKAGE_MAGIC, 6, [
        stmt("riduve-reservation-v1", "prepare", a, oid_hex), begin_package, plan_statement])
    after = {"catalog_frame": frame, "number": acc.number + 1, "payloads": payloads,
             "entries": entries, "root_id": root_id, "sizes": sizes}
    return Revision(package, oid_hex, chg, uploads, sum(sizes.get(p, 0) for p in payloads),
                    after)


def apply(acc, revision):
    for key, value in revision.after.items():
        setattr(acc, key, value)


def answer_statement(answer):
    """The statement of an answer envelope, as a list of strings."""
    reader = wire.Reader(answer)
    items = wire.read_items(reader, wire.ENVELOPE_MAGIC, wire.ANSWER_KIND, 1)
    reader.done()
    return wire.read_statement(items[0])


class Client:
    """HTTP client for one account, with a session per credential."""

    def __init__(self, base_port, acc=None):
        self.port = base_port
        self.acc = acc
        self.sessions = {}
        self.counter = 0
        self.prefix = os.urandom(8)
        self.clock = time.time
        self.version = VERSION

    # --- raw HTTP -------------------------------------------------------------------

    def post(self, path, body, headers=None):
        """One POST with the headers the client sends on that path; a header
        given as None is left out."""
        sent = {}
        if path in MEDIA_TYPES:
            sent = {"Content-Type": MEDIA_TYPES[path], "Accept-Encoding": "identity"}
        sent.update(headers or {})
        sent = {k: v for k, v in sent.items() if v is not None}
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request("POST", "/" + path, body=body, headers=sent)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def control(self, path, **fields):
        status, _, body = self.post("dev/" + path, json.dumps(fields).encode())
        answer = json.loads(body)
        if status != 200 or not answer.get("ok"):
            raise AssertionError(f"control {path}: {status} {body!r}")
        return answer

    # --- account endpoint ------------------------------------------------------------

    def account_request(self, kind, body, signature=b"", payload=b"", headers=None):
        text = ('{"Version":"%s","Kind":"%s","Body":"%s","Signature":"%s","Payload":"%s"}'
                % (self.version, kind, wire.b64(body), wire.b64(signature), wire.b64(payload)))
        return self.post("native/account", text.encode(), headers)

    def account_value(self, *args, **kwargs):
        """(value bytes, None) on success or (None, error word)."""
        status, _, body = self.account_request(*args, **kwargs)
        if status != 200:
            raise AssertionError(f"account status {status}")
        answer = json.loads(body)
        if answer["Error"] is not None:
            return None, answer["Error"]
        return wire.unb64(answer["Value"]), None

    def create(self, package, voucher):
        return self.account_value("create", package, headers={"X-Riduve-Voucher": voucher})

    def credential(self, cred):
        if cred == "device":
            return self.acc.device, self.acc.device_hex
        return self.acc.recovery, self.acc.hex

    def session(self, cred="device", fresh=False):
        if cred in self.sessions and not fresh:
            return self.sessions[cred]
        keys, cred_id = self.credential(cred)
        intent = acct("session-intent", self.acc.hex, wire.hexsha(self.acc.authority), cred,
                      cred_id, os.urandom(16).hex())
        challenge, error = self.account_value("intent", intent, keys.sign(intent))
        if error:
            raise AssertionError(f"intent refused: {error}")
        session, error = self.account_value("answer", challenge, keys.sign(challenge))
        if error:
            raise AssertionError(f"answer refused: {error}")
        self.sessions[cred] = wire.read_statement(session)
        return self.sessions[cred]

    def command_body(self, name, payload, cred="device", request_id=None, expiry=None):
        session = self.session(cred)
        keys, cred_id = self.credential(cred)
        expiry = expiry if expiry is not None else min(int(session[9]), int(self.clock()) + 55)
        body = acct("request", self.acc.hex, session[4], session[7], cred, cred_id,
                    request_id or os.urandom(16).hex(), name, wire.hexsha(payload),
                    wire.hexsha(payload), wire.dec(expiry))
        return body, keys.sign(body)

    def command(self, name, payload, cred="device"):
        body, signature = self.command_body(name, payload, cred)
        return self.account_value("command", body, signature, payload)

    def read_view(self, view, catalog="", cred="device"):
        """Every row of a view, page by page."""
        rows, offset = [], "0"
        while True:
            payload = wire.compact_json([view, wire.hexsha(self.acc.authority), catalog,
                                         offset, ""])
            value, error = self.command("read-state", payload, cred)
            if error:
                return None, error
            page = json.loads(value)
            rows += page[8]
            if page[6] == "":
                return (page, rows), None
            offset = page[6]

    # --- storage endpoint -----------------------------------------------------------

    def request_id(self):
        self.counter += 1
        return (self.prefix + struct.pack(">Q", self.counter)).hex()

    def envelope(self, label, purpose, body, cred="device", request_id=None, contents=b"",
                 signed_body=None, path=None):
        session = self.session(cred)
        keys, cred_id = self.credential(cred)
        expiry = min(int(session[9]), int(self.clock()) + 55)
        digest = wire.hexsha(signed_body if signed_body is not None else body)
        statement = wire.write_statement([label, O, "request", self.acc.hex, session[4],
                                          session[7], cred, cred_id,
                                          request_id or self.request_id(), purpose, digest,
                                          digest, wire.dec(expiry)])
        kind = 6 if label == "riduve-transfer-v1" else 5
        return wire.pack(wire.ENVELOPE_MAGIC, kind, [statement, keys.sign(statement), body]) \
            + contents

    def storage(self, label, purpose, body, cred="device", contents=b"", request_id=None):
        path = "v3/transfer" if label == "riduve-transfer-v1" else "v3/control"
        data = self.envelope(label, purpose, body, cred, request_id, contents)
        return self.post(path, data)

    def storage_statement(self, label, purpose, body, cred="device", **kwargs):
        """The answer statement's elements, or the bare status when not 200."""
        status, _, answer = self.storage(label, purpose, body, cred, **kwargs)
        if status != 200:
            return status
        return answer_statement(answer)

    def entitlement(self, action, *fields, cred="device"):
        body = stmt("riduve-entitlement-v1", action, self.acc.hex, *fields)
        return self.storage_statement("riduve-entitlement-v1", action, body, cred)

    def passkey(self, action, *fields):
        body = stmt("riduve-passkey-v1", action, self.acc.hex, *fields)
        return self.storage_statement("riduve-passkey-v1", action, body)

    def usage(self):
        return self.storage_statement("riduve-state-v1", "state",
                                      wire.compact_json([self.acc.hex]))

    def prepare(self, revision, cred="device"):
        return self.storage_statement("riduve-reservation-v1", "prepare", revision.package, cred)

    def put(self, revision, object_id, contents, attempt=0, cred="device", request_id=None):
        oid = bytes.fromhex(revision.oid)
        key = wire.sha(oid + object_id + (bytes([attempt]) if attempt else b""))[:16]
        body = stmt("riduve-transfer-v1", "put", self.acc.hex, revision.oid, object_id.hex(),
                    key.hex())
        return self.storage_statement("riduve-transfer-v1", "put", body, cred,
                                      contents=contents, request_id=request_id)

    def publication(self, revision):
        return stmt("riduve-publication-v1", "publish", self.acc.hex, revision.chg,
                    revision.oid, wire.hexsha(revision.package))

    def publish(self, revision, cred="device"):
        return self.storage_statement("riduve-publication-v1", "publish",
                                      self.publication(revision), cred)

    def result(self, revision, cred="device"):
        publication = self.publication(revision)
        body = stmt("riduve-state-v1", "result", self.acc.hex, "publish", revision.chg,
                    wire.hexsha(publication))
        return self.storage_statement("riduve-state-v1", "result", body, cred)

    def cancel(self, revision, cred="device"):
        body = stmt("riduve-reservation-v1", "cancel", self.acc.hex, revision.oid,
                    wire.hexsha(revision.package))
        return self.storage_statement("riduve-reservation-v1", "cancel", body, cred)

    def read(self, object_id, offset, count, cred="device"):
        mode = "open" if cred == "device" else "recovery"
        body = stmt("riduve-transfer-v1", "read", self.acc.hex, object_id.hex(),
                    wire.dec(offset), wire.dec(count), mode)
        return self.storage("riduve-transfer-v1", "read", body, cred)

    def commit(self, revision):
        """prepare, every put, publish; returns the committed statement."""
        prepared = self.prepare(revision)
        assert prepared[3] == "prepared", prepared
        for object_id, contents in revision.uploads:
            admitted = self.put(revision, object_id, contents)
            assert admitted[3] == "admitted", admitted
        committed = self.publish(revision)
        assert committed[3] == "committed", committed
        apply(self.acc, revision)
        return committed


class Running:
    """The service on an ephemeral port in this process, on a scratch state
    directory unless one is given."""

    def __init__(self, state_dir=None, **options):
        self.scratch = None
        if state_dir is None:
            self.scratch = tempfile.TemporaryDirectory(prefix="riduve-devservice-")
            state_dir = self.scratch.name
        self.state_dir = state_dir
        self.service = Service(state_dir, test_controls=True, **options)
        self.server = Server(self.service, 0, log_stream=None)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def snapshot(self):
        """Every stored row but the replay cache, and every object file with
        its digest: what a refused request must leave as it was."""
        import sqlite3
        import store
        db = sqlite3.connect(os.path.join(self.state_dir, "state.sqlite3"))
        try:
            tables = {t: sorted(db.execute(f"SELECT * FROM {t}").fetchall(), key=repr)
                      for t in store.TABLES if t != "requests"}
        finally:
            db.close()
        files = {}
        for folder, _, names in os.walk(os.path.join(self.state_dir, "objects")):
            for name in names:
                with open(os.path.join(folder, name), "rb") as f:
                    files[os.path.join(os.path.basename(folder), name)] = wire.hexsha(f.read())
        return {"tables": tables, "files": files}

    def stop(self, keep_state=False):
        self.server.shutdown()
        self.server.server_close()
        self.service.close()
        if self.scratch is not None and not keep_state:
            self.scratch.cleanup()


VOUCHER = "ABCDEFGHJKMNPQRSTVWX"


def created_client(running, allowance=10 ** 9, days=30, code=VOUCHER):
    """A client whose account exists, with a voucher-given grant."""
    client = Client(running.port, Account())
    client.clock = running.service.now
    client.control("voucher", code=code, bytes=allowance, days=days)
    value, error = client.create(client.acc.bootstrap(running.service.now()), code)
    assert error is None, error
    return client


def recovery_revision(acc, now, replacing=None, expiry_offset=300):
    """A recovery: a new device joins (or replaces one), the epoch moves on
    and the root is re-sealed; signed by the recovery key."""
    a = acc.hex
    keys = Keys()
    new_id = device_id(a, keys)
    oid_hex = os.urandom(16).hex()
    chg = os.urandom(16).hex()
    ba, bc = wire.hexsha(acc.authority), wire.hexsha(acc.catalog_frame)
    epoch, seq = acc.epoch + 1, acc.seq + 1
    rows = sorted([r for r in acc.roster_rows if r[0] != replacing]
                  + [[new_id, keys.sig_pub.hex(), keys.wrap_pub.hex()]])
    kind = "recover-replace" if replacing else "recover"
    root_id, root = metadata_envelope(acc.id, epoch, 35)
    root_entry = (root_id, wire.sha(root), len(root))
    entries = sorted([e for e in acc.entries if e[0] != acc.root_id] + [root_entry])
    page = wire.write_page(acc.id, acc.payloads, entries)
    catalog = stmt("riduve-metadata-v1", "catalog", a, wire.dec(acc.number + 1), bc, ba,
                   wire.dec(epoch), "recovery", a, chg,
                   wire.reference_entry(root_id, root).hex(), wire.hexsha(page))
    frame = catalog + acc.recovery.sign(catalog)
    acceptance = os.urandom(32)
    recipients = [("device", r[0]) for r in rows] + [("recovery", a)]
    envelopes = [grant_envelope(a, wire.dec(seq), wire.dec(epoch), k, i, chg, acceptance)
                 for k, i in recipients]
    table = wire.compact_json(sorted([[k, i, wire.hexsha(e)] for (k, i), e
                                      in zip(recipients, envelopes)],
                                     key=lambda r: r[0] + ":" + r[1]))
    authority = acct("authority", a, wire.dec(seq), ba, wire.dec(epoch), "active",
                     wire.hexsha(frame), wire.compact_json(rows).hex(), wire.hexsha(table),
                     kind, new_id, chg, "recovery", a)
    request = acct("enroll-request", chg, keys.sig_pub.hex(), keys.wrap_pub.hex(),
                   wire.dec(now + expiry_offset))
    accept = acct("enroll-accept", wire.hexsha(request), wire.hexsha(authority),
                  acceptance.hex())
    envelope_list = wire.u16(len(envelopes)) + b"".join(wire.u32(len(e)) + e
                                                        for e in envelopes)
    change = wire.pack(wire.PACKAGE_MAGIC, 3, [authority, acc.recovery.sign(authority),
                                               envelope_list, request, keys.sign(request),
                                               accept, keys.sign(accept)])
    begin = stmt("riduve-publication-v1", "begin", a, oid_hex, chg, kind, ba, bc)
    begin_package = wire.pack(wire.PACKAGE_MAGIC, 2, [begin, frame, root, page, b"\0" * 4,
                                                      b"\0", change])
    package = wire.pack(wire.PACKAGE_MAGIC, 6, [
        stmt("riduve-reservation-v1", "prepare", a, oid_hex), begin_package,
        stmt("riduve-transfer-v1", "plan", a, oid_hex, "5b5d")])
    after = {"authority": authority, "catalog_frame": frame, "number": acc.number + 1,
             "epoch": epoch, "seq": seq, "entries": entries, "root_id": root_id,
             "roster_rows": rows, "device": keys, "device_hex": new_id}
    revision = Revision(package, oid_hex, chg, [(root_id, root)],
                        sum(acc.sizes.values()), after)
    revision.envelopes = envelopes
    return revision
