"""Transfers (`riduve-transfer-v1` on "v3/transfer"): puts of announced
objects into an open reservation, and ranged reads of committed objects."""

import os

import wire
from replies import CIPHERTEXT, HttpRefusal, Reply, StorageWord, answer, require, state_statement
from reservations import reservation, save_reservation, transfer_statement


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
    # Only the key of the reservation's current pass: attempt 0 after the
    # prepare, 1 and 2 after each not-verified publication.
    attempt = record["not_verified"]
    require(key_hex == transfer_key(bytes.fromhex(oid), bytes.fromhex(object_hex),
                                    attempt).hex(), reason=f"transfer key of attempt {attempt}")
    digest, length, is_part = record["announced"][object_hex]
    require(len(req.contents) == length, reason="contents differ from the announcement")
    require(not any(object_hex in other["announced"] for other_oid, other
                    in svc.open_reservations(account).items() if other_oid != oid),
            reason="object of another open reservation")
    row = svc.store.one("SELECT committed FROM objects WHERE account=? AND object_id=?",
                        account, object_hex)
    temporary = None
    # A committed object holds these very bytes (the prepare compared them).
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
    require(count <= wire.PART_SIZE, reason="count")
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


