"""Reservations (`riduve-reservation-v1`: prepare, cancel) and the result
queries (`riduve-state-v1` / `result`): a reservation package is checked
against the head and recorded with every object it announces."""

import json

import wire
from records import device_id, grant_table_digest, parse_grant_envelope, parse_roster
from replies import HttpRefusal, StorageWord, answer, require, state_statement, verify_ed25519

O = wire.ORIGIN
DAY = 86400
# What an authority history may hold.
MAX_AUTHORITIES = 4096
MAX_AUTHORITY_BYTES = 64 << 20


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


def close_expired(svc, account):
    """Closes the prepared reservations whose announced expiry has passed:
    they hold no usage and no object id any longer."""
    now = svc.now()
    for oid, record in svc.store.all("SELECT oid, record FROM reservations WHERE account=? "
                                     "AND state='prepared'", account):
        record = json.loads(record)
        if record.get("ends", now + 1) <= now:
            save_reservation(svc, account, oid, "closed", record)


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
    if known is not None and known["state"] != "refused":
        if known["digest"] != digest or known["state"] not in ("prepared", "committed"):
            raise StorageWord("closed", "repeat of a settled or other reservation")
        if known["state"] == "prepared":
            known["record"]["not_verified"] = 0
            save_reservation(svc, account, oid, "prepared", known["record"])
        reply = answer(known["answer"])
        reply.summary = "prepared again"
        return reply
    begin = {}
    try:
        record = check_reservation(svc, req, items, oid, begin)
        head_total = svc.head_total(account)
        if record["kind"] == "content" and record["total"] > head_total:
            stage = svc.stage(account)[0]
            room = svc.effective_allowance(account) - svc.reserved_bytes(account)
            if stage in ("read-only", "frozen") or record["total"] > room:
                raise StorageWord("contents-capacity", "allowance")
    except wire.Malformed as error:
        raise HttpRefusal(400, f"reservation: {error}") from error
    except StorageWord as word:
        # A refusal after the begin statement parsed is remembered, so that
        # the cancel of the client's settling can name its predecessor.
        if begin:
            word.keep = lambda: record_refused(svc, account, oid, digest, begin)
        raise
    now = svc.now()
    record["ends"] = now + DAY
    reserved = max(0, record["total"] - head_total) if record["kind"] == "content" else 0
    statement = state_statement("outcome", "prepared", oid, wire.dec(reserved),
                                wire.dec(record["ends"]), account, digest, record["ba"],
                                record["bc"])
    svc.store.run("INSERT OR REPLACE INTO reservations VALUES (?,?,?,?,?,?)", account, oid,
                  digest, "prepared", json.dumps(record), statement)
    return answer(statement)


def record_refused(svc, account, oid, digest, begin):
    svc.store.run("INSERT OR REPLACE INTO reservations VALUES (?,?,?,?,?,?)", account, oid,
                  digest, "refused", json.dumps(begin), b"")


def check_reservation(svc, req, items, oid, begin_fields):
    """Checks a reservation package against the head; returns its record.
    Raises Malformed (400) for a defective package, StorageWord for one that
    the head or the clock no longer admits. Fills begin_fields with the
    change id and predecessor digests once the begin statement parsed."""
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
    begin_fields.update(chg=chg, ba=ba, bc=bc)
    seq, authority, _, authority_digest, authority_elements = svc.current_authority(account)
    number, _, catalog_digest, _ = svc.head_catalog(account)
    if ba != authority_digest or bc != catalog_digest:
        raise StorageWord("closed", "predecessor is not the head")

    frame = begin_items[1]
    malformed(len(frame) >= 65, "candidate frame")
    if len(frame) > 4096:
        raise StorageWord("closed", "candidate frame above 4,096 bytes")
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
            malformed(payload_id in payloads, "page does not name the new payload")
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
    check_objects(svc, account, oid, entries, announced)
    record["begin"] = begin_revision(record, entries, root_entry, announced)
    if svc.stage(account)[0] == "deleted" and not record["begin"]:
        raise StorageWord("closed", "storage deleted")
    record["announced"] = announced
    return record


def begin_revision(record, entries, root_entry, announced):
    """The only revision a deleted stage admits: metadata-only, nothing but
    a new root."""
    return (record["kind"] == "metadata-only" and not record["payloads"]
            and entries == [root_entry] and len(announced) == 1)


def check_objects(svc, account, oid, entries, announced):
    """Every object the page names exists once the reservation commits, and
    no announced id can land on bytes that are not its own."""
    for object_id, digest, length in entries:
        if object_id.hex() in announced:
            continue
        row = svc.store.one("SELECT digest, length FROM objects WHERE account=? AND "
                            "object_id=? AND committed=1", account, object_id.hex())
        malformed(row is not None and (row[0], row[1]) == (digest.hex(), length),
                  "page names an object that exists nowhere")
    others = set()
    for other, record in svc.open_reservations(account).items():
        if other != oid:
            others.update(record["announced"])
    for object_hex, (digest, length, _) in announced.items():
        malformed(object_hex not in others, "object announced by another open reservation")
        row = svc.store.one("SELECT digest, length FROM objects WHERE account=? AND "
                            "object_id=? AND committed=1", account, object_hex)
        malformed(row is None or (row[0], row[1]) == (digest, length),
                  "object committed with other bytes")


def read_objects(data):
    reader = wire.Reader(data)
    count = reader.u32()
    malformed(count <= 20000 and count * 68 == reader.remaining(), "objects list")
    records = [(reader.take(32), reader.take(32), reader.u32()) for _ in range(count)]
    malformed(all(146 <= r[2] <= 65536 for r in records), "object length")
    malformed(all(a[0] < b[0] for a, b in zip(records, records[1:])), "objects order")
    return records


def read_plan(plan, payload_id, part_id):
    """(plaintext size, [(part id, digest, length)]) of a payload statement
    whose parts are cut as the payload layout cuts them."""
    elements = wire.read_statement(plan, "riduve-transfer-v1", "payload", 7, 65536)
    malformed(elements[3] == payload_id.hex(), "payload id")
    prefix_length = wire.undec(elements[4])
    malformed(wire.MIN_PREFIX <= prefix_length <= wire.MAX_PREFIX, "prefix length")
    wire.unhex(elements[5], prefix_length)
    table = wire.unhex(elements[6])
    rows = wire.loads(table)
    malformed(isinstance(rows, list) and 1 <= len(rows) <= wire.MAX_PARTS
              and wire.compact_json(rows) == table, "parts json form")
    parts = []
    for index, row in enumerate(rows):
        malformed(isinstance(row, list) and len(row) == 3
                  and all(isinstance(x, str) for x in row), "part row")
        malformed(row[0] == part_id(index).hex(), "part id")
        parts.append((part_id(index), wire.unhex(row[1], 32), wire.undec(row[2])))
    cipher_size = sum(p[2] for p in parts)
    size = wire.plaintext_size(cipher_size - prefix_length)
    malformed(size <= wire.FILE_ALLOWANCE, "payload above the file allowance")
    malformed([p[2] for p in parts] == wire.part_lengths(cipher_size), "part lengths")
    return size, parts


def check_recovery(svc, req, begin_items, candidate, frame, page, root_entry, record, head):
    account = req.account
    seq, authority_elements, epoch = head
    recovery_key = svc.recovery_key(account)
    change = wire.unpack(begin_items[6], 3, 7, 4194304)
    x = wire.read_statement(change[0], "riduve-account-v1", "authority", 16, 65472)
    malformed(verify_ed25519(recovery_key, change[1], change[0]), "authority signature")
    count, size = svc.store.one("SELECT COUNT(*), COALESCE(SUM(LENGTH(statement) + "
                                "LENGTH(signature)), 0) FROM authority WHERE account=?", account)
    malformed(count < MAX_AUTHORITIES and size + len(change[0]) + 64 <= MAX_AUTHORITY_BYTES,
              "authority history full")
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
    account, oid, digest = req.account, req.fields[4], req.fields[5]
    require(wire.is_hex(oid, 16) and wire.is_hex(digest, 32), reason="cancel fields")
    known = reservation(svc, account, oid)
    if known is None:
        ba, bc = req.d, svc.head_catalog(account)[2]
    else:
        require(known["digest"] == digest, reason="cancel names another reservation package")
        ba, bc = known["record"]["ba"], known["record"]["bc"]
        if known["state"] != "committed":
            save_reservation(svc, account, oid, "cancelled", known["record"])
    return answer(state_statement("outcome", "cancelled", oid, account, wire.hexsha(req.body),
                                  ba, bc))


def handle_result(svc, req):
    account, (what, first, second) = req.account, req.fields[4:7]
    require(wire.is_hex(second, 32), reason="result digest")
    if what == "publish":
        require(wire.is_hex(first, 16), reason="result change id")
        row = svc.store.one("SELECT answer FROM publications WHERE account=? AND digest=?",
                            account, second)
        if row is not None:
            require(wire.read_statement(row[0])[4] == first,
                    reason="result names another change")
            return answer(row[0])
    elif what == "prepare":
        require(wire.is_hex(first, 16), reason="result operation id")
        known = reservation(svc, account, first)
        if known is not None and known["state"] != "refused" and known["digest"] == second:
            return answer(known["answer"])
    else:
        raise HttpRefusal(400, "result kind")
    reply = answer(state_statement("outcome", "unseen"))
    reply.summary = "unseen"
    return reply
