"""Test controls under "dev/" (only with --test-controls, only from 127.0.0.1).

Faults are queued in memory and matched against a loose reading of each
request. Faults decided before processing record nothing, so the client's
resend of the same bytes is processed as new; "applyThen" faults let the
request take effect and then spoil the answer.
"""

import json
import threading

import deletion
import frames
import passkeys
import reservations
import wire
from records import VOUCHER_ALPHABET
from replies import JSON, OCTETS, Reply, state_statement

MATCH_FIELDS = ("path", "kind", "command", "view", "label", "purpose", "account", "object")
# Control families whose request body the log keeps.
LOGGED_BODIES = ("riduve-entitlement-v1", "riduve-passkey-v1")


def _loose_array(data):
    try:
        value = wire.loads(data)
    except wire.Malformed:
        return None
    return value if isinstance(value, list) else None


def peek(svc, path, headers, body):
    """What the fault matcher and the request log need; never raises."""
    found = {"path": path}
    try:
        if path == "native/account":
            envelope = wire.loads(body)
            found["kind"] = envelope.get("Kind")
            statement = _loose_array(wire.unb64(envelope.get("Body", "")))
            if statement and len(statement) > 3:
                found["account"] = statement[3]
            if found["kind"] == "command" and statement and len(statement) > 9:
                found["command"] = statement[9]
                payload = _loose_array(wire.unb64(envelope.get("Payload", "")))
                if statement[9] == "read-state" and payload:
                    found["view"] = payload[0]
        elif path in ("v3/control", "v3/transfer"):
            kind = 5 if path == "v3/control" else 6
            statement, _, item, _ = wire.read_request_envelope(body, kind)
            elements = _loose_array(statement)
            if elements and len(elements) == 13:
                found.update(label=elements[0], purpose=elements[9], account=elements[3])
                item_elements = _loose_array(item) or []
                if elements[9] == "put" and len(item_elements) > 5:
                    found["object"] = item_elements[5]
                if elements[9] == "read" and len(item_elements) > 4:
                    found["object"] = item_elements[4]
                if elements[9] == "publish" and len(item_elements) > 5:
                    found["oid"] = item_elements[5]
                if elements[0] in LOGGED_BODIES:
                    # Small, public bodies: tests read back what a client sent.
                    found["body"] = item_elements
    except Exception:  # a peek never refuses; processing does
        pass
    return found


def take_fault(svc, peek_result):
    with svc.lock:
        for fault in svc.faults:
            match = fault.get("match", {})
            if all(peek_result.get(k) == v for k, v in match.items()):
                if fault["skip"] > 0:
                    # Passes this matching request by, unaffected.
                    fault["skip"] -= 1
                    return None
                fault["count"] -= 1
                if fault["count"] <= 0:
                    svc.faults.remove(fault)
                return dict(fault["action"])
    return None


def before(svc, path, fault, peek_result=None):
    """The answer of a fault decided before processing, or None."""
    account_path = path in ("native/account", "voucher", "voucher/status")
    if "status" in fault:
        reply = Reply(int(fault["status"]), b"")
        if reply.status == 429:
            reply.retry_after = str(fault.get("retryAfter", "1"))
    elif "word" in fault:
        reply = Reply(200, wire.answer_envelope(state_statement("outcome", fault["word"])), OCTETS)
    elif "outcome" in fault:
        if fault["outcome"] == "not-verified" and peek_result and "oid" in peek_result:
            count_pass(svc, peek_result["account"], peek_result["oid"])
        reply = Reply(200, wire.answer_envelope(state_statement("outcome", fault["outcome"])),
                      OCTETS)
    elif "passkeyRefused" in fault:
        # The passkey family's refusal, with the given reason, for whatever
        # the request asked; nothing is processed.
        account = (peek_result or {}).get("account", "")
        reply = passkeys.passkey_refused(account, str(fault["passkeyRefused"]))
    elif "accountError" in fault:
        reply = Reply(200, ('{"Version":"%s","Value":null,"Error":"%s"}'
                            % (svc.version, fault["accountError"])).encode(), JSON)
    elif "headers" in fault:
        if account_path:
            reply = Reply(200, ('{"Version":"%s","Value":null,"Error":"busy"}'
                                % svc.version).encode(), JSON)
        else:
            reply = Reply(200, wire.answer_envelope(state_statement("outcome", "busy")), OCTETS)
        reply.header_fault = fault["headers"]
    else:
        return None
    reply.summary = f"injected {fault}"
    return reply


def count_pass(svc, account, oid):
    """An injected not-verified counts as a failed pass: objects go again."""
    def process():
        known = reservations.reservation(svc, account, oid)
        if known is None or known["state"] != "prepared":
            return
        record = known["record"]
        record["not_verified"] += 1
        record["admitted"] = []
        state = "exhausted" if record["not_verified"] >= 3 else "prepared"
        reservations.save_reservation(svc, account, oid, state, record)
    svc.run(process)


def park(svc, peek_result, when):
    """Holds the request's thread until dev/release lets it go; the processing
    lock is not held meanwhile, so other requests go on."""
    released = threading.Event()
    with svc.held_changed:
        svc.held_counter += 1
        ticket = {"id": svc.held_counter, "at": when,
                  **{k: peek_result[k] for k in MATCH_FIELDS if k in peek_result}}
        svc.held.append((ticket, released))
        svc.held_changed.notify_all()
    released.wait()


def release(svc, ticket_id=None):
    """Lets held requests go on: the one with this id, or all."""
    with svc.held_changed:
        chosen = [h for h in svc.held if ticket_id is None or h[0]["id"] == ticket_id]
        svc.held = [h for h in svc.held if h not in chosen]
        svc.held_changed.notify_all()
    for _, released in chosen:
        released.set()
    return [ticket["id"] for ticket, _ in chosen]


def after(svc, reply, fault, peek_result):
    """Spoils the answer of a request that took effect (and was recorded),
    or holds it before its answer."""
    if fault.get("hold") == "after":
        park(svc, peek_result, "after")
        return
    then = fault.get("applyThen")
    if then == "drop":
        reply.drop = True
    elif then == "replace":
        replace_element(svc, reply, int(fault["element"]), str(fault["value"]))
    elif then is not None:
        reply.status, reply.body, reply.ctype = int(then), b"", None
    reply.summary += f" then {then}"


def replace_element(svc, reply, index, value):
    """Replaces one element of the answer statement: of a storage answer
    envelope, or of an account value that is a JSON array. An answer without
    that element is left as it is."""
    if reply.status != 200:
        return
    if reply.ctype == OCTETS:
        reader = wire.Reader(reply.body)
        elements = wire.loads(wire.read_items(reader, wire.ENVELOPE_MAGIC, wire.ANSWER_KIND,
                                              1)[0])
        if index < len(elements):
            elements[index] = value
            reply.body = wire.answer_envelope(wire.write_statement(elements))
    elif reply.ctype == JSON:
        answer = wire.loads(reply.body)
        if not isinstance(answer, dict) or not isinstance(answer.get("Value"), str):
            return
        elements = wire.loads(wire.unb64(answer["Value"]))
        if isinstance(elements, list) and index < len(elements):
            elements[index] = value
            reply.body = ('{"Version":"%s","Value":"%s","Error":null}' % (
                svc.version, wire.b64(wire.compact_json(elements)))).encode()


# --- control endpoints ------------------------------------------------------------

def ok(**fields):
    reply = Reply(200, json.dumps({"ok": True, **fields}).encode(), JSON)
    return reply


def refuse(message):
    return Reply(400, json.dumps({"ok": False, "error": message}).encode(), JSON)


def handle(svc, path, body):
    try:
        request = wire.loads(body) if body else {}
        if not isinstance(request, dict):
            raise ValueError("object expected")
        handler = CONTROLS.get(path)
        if handler is None:
            return Reply(404)
        return handler(svc, request)
    except (ValueError, KeyError, TypeError, wire.Malformed) as error:
        return refuse(repr(error))


def control_fault(svc, request):
    fault = {"match": dict(request.get("match", {})), "count": int(request.get("count", 1)),
             "skip": int(request.get("skip", 0)), "action": dict(request["action"])}
    if set(fault["match"]) - set(MATCH_FIELDS):
        raise ValueError("unknown match field")
    if fault["action"].get("hold", "before") not in ("before", "after"):
        raise ValueError("hold is before or after")
    with svc.lock:
        svc.faults.append(fault)
    return ok()


def control_clear_faults(svc, request):
    with svc.lock:
        svc.faults.clear()
    return ok()


def control_held(svc, request):
    """The held requests; with "count", waits (at most 30 s) until that many
    are held."""
    wanted = int(request.get("count", 0))
    with svc.held_changed:
        svc.held_changed.wait_for(lambda: len(svc.held) >= wanted,
                                  timeout=min(30.0, float(request.get("timeout", 30))))
        return ok(held=[ticket for ticket, _ in svc.held])


def control_release(svc, request):
    return ok(released=release(svc, request.get("id")))


def control_reset(svc, request):
    if request.get("fixture"):
        raise ValueError("no fixtures are prepared")
    release(svc)
    with svc.lock:
        svc.store.wipe()
        svc.faults.clear()
        svc.corrupt_locks.clear()
        svc.offset = 0
        svc.log.clear()
    return ok()


def control_log(svc, request):
    return ok(log=list(svc.log))


def control_clear_log(svc, request):
    svc.log.clear()
    return ok()


def control_clock(svc, request):
    svc.offset = int(request["offset"])
    return ok(now=svc.now())


def control_voucher(svc, request):
    code = request["code"]
    if len(code) != 20 or not set(code) <= VOUCHER_ALPHABET:
        raise ValueError("voucher code form")
    state = request.get("state", "fresh")
    if state not in ("fresh", "disabled"):
        raise ValueError("voucher state")

    def process():
        row = svc.store.one("SELECT bytes, days FROM vouchers WHERE code=?", code)
        size = int(request.get("bytes", row[0] if row else 0))
        days = int(request.get("days", row[1] if row else 0))
        if size <= 0 or days <= 0:
            raise ValueError("voucher bytes and days must be positive")
        svc.store.run("INSERT OR REPLACE INTO vouchers VALUES (?,?,?,?,NULL)", code, size,
                      days, state)
    svc.run(process)
    return ok()


def control_binding(svc, request):
    svc.run(lambda: svc.store.run("UPDATE bindings SET redeemed=? WHERE creation=?",
                                  1 if request.get("redeemed", True) else 0,
                                  request["creation"]))
    return ok()


def _account_update(svc, request, sql, *args):
    def process():
        if svc.store.one("SELECT 1 FROM accounts WHERE account=?", request["account"]) is None:
            raise ValueError("unknown account")
        svc.store.run(sql, *args, request["account"])
    svc.run(process)
    return ok()


def control_grant(svc, request):
    allowance, end = int(request["allowance"]), int(request["end"])
    if (allowance == 0) != (end == 0) or allowance < 0 or end < 0:
        raise ValueError("a grant is both zero or both positive")
    return _account_update(svc, request, "UPDATE accounts SET allowance=?, grant_end=? "
                           "WHERE account=?", allowance, end)


def control_timeline(svc, request):
    if request.get("auto"):
        forced = None
    else:
        if request["stage"] not in ("none", "ending", "read-only", "frozen", "deleted"):
            raise ValueError("stage")
        forced = json.dumps({"stage": request["stage"],
                             **{k: int(request.get(k, 0)) for k in
                                ("endsAt", "pausesAt", "freezesAt", "deletesAt")}})
    return _account_update(svc, request, "UPDATE accounts SET forced_stage=? WHERE account=?",
                           forced)


def control_usage(svc, request):
    return _account_update(svc, request, "UPDATE accounts SET grace_end=? WHERE account=?",
                           int(request["graceEnd"]))


def control_deny_device(svc, request):
    if request.get("on", True):
        sql = "INSERT OR IGNORE INTO denied_devices (device, account) VALUES (?,?)"
    else:
        sql = "DELETE FROM denied_devices WHERE device=? AND account=?"
    return _account_update(svc, request, sql, request["device"])


def control_delete_account(svc, request):
    def process():
        if svc.store.one("SELECT 1 FROM accounts WHERE account=?", request["account"]) is None:
            raise ValueError("unknown account")
        deletion.drop_account(svc, request["account"])
    svc.run(process)
    return ok()


def control_lock_corrupt(svc, request):
    with svc.lock:
        svc.corrupt_locks.add((request["account"], request["credential"]))
    return ok()


def control_passkey_seed(svc, request):
    def process():
        order = svc.store.one("SELECT COALESCE(MAX(ord),0) FROM passkeys WHERE account=?",
                              request["account"])[0]
        svc.store.run("INSERT OR REPLACE INTO passkeys VALUES (?,?,?,?,?,?,?,?,?)",
                      request["account"], request["credential"], request["algorithm"],
                      wire.unhex(request["publicKey"]), wire.unhex(request["lock"], 44),
                      int(request.get("created", svc.now())), str(request["epoch"]),
                      wire.unhex(request["sealedName"], 92), order + 1)
    svc.run(process)
    return ok()


def control_state(svc, request):
    account = request["account"]

    def process():
        row = svc.store.one("SELECT deleted, allowance, grant_end, grace_end FROM accounts "
                            "WHERE account=?", account)
        if row is None:
            return {"exists": False}
        dump = {"exists": True, "deleted": bool(row[0]), "allowance": row[1], "end": row[2],
                "graceEnd": row[3]}
        if row[0]:
            return dump
        seq, _, _, digest, elements = svc.current_authority(account)
        number, _, catalog_digest, _ = svc.head_catalog(account)
        dump.update(
            authoritySeq=seq, authorityDigest=digest, epoch=elements[6],
            roster=sorted(svc.roster(account)), catalogNumber=number,
            catalogDigest=catalog_digest, stage=list(svc.stage(account)),
            total=svc.head_total(account), reserved=svc.reserved_bytes(account),
            plans=[list(r) for r in svc.store.all(
                "SELECT payload_id, size, live FROM plans WHERE account=? ORDER BY payload_id",
                account)],
            objects=[list(r) for r in svc.store.all(
                "SELECT object_id, length, committed FROM objects WHERE account=? "
                "ORDER BY object_id", account)],
            reservations=[list(r) for r in svc.store.all(
                "SELECT oid, state FROM reservations WHERE account=? ORDER BY oid", account)],
            passkeys=[list(r) for r in svc.store.all(
                "SELECT credential, epoch FROM passkeys WHERE account=? ORDER BY ord",
                account)])
        return dump
    return ok(state=svc.run(process))


def control_append_frames(svc, request):
    return ok(**svc.run(lambda: frames.append(svc, request)))


CONTROLS = {
    "dev/fault": control_fault,
    "dev/faults/clear": control_clear_faults,
    "dev/held": control_held,
    "dev/release": control_release,
    "dev/reset": control_reset,
    "dev/state": control_state,
    "dev/log": control_log,
    "dev/log/clear": control_clear_log,
    "dev/clock": control_clock,
    "dev/voucher": control_voucher,
    "dev/binding": control_binding,
    "dev/grant": control_grant,
    "dev/timeline": control_timeline,
    "dev/usage": control_usage,
    "dev/deny-device": control_deny_device,
    "dev/delete-account": control_delete_account,
    "dev/passkey-lock-corrupt": control_lock_corrupt,
    "dev/passkey-seed": control_passkey_seed,
    "dev/append-frames": control_append_frames,
}
