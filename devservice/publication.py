"""Publication (`riduve-publication-v1` / `publish`): the commit of a
reservation whose every announced object was put."""

import json

import wire
from replies import StorageWord, answer, state_statement
from reservations import reservation, save_reservation


def handle(svc, req):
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
    def close(reason):
        return StorageWord("closed", reason, keep=lambda: save_reservation(
            svc, account, oid, "closed", record))
    if (record["ba"] != svc.current_authority(account)[3]
            or record["bc"] != svc.head_catalog(account)[2]):
        raise close("head moved")
    if "expiry" in record and record["expiry"] < svc.now():
        raise close("enrolment expired")
    # The stage may have moved on since the prepare.
    stage = svc.stage(account)[0]
    if stage == "deleted" and not record.get("begin"):
        raise close("storage deleted")
    if (stage in ("read-only", "frozen") and record["kind"] == "content"
            and record["total"] > svc.head_total(account)):
        raise close(f"contents {stage}")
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


