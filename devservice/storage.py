"""The storage endpoint: signed envelopes on "v3/control" and "v3/transfer".

Every request is an OMBXHT01 envelope (statement, signature, body item),
checked in a fixed order: framing, the replay cache, the statement, the
family and purpose, the account, the session, the body digest, the expiry and
the signature. Answers are statements in an answer envelope, except transfer
reads, which answer the raw object bytes.
"""

import hashlib
import json
import os
import threading

from cryptography.hazmat.primitives.asymmetric import ec

import wire
from account import device_id, grant_table_digest, parse_grant_envelope, parse_roster
from service import (CIPHERTEXT, OCTETS, HttpRefusal, Reply, StorageWord, state_statement,
                     verify_ed25519)

O = wire.ORIGIN
DAY = 86400
FAILURE_WORDS = ("contents-capacity", "busy", "maintenance", "closed", "attempts-exhausted")
MAX_PUT = 8388608

# Families and purposes accepted on each path, with the body's element count
# (None: the body is not a statement).
PURPOSES = {
    "v3/control": {
        ("riduve-entitlement-v1", "status"): 4,
        ("riduve-entitlement-v1", "preview"): 5,
        ("riduve-entitlement-v1", "redeem"): 5,
        ("riduve-entitlement-v1", "resize-preview"): 5,
        ("riduve-entitlement-v1", "resize"): 6,
        ("riduve-entitlement-v1", "timeline"): 4,
        ("riduve-passkey-v1", "list"): 4,
        ("riduve-passkey-v1", "add"): 10,
        ("riduve-passkey-v1", "remove"): 5,
        ("riduve-passkey-v1", "rename"): 7,
        ("riduve-deletion-v1", "delete"): 4,
        ("riduve-state-v1", "state"): None,
        ("riduve-state-v1", "result"): 7,
        ("riduve-reservation-v1", "prepare"): None,
        ("riduve-reservation-v1", "cancel"): 6,
        ("riduve-publication-v1", "publish"): 7,
    },
    "v3/transfer": {
        ("riduve-transfer-v1", "put"): 7,
        ("riduve-transfer-v1", "read"): 8,
    },
}


class Request:
    """The checked request statement and what the handlers need of it."""

    def __init__(self, elements, body, contents):
        self.label, self.purpose = elements[0], elements[9]
        self.account, self.d, self.session = elements[3], elements[4], elements[5]
        self.cred, self.cred_id, self.request_id = elements[6], elements[7], elements[8]
        self.body = body
        self.contents = contents
        self.fields = None


def answer(statement):
    return Reply(200, wire.answer_envelope(statement), OCTETS)


def word_reply(word, reason):
    """A failure statement for a refusal whose state change must persist."""
    reply = answer(state_statement("outcome", word))
    reply.summary = f"{word} ({reason})"
    return reply


def require(condition, status=400, reason=""):
    if not condition:
        raise HttpRefusal(status, reason)


def handle(svc, path, data):
    kind = 5 if path == "v3/control" else 6
    try:
        statement, signature, body, end = wire.read_request_envelope(data, kind)
    except wire.Malformed as error:
        raise HttpRefusal(400, f"envelope: {error}") from error
    contents = memoryview(data)[end:]
    envelope_digest = hashlib.sha256(memoryview(data)[:end]).digest()
    contents_digest = Digest(contents)

    def digest():
        return wire.sha(envelope_digest + contents_digest.get())
    loose = _loose(statement)

    def process():
        if loose is not None:
            found = svc.replay_lookup(loose[0], loose[1], digest)
            if found == "reused":
                raise HttpRefusal(400, "request id reused")
            if isinstance(found, Reply):
                return found
        authenticated = []
        try:
            with svc.store.savepoint():
                reply = checked(svc, path, statement, signature, body, contents,
                                contents_digest, authenticated)
        except StorageWord as word:
            reply = word_reply(word.word, word.reason)
        except HttpRefusal as refusal:
            if not authenticated:
                raise
            reply = Reply(refusal.status)
            reply.summary = refusal.reason
        if authenticated and loose is not None:
            svc.replay_record(loose[0], loose[1], digest, reply, authenticated[0],
                              keep_body=reply.ctype != CIPHERTEXT)
        return reply
    return svc.run(process)


class Digest:
    """SHA-256 of put contents, computed on a thread beside the file write
    (hashlib and os.write both release the interpreter lock)."""

    def __init__(self, data):
        self.value = None
        self.thread = None
        if len(data) >= 1 << 20:
            self.thread = threading.Thread(target=self._run, args=(data,), daemon=True)
            self.thread.start()
        else:
            self.value = hashlib.sha256(data).digest() if data else b""

    def _run(self, data):
        self.value = hashlib.sha256(data).digest()

    def get(self):
        if self.thread is not None:
            self.thread.join()
            self.thread = None
        return self.value


def _loose(statement):
    """(account, request id) when the statement looks like a request at all."""
    try:
        elements = json.loads(statement.decode("ascii"))
    except (UnicodeDecodeError, ValueError):
        return None
    if (isinstance(elements, list) and len(elements) == 13
            and all(isinstance(e, str) for e in elements)
            and wire.is_hex(elements[3], 32) and wire.is_hex(elements[8], 16)):
        return elements[3], elements[8]
    return None


def checked(svc, path, statement, signature, body, contents, contents_digest, authenticated):
    try:
        elements = wire.read_statement(statement, None, "request", 13, 16384)
    except wire.Malformed as error:
        raise HttpRefusal(400, f"request statement: {error}") from error
    req = Request(elements, body, contents)
    key = (req.label, req.purpose)
    require(key in PURPOSES[path], reason="purpose on this path")
    require(bool(contents) == (key == ("riduve-transfer-v1", "put")), reason="contents")
    require(len(contents) <= MAX_PUT, 413, "contents")
    count = PURPOSES[path][key]
    if count is not None:
        try:
            req.fields = wire.read_statement(body, req.label, req.purpose, count, 65536)
        except wire.Malformed as error:
            raise HttpRefusal(400, f"body: {error}") from error
        require(req.fields[3] == req.account, reason="body account")
    account = req.account
    require(wire.is_hex(account, 32) and svc.live_account(account), 401, "account")
    session = svc.live_session(req.session, account, req.d, req.cred, req.cred_id)
    require(session is not None, 401, "session")
    credential = svc.credential_key(account, req.cred, req.cred_id)
    require(credential is not None, 401, "credential")
    body_digest = wire.hexsha(body)
    require(elements[10] == elements[11] == body_digest, reason="body digest")
    try:
        expiry = wire.undec(elements[12])
    except wire.Malformed as error:
        raise HttpRefusal(401, "expiry") from error
    now = svc.now()
    require(now <= expiry <= session[5] and expiry <= now + 65, 401, "expiry")
    require(verify_ed25519(credential, signature, statement), 401, "signature")
    require(wire.is_hex(req.request_id, 16), reason="request id")
    authenticated.append(expiry)
    handler = HANDLERS[key]
    reply = handler(svc, req, contents_digest) if key == ("riduve-transfer-v1", "put") \
        else handler(svc, req)
    reply.summary = f"{req.label} {req.purpose} {reply.summary}".strip()
    return reply


# --- entitlement ---------------------------------------------------------------

def entitlement(*elements):
    return answer(wire.write_statement(["riduve-entitlement-v1", O, *elements]))


def current_pair(svc, account):
    allowance = svc.effective_allowance(account)
    return (allowance, svc.grant(account)[1]) if allowance else (0, 0)


def voucher_offer(svc, account, code):
    """(V, days, after grant) or a word: "unavailable" or "no-gain"."""
    row = svc.store.one("SELECT bytes, days, state FROM vouchers WHERE code=?", code)
    bound = svc.store.one("SELECT 1 FROM bindings WHERE code=?", code)
    if row is None or row[2] != "fresh" or bound is not None:
        return "unavailable"
    v, days = row[0], row[1]
    c, e = current_pair(svc, account)
    now = svc.now()
    if c == 0:
        after = (v, now + days * DAY)
    elif c == v:
        after = (v, e + days * DAY)
    elif c < v:
        after = (v, now + (max(0, e - now) * c) // v + days * DAY)
    else:
        extra = (days * v) // c
        if extra == 0:
            return "no-gain"
        after = (c, e + extra * DAY)
    return v, days, after


def resize_bounds(svc, account):
    p, e = current_pair(svc, account)
    remaining = max(0, e - svc.now())
    low = svc.head_total(account) + svc.reserved_bytes(account)
    high = (remaining * p) // DAY if p else 0
    return p, e, remaining, low, high


def converted(svc, size, p, remaining):
    return size, svc.now() + ((remaining * p // size) // DAY) * DAY


def resize_offer(svc, account, size):
    p, e, remaining, low, high = resize_bounds(svc, account)
    after = (p, e)
    if size and p and low <= size <= high:
        after = converted(svc, size, p, remaining)
    return entitlement("resize-offer", account, *map(wire.dec, (low, high, p, e, *after)))


def handle_entitlement(svc, req):
    account, action, fields = req.account, req.purpose, req.fields
    if action == "status":
        allowance, end = svc.grant(account)
        return entitlement("storage", account, wire.dec(allowance), wire.dec(end))
    if action == "timeline":
        stage = svc.stage(account)
        return entitlement("stage", account, stage[0], *map(wire.dec, stage[1:]))
    if action in ("preview", "redeem"):
        code = fields[4]
        offer = voucher_offer(svc, account, code)
        if isinstance(offer, str):
            reply = entitlement(offer, account)
            reply.summary = offer
            return reply
        v, days, after = offer
        if action == "preview":
            current = current_pair(svc, account)
            return entitlement("offer", account, *map(wire.dec, (v, days, *current, *after)))
        svc.store.run("UPDATE accounts SET allowance=?, grant_end=? WHERE account=?",
                      after[0], after[1], account)
        svc.store.run("UPDATE vouchers SET state='used', used_by=? WHERE code=?", account, code)
        return entitlement("redeemed", account, *map(wire.dec, after))
    try:
        numbers = [wire.undec(f) for f in fields[4:]]
    except wire.Malformed as error:
        raise HttpRefusal(400, "resize numbers") from error
    if action == "resize-preview":
        return resize_offer(svc, account, numbers[0])
    size, new_end = numbers
    p, e, remaining, low, high = resize_bounds(svc, account)
    now = svc.now()
    if p and size != p and low <= size <= high and now < new_end:
        # The client computed the end from its own clock when the size was
        # chosen; a dialog may have stayed open for a while since.
        bound = max([now + (remaining * p) // size + 60]
                    + [n + (max(0, e - n) * p) // size for n in (now - 600, now)])
        if new_end <= bound:
            svc.store.run("UPDATE accounts SET allowance=?, grant_end=? WHERE account=?",
                          size, new_end, account)
            return entitlement("resized", account, wire.dec(size), wire.dec(new_end))
    return resize_offer(svc, account, size)


# --- passkey records ----------------------------------------------------------------

def passkey_list(svc, account):
    rows = svc.store.all("SELECT credential, created, epoch, sealed FROM passkeys WHERE "
                         "account=? ORDER BY ord", account)
    elements = ["riduve-passkey-v1", O, "passkeys", account]
    for credential, created, epoch, sealed in rows:
        elements += [credential, wire.dec(created), epoch, sealed.hex()]
    return wire.write_statement(elements)


def passkey_refused(account, reason):
    reply = answer(wire.write_statement(["riduve-passkey-v1", O, "refused", account, reason]))
    reply.summary = reason
    return reply


def handle_passkey(svc, req):
    account, action, fields = req.account, req.purpose, req.fields
    known = None
    if action != "list":
        require(wire.is_hex(fields[4]) and fields[4] != "", reason="credential id")
        known = svc.store.one("SELECT 1 FROM passkeys WHERE account=? AND credential=?",
                              account, fields[4])
    if action == "add":
        credential, algorithm, key_hex, lock_hex, epoch, sealed_hex = fields[4:10]
        try:
            key = wire.unhex(key_hex)
            lock = wire.unhex(lock_hex, 44)
            sealed = wire.unhex(sealed_hex, 92)
            wire.undec(epoch)
            if algorithm == "ed25519":
                require(len(key) == 32, reason="key")
            elif algorithm == "es256":
                require(len(key) == 65 and key[0] == 4, reason="key")
                ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), key)
            else:
                raise HttpRefusal(400, "algorithm")
        except (wire.Malformed, ValueError) as error:
            raise HttpRefusal(400, "passkey fields") from error
        if known:
            return passkey_refused(account, "exists")
        count, order = svc.store.one("SELECT COUNT(*), COALESCE(MAX(ord),0) FROM passkeys "
                                     "WHERE account=?", account)
        if count >= 8:
            return passkey_refused(account, "limit")
        svc.store.run("INSERT INTO passkeys VALUES (?,?,?,?,?,?,?,?,?)", account, credential,
                      algorithm, key, lock, svc.now(), epoch, sealed, order + 1)
        listed = passkey_list(svc, account)
        if len(listed) > 16384:
            # Not recorded: the savepoint of the request is not rolled back
            # for answers, so undo the insert here.
            svc.store.run("DELETE FROM passkeys WHERE account=? AND credential=?", account,
                          credential)
            return passkey_refused(account, "limit")
        return answer(listed)
    if action in ("remove", "rename") and not known:
        return passkey_refused(account, "unknown")
    if action == "remove":
        svc.store.run("DELETE FROM passkeys WHERE account=? AND credential=?", account,
                      fields[4])
    elif action == "rename":
        try:
            wire.undec(fields[5])
            sealed = wire.unhex(fields[6], 92)
        except wire.Malformed as error:
            raise HttpRefusal(400, "rename fields") from error
        svc.store.run("UPDATE passkeys SET epoch=?, sealed=? WHERE account=? AND credential=?",
                      fields[5], sealed, account, fields[4])
    return answer(passkey_list(svc, account))


# --- deletion and usage --------------------------------------------------------------------

def handle_deletion(svc, req):
    require(req.cred == "recovery", 401, "deletion needs the recovery credential")
    drop_account(svc, req.account)
    return answer(wire.write_statement(["riduve-deletion-v1", O, "deleting", req.account]))


def drop_account(svc, account):
    """Marks the account deleted and drops everything but its replay records."""
    svc.store.run("UPDATE accounts SET deleted=1 WHERE account=?", account)
    for table in ("plans", "objects", "passkeys", "passkey_nonces", "reservations",
                  "publications", "challenges", "sessions", "denied_devices"):
        svc.store.run(f"DELETE FROM {table} WHERE account=?", account)
    folder = os.path.join(svc.store.objects_dir, account)
    if os.path.isdir(folder):
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))


def handle_usage(svc, req):
    require(req.body == wire.compact_json([req.account]), reason="usage body")
    account = req.account
    grace = svc.store.one("SELECT grace_end FROM accounts WHERE account=?", account)[0]
    numbers = (svc.head_total(account), svc.reserved_bytes(account),
               svc.effective_allowance(account), 0, grace)
    return answer(state_statement("usage", account, *map(wire.dec, numbers)))


# --- reservations ----------------------------------------------------------------------------

def reservation(svc, account, oid):
    row = svc.store.one("SELECT package_digest, state, record, answer FROM reservations "
                        "WHERE account=? AND oid=?", account, oid)
    if row is None:
        return None
    return {"digest": row[0], "state": row[1], "record": json.loads(row[2]), "answer": row[3]}


def save_reservation(svc, account, oid, state, record):
    svc.store.run("UPDATE reservations SET state=?, record=? WHERE account=? AND oid=?", state,
                  json.dumps(record), account, oid)


def transfer_statement(purpose, *fields):
    return wire.write_statement(["riduve-transfer-v1", O, purpose, *fields])


def derived_ids(account, oid):
    payload_id = wire.sha(transfer_statement("payload-id", account, oid, "0"))
    return payload_id, lambda i: wire.sha(transfer_statement(
        "object-id", account, oid, payload_id.hex(), wire.dec(i)))


def malformed(condition, reason):
    if not condition:
        raise wire.Malformed(reason)


def handle_prepare(svc, req):
    account = req.account
    package = req.body
    try:
        items = wire.unpack(package, 6, 3, 4194304)
        head = wire.read_statement(items[0], "riduve-reservation-v1", "prepare", 5, 4096)
    except wire.Malformed as error:
        raise HttpRefusal(400, f"reservation package: {error}") from error
    oid = head[4]
    require(head[3] == account and wire.is_hex(oid, 16), reason="reservation statement")
    digest = wire.hexsha(package)
    known = reservation(svc, account, oid)
    if known is not None:
        if known["digest"] != digest or known["state"] not in ("prepared", "committed"):
            raise StorageWord("closed", "repeat of a settled or other reservation")
        if known["state"] == "prepared":
            known["record"]["not_verified"] = 0
            save_reservation(svc, account, oid, "prepared", known["record"])
        reply = answer(known["answer"])
        reply.summary = "prepared again"
        return reply
    try:
        record = check_reservation(svc, req, items, oid)
    except wire.Malformed as error:
        raise HttpRefusal(400, f"reservation: {error}") from error
    head_total = svc.head_total(account)
    if record["kind"] == "content" and record["total"] > head_total:
        stage = svc.stage(account)[0]
        room = svc.effective_allowance(account) - svc.reserved_bytes(account)
        if stage in ("read-only", "frozen") or record["total"] > room:
            raise StorageWord("contents-capacity", "allowance")
    now = svc.now()
    reserved = max(0, record["total"] - head_total) if record["kind"] == "content" else 0
    statement = state_statement("outcome", "prepared", oid, wire.dec(reserved),
                                wire.dec(now + DAY), account, digest, record["ba"],
                                record["bc"])
    svc.store.run("INSERT INTO reservations VALUES (?,?,?,?,?,?)", account, oid, digest,
                  "prepared", json.dumps(record), statement)
    return answer(statement)


def check_reservation(svc, req, items, oid):
    """Checks a reservation package against the head; returns its record.
    Raises Malformed (400) for a defective package, StorageWord for one that
    the head or the clock no longer admits."""
    account = req.account
    begin_items = wire.unpack(items[1], 2, 7, 4194304)
    begin = wire.read_statement(begin_items[0], "riduve-publication-v1", "begin", 9, 4096)
    malformed(begin[3:5] == [account, oid], "begin statement")
    chg, kind, ba, bc = begin[5:9]
    malformed(wire.is_hex(chg, 16), "change identifier")
    recovery = kind in ("recover", "recover-replace")
    malformed((kind in ("content", "metadata-only") and req.cred == "device")
              or (recovery and req.cred == "recovery"), "kind for this credential")
    plan_statement = wire.read_statement(items[2], "riduve-transfer-v1", "plan", 6, 4194304)
    malformed(plan_statement[3:5] == [account, oid], "plan statement")
    seq, authority, _, authority_digest, authority_elements = svc.current_authority(account)
    number, _, catalog_digest, _ = svc.head_catalog(account)
    if ba != authority_digest or bc != catalog_digest:
        raise StorageWord("closed", "predecessor is not the head")

    frame = begin_items[1]
    malformed(65 <= len(frame) <= 4096, "candidate frame")
    candidate = wire.read_statement(frame[:-64], "riduve-metadata-v1", "catalog", 13, 4096)
    malformed(candidate[3] == account and candidate[4] == wire.dec(number + 1)
              and number + 1 < 8192 and candidate[5] == bc and candidate[6] == ba
              and candidate[10] == chg, "candidate catalog")
    root = begin_items[2]
    root_kind, record_id, root_number, root_id = wire.read_metadata_header(root)
    root_entry = (root_id, wire.sha(root), len(root))
    malformed(root_kind == 1 and record_id == bytes.fromhex(account)
              and wire.dec(root_number) == candidate[7], "root envelope")
    malformed(candidate[11] == wire.reference_entry(root_id, root).hex(), "root reference")
    page = begin_items[3]
    malformed(candidate[12] == wire.hexsha(page), "page digest")
    payloads, entries = wire.read_page(page, bytes.fromhex(account))
    malformed(root_entry in entries, "root entry missing from the page")

    record = {"kind": kind, "chg": chg, "ba": ba, "bc": bc, "frame": frame.hex(),
              "page": page.hex(), "root": root_id.hex(), "not_verified": 0,
              "admitted": [], "payloads": [p.hex() for p in payloads]}
    announced = {root_id.hex(): [wire.hexsha(root), len(root), 0]}
    epoch = wire.undec(authority_elements[6])
    if recovery:
        check_recovery(svc, req, begin_items, candidate, frame, page, root_entry, record,
                       (seq, authority_elements, epoch))
        malformed(begin_items[4] == b"\0\0\0\0" and begin_items[5] == b"\0"
                  and plan_statement[5] == "5b5d", "recovery items")
        record["total"] = svc.head_total(account)
    else:
        if authority_elements[7] == "rotating":
            # No revision signed under a rotating authority can verify anywhere.
            raise StorageWord("closed", "authority is rotating")
        malformed(candidate[7] == wire.dec(epoch) and candidate[8] == "device"
                  and candidate[9] == req.cred_id, "candidate signer")
        device_key = svc.roster(account)[req.cred_id][0]
        malformed(verify_ed25519(device_key, frame[-64:], frame[:-64]), "candidate signature")
        malformed(begin_items[6] == b"", "authority change in a file revision")
        for object_id, digest, length in read_objects(begin_items[4]):
            malformed((object_id, digest, length) in entries and object_id != root_id,
                      "listed object not in the page")
            announced[object_id.hex()] = [digest.hex(), length, 0]
        payload_id, part_id = derived_ids(account, oid)
        plans = wire.read_json_array(wire.unhex(plan_statement[5]))
        new_size = 0
        if kind == "metadata-only":
            malformed(begin_items[5] == b"\0" and plans == [], "metadata-only commitment")
        else:
            malformed(len(plans) == 1, "content plan count")
            plan = wire.unhex(plans[0])
            commitment = (b"\x01" + wire.sha(wire.write_statement(
                ["riduve-reservation-v1", O, "operation-id", account, oid]))
                + payload_id + wire.sha(plan))
            malformed(begin_items[5] == commitment, "content commitment")
            new_size, parts = read_plan(plan, payload_id, part_id)
            for object_id, digest, length in parts:
                announced[object_id.hex()] = [digest.hex(), length, 1]
            record["plan"] = plan.hex()
            record["payload_id"] = payload_id.hex()
        total = 0
        for pid in payloads:
            if kind == "content" and pid == payload_id:
                total += new_size
                continue
            row = svc.store.one("SELECT size FROM plans WHERE account=? AND payload_id=? "
                                "AND live=1", account, pid.hex())
            malformed(row is not None, "page names an unknown plan")
            total += row[0]
        record["total"] = total
    stage = svc.stage(account)[0]
    if stage == "deleted":
        if not (kind == "metadata-only" and not payloads and entries == [root_entry]
                and len(announced) == 1):
            raise StorageWord("closed", "storage deleted")
    record["announced"] = announced
    return record


def read_objects(data):
    reader = wire.Reader(data)
    count = reader.u32()
    malformed(count <= 20000 and count * 68 == reader.remaining(), "objects list")
    records = [(reader.take(32), reader.take(32), reader.u32()) for _ in range(count)]
    malformed(all(146 <= r[2] <= 65536 for r in records), "object length")
    malformed(all(a[0] < b[0] for a, b in zip(records, records[1:])), "objects order")
    return records


def read_plan(plan, payload_id, part_id):
    """(plaintext size, [(part id, digest, length)]) of a payload statement."""
    elements = wire.read_statement(plan, "riduve-transfer-v1", "payload", 7, 65536)
    malformed(elements[3] == payload_id.hex(), "payload id")
    prefix_length = wire.undec(elements[4])
    malformed(184 <= prefix_length <= 4096, "prefix length")
    wire.unhex(elements[5], prefix_length)
    table = wire.unhex(elements[6])
    try:
        rows = json.loads(table.decode("ascii"))
    except (UnicodeDecodeError, ValueError) as error:
        raise wire.Malformed("parts json") from error
    malformed(isinstance(rows, list) and rows and wire.compact_json(rows) == table,
              "parts json form")
    parts = []
    for index, row in enumerate(rows):
        malformed(isinstance(row, list) and len(row) == 3
                  and all(isinstance(x, str) for x in row), "part row")
        malformed(row[0] == part_id(index).hex(), "part id")
        length = wire.undec(row[2])
        malformed(1 <= length <= MAX_PUT, "part length")
        parts.append((part_id(index), wire.unhex(row[1], 32), length))
    stream = sum(p[2] for p in parts) - prefix_length
    return wire.plaintext_size(stream), parts


def check_recovery(svc, req, begin_items, candidate, frame, page, root_entry, record, head):
    account = req.account
    seq, authority_elements, epoch = head
    recovery_key = svc.recovery_key(account)
    change = wire.unpack(begin_items[6], 3, 7, 4194304)
    x = wire.read_statement(change[0], "riduve-account-v1", "authority", 16, 65472)
    malformed(verify_ed25519(recovery_key, change[1], change[0]), "authority signature")
    kind, chg = record["kind"], record["chg"]
    malformed(x[3:8] == [account, wire.dec(seq + 1), record["ba"], wire.dec(epoch + 1),
                         "active"] and x[8] == wire.hexsha(frame) and x[11] == kind
              and x[13] == chg and x[14:16] == ["recovery", account], "new authority")
    new_roster = parse_roster(x[9])
    ids = [r[0] for r in new_roster]
    malformed(len(new_roster) <= 16 and ids == sorted(set(ids)), "roster order")
    for row in new_roster:
        malformed(wire.is_hex(row[1], 32) and wire.is_hex(row[2], 32)
                  and row[0] == device_id(account, row[1], row[2]), "roster row")
    old = set(svc.roster(account, authority_elements))
    subject = x[12]
    malformed(subject in ids and subject not in old, "subject")
    if kind == "recover":
        malformed(set(ids) == old | {subject}, "recover roster")
    else:
        malformed(len(old) == 16 and len(ids) == 16 and set(ids) - {subject} <= old,
                  "recover-replace roster")
    subject_row = next(r for r in new_roster if r[0] == subject)
    subject_key = bytes.fromhex(subject_row[1])

    request = wire.read_statement(change[3], "riduve-account-v1", "enroll-request", 7, 4096)
    malformed(request[3:6] == [chg, subject_row[1], subject_row[2]], "enroll request")
    malformed(verify_ed25519(subject_key, change[4], change[3]), "enroll request signature")
    expiry = wire.undec(request[6])
    accept = wire.read_statement(change[5], "riduve-account-v1", "enroll-accept", 6, 4096)
    malformed(accept[3:5] == [wire.hexsha(change[3]), wire.hexsha(change[0])], "enroll accept")
    acceptance = wire.unhex(accept[5], 32)
    malformed(verify_ed25519(subject_key, change[6], change[5]), "enroll accept signature")

    envelopes = wire.read_length_list(change[2], 2, 17, 65536)
    recipients = [parse_grant_envelope(e, account, wire.dec(seq + 1), wire.dec(epoch + 1),
                                       chg, wire.hexsha(acceptance)) for e in envelopes]
    expected = {("device", i) for i in ids} | {("recovery", account)}
    malformed(len(recipients) == len(expected) and set(recipients) == expected, "recipients")
    malformed(grant_table_digest([(k, i, wire.hexsha(e)) for (k, i), e
                                  in zip(recipients, envelopes)]) == x[10], "grant table")

    malformed(candidate[7] == wire.dec(epoch + 1) and candidate[8:10] == ["recovery", account],
              "recovery catalog signer")
    malformed(verify_ed25519(recovery_key, frame[-64:], frame[:-64]), "catalog signature")
    projection = svc.store.one("SELECT projection, root_id FROM accounts WHERE account=?",
                               account)
    payloads, entries = wire.read_page(projection[0], bytes.fromhex(account))
    rewritten = sorted([e for e in entries if e[0].hex() != projection[1]] + [root_entry])
    malformed(page == wire.write_page(bytes.fromhex(account), payloads, rewritten),
              "rewritten page")
    if expiry < svc.now():
        raise StorageWord("closed", "enrolment expired")
    record.update({"authority": change[0].hex(), "authority_sig": change[1].hex(),
                   "envelopes": [e.hex() for e in envelopes], "expiry": expiry})


def handle_cancel(svc, req):
    account, oid = req.account, req.fields[4]
    require(wire.is_hex(oid, 16), reason="operation id")
    known = reservation(svc, account, oid)
    if known is None:
        ba, bc = req.d, svc.head_catalog(account)[2]
    else:
        ba, bc = known["record"]["ba"], known["record"]["bc"]
        if known["state"] != "committed":
            save_reservation(svc, account, oid, "cancelled", known["record"])
    return answer(state_statement("outcome", "cancelled", oid, account, wire.hexsha(req.body),
                                  ba, bc))


def handle_result(svc, req):
    account, (what, first, second) = req.account, req.fields[4:7]
    if what == "publish":
        row = svc.store.one("SELECT answer FROM publications WHERE account=? AND digest=?",
                            account, second)
        if row is not None:
            return answer(row[0])
    elif what == "prepare":
        known = reservation(svc, account, first)
        if known is not None and known["digest"] == second:
            return answer(known["answer"])
    else:
        raise HttpRefusal(400, "result kind")
    reply = answer(state_statement("outcome", "unseen"))
    reply.summary = "unseen"
    return reply


# --- puts and reads ----------------------------------------------------------------------------

def transfer_key(oid, object_id, attempt):
    data = oid + object_id + (bytes([attempt]) if attempt else b"")
    return wire.sha(data)[:16]


def handle_put(svc, req, contents_digest):
    account = req.account
    oid, object_hex, key_hex = req.fields[4:7]
    known = reservation(svc, account, oid)
    if known is None or known["state"] != "prepared":
        raise StorageWord("closed", "reservation not open")
    record = known["record"]
    require(object_hex in record["announced"], reason="object not announced")
    require(wire.is_hex(key_hex, 16) and any(
        transfer_key(bytes.fromhex(oid), bytes.fromhex(object_hex), a).hex() == key_hex
        for a in range(3)), reason="transfer key")
    digest, length, is_part = record["announced"][object_hex]
    require(len(req.contents) == length, reason="contents differ from the announcement")
    row = svc.store.one("SELECT committed FROM objects WHERE account=? AND object_id=?",
                        account, object_hex)
    temporary = None
    if row is None or not row[0]:
        temporary = svc.store.write_temporary(account, object_hex, req.contents)
    if contents_digest.get().hex() != digest:
        if temporary:
            os.unlink(temporary)
        raise HttpRefusal(400, "contents differ from the announcement")
    if temporary:
        svc.store.install(temporary)
        svc.store.run("INSERT OR REPLACE INTO objects VALUES (?,?,?,?,0,?)", account,
                      object_hex, digest, length, is_part)
    if object_hex not in record["admitted"]:
        record["admitted"].append(object_hex)
        save_reservation(svc, account, oid, "prepared", record)
    effect = transfer_statement("effect-id", account, oid, object_hex, key_hex)
    return answer(state_statement("outcome", "admitted", wire.hexsha(effect), account,
                                  wire.hexsha(req.body), record["ba"], record["bc"]))


def handle_read(svc, req):
    account = req.account
    object_hex, offset_text, count_text, mode = req.fields[4:8]
    require(mode == {"device": "open", "recovery": "recovery"}.get(req.cred), reason="mode")
    try:
        offset, count = wire.undec(offset_text), wire.undec(count_text)
    except wire.Malformed as error:
        raise HttpRefusal(400, "range numbers") from error
    require(count <= MAX_PUT, reason="count")
    row = svc.store.one("SELECT length, committed, is_part FROM objects WHERE account=? AND "
                        "object_id=?", account, object_hex)
    require(row is not None, 404, "unknown object")
    length, committed, is_part = row
    # An object that an open reservation put but did not publish yet belongs
    # to a newer collection than any the reader could stand on.
    require(committed, 409, "object not published")
    stage = svc.stage(account)[0]
    require(stage != "deleted" and not (stage == "frozen" and is_part), 403, "contents frozen")
    require(offset + count <= length, 416, "range outside the object")
    reply = Reply(200, svc.store.read_object(account, object_hex, offset, count), CIPHERTEXT)
    reply.summary = f"{count} bytes"
    return reply


# --- publication ---------------------------------------------------------------------------------

def handle_publish(svc, req):
    account = req.account
    chg, oid, package_digest = req.fields[4:7]
    publication_digest = wire.hexsha(req.body)
    known = reservation(svc, account, oid)
    if known is None:
        raise StorageWord("closed", "unknown reservation")
    record = known["record"]
    if record["chg"] != chg or known["digest"] != package_digest:
        raise StorageWord("closed", "publication names another reservation")
    if known["state"] == "committed":
        row = svc.store.one("SELECT answer FROM publications WHERE account=? AND digest=?",
                            account, publication_digest)
        if row is not None:
            return answer(row[0])
        raise StorageWord("closed", "committed under another publication")
    if known["state"] == "exhausted":
        raise StorageWord("attempts-exhausted", "three passes without every object")
    if known["state"] != "prepared":
        raise StorageWord("closed", known["state"])
    if (record["ba"] != svc.current_authority(account)[3]
            or record["bc"] != svc.head_catalog(account)[2]):
        save_reservation(svc, account, oid, "closed", record)
        return word_reply("closed", "head moved")
    if "expiry" in record and record["expiry"] < svc.now():
        save_reservation(svc, account, oid, "closed", record)
        return word_reply("closed", "enrolment expired")
    missing = [o for o in record["announced"] if o not in record["admitted"]]
    if missing:
        record["not_verified"] += 1
        record["admitted"] = []
        state = "exhausted" if record["not_verified"] >= 3 else "prepared"
        save_reservation(svc, account, oid, state, record)
        reply = answer(state_statement("outcome", "not-verified"))
        reply.summary = f"not-verified ({len(missing)} missing)"
        return reply
    statement = commit(svc, account, record, publication_digest)
    svc.store.run("INSERT INTO publications VALUES (?,?,?,?)", account, publication_digest,
                  oid, statement)
    save_reservation(svc, account, oid, "committed", record)
    return answer(statement)


def commit(svc, account, record, publication_digest):
    """Applies a reservation to the head; returns the committed statement."""
    s = svc.store
    frame = bytes.fromhex(record["frame"])
    number = svc.head_catalog(account)[0] + 1
    if "authority" in record:
        seq = svc.current_authority(account)[0] + 1
        statement = bytes.fromhex(record["authority"])
        s.run("INSERT INTO authority VALUES (?,?,?,?,?)", account, seq, statement,
              bytes.fromhex(record["authority_sig"]), wire.hexsha(statement))
        for index, envelope in enumerate(record["envelopes"]):
            s.run("INSERT INTO grant_sets VALUES (?,?,?,?)", account, seq, index,
                  bytes.fromhex(envelope))
        total = svc.head_total(account)
    else:
        statement = svc.current_authority(account)[1]
        if "plan" in record:
            plan = bytes.fromhex(record["plan"])
            size = wire.plaintext_size(_stream_of(plan))
            s.run("INSERT OR REPLACE INTO plans VALUES (?,?,?,?,0)", account,
                  record["payload_id"], plan, size)
        s.run("UPDATE plans SET live=0 WHERE account=?", account)
        for pid in record["payloads"]:
            s.run("UPDATE plans SET live=1 WHERE account=? AND payload_id=?", account, pid)
        total = svc.head_total(account)
    s.run("INSERT INTO catalog VALUES (?,?,?,?)", account, number, frame, wire.hexsha(frame))
    s.run("UPDATE accounts SET projection=?, root_id=? WHERE account=?",
          bytes.fromhex(record["page"]), record["root"], account)
    for object_hex in record["announced"]:
        s.run("UPDATE objects SET committed=1 WHERE account=? AND object_id=?", account,
              object_hex)
    forced = s.one("SELECT forced_stage FROM accounts WHERE account=?", account)[0]
    if forced and json.loads(forced)["stage"] == "deleted":
        s.run("UPDATE accounts SET forced_stage=? WHERE account=?", json.dumps(
            {"stage": "none", "endsAt": 0, "pausesAt": 0, "freezesAt": 0, "deletesAt": 0}),
            account)
    return state_statement("outcome", "committed", record["chg"], wire.dec(total), account,
                           publication_digest, wire.hexsha(statement), wire.hexsha(frame))


def _stream_of(plan):
    elements = wire.read_statement(plan)
    parts = json.loads(bytes.fromhex(elements[6]))
    return sum(int(p[2]) for p in parts) - int(elements[4])


HANDLERS = {
    ("riduve-entitlement-v1", a): handle_entitlement
    for a in ("status", "preview", "redeem", "resize-preview", "resize", "timeline")}
HANDLERS.update({("riduve-passkey-v1", a): handle_passkey
                 for a in ("list", "add", "remove", "rename")})
HANDLERS.update({
    ("riduve-deletion-v1", "delete"): handle_deletion,
    ("riduve-state-v1", "state"): handle_usage,
    ("riduve-state-v1", "result"): handle_result,
    ("riduve-reservation-v1", "prepare"): handle_prepare,
    ("riduve-reservation-v1", "cancel"): handle_cancel,
    ("riduve-publication-v1", "publish"): handle_publish,
    ("riduve-transfer-v1", "put"): handle_put,
    ("riduve-transfer-v1", "read"): handle_read,
})
