"""The account endpoint ("native/account") and the two voucher endpoints.

Refusals of the account endpoint travel as an error word inside a 200 JSON
answer; only a malformed transport envelope is a bare 400. "denied" is kept for
real refusals (the client reads it as a removed device), an outdated view gets
"stale-view".
"""

import base64
import os

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec

import wire
from records import (ACCOUNT, VOUCHER_ALPHABET, device_id, grant_table_digest,
                     parse_grant_envelope, parse_roster)
from replies import JSON, AccountRefusal, HttpRefusal, Reply, verify_ed25519

VALUE_CAP = 1048576
ENVELOPE_KEYS = ("Version", "Kind", "Body", "Signature", "Payload")
STATUS_KEYS = ("Version", "Action", "Bootstrap")
VOUCHER_VERSION = "riduve-voucher-check-v1"
CHECK_BODY = b'{"Version":"riduve-voucher-check-v1","Action":"check"}'
ACCOUNT_ID_LABEL = b"Riduve account v1 id\x00"


def stmt(purpose, *fields):
    return wire.write_statement([ACCOUNT, wire.ORIGIN, purpose, *fields])


def read(data, purpose, count, max_len=65536):
    """An account-family statement; any defect is a refusal, not a 400."""
    try:
        return wire.read_statement(data, ACCOUNT, purpose, count, max_len)
    except wire.Malformed as error:
        raise AccountRefusal("denied", f"{purpose}: {error}") from error


def require(condition, word="denied", reason=""):
    if not condition:
        raise AccountRefusal(word, reason)


def json_reply(text):
    return Reply(200, text if isinstance(text, bytes) else text.encode(), JSON)


# --- the JSON envelope --------------------------------------------------------

def parse_envelope(svc, body):
    """(kind, body, signature, payload) of the one text the client builds by
    concatenation: these keys in this order, no spaces, nothing escaped."""
    try:
        value = wire.loads(body)
    except wire.Malformed as error:
        raise HttpRefusal(400, "json") from error
    if (not isinstance(value, dict) or sorted(value) != sorted(ENVELOPE_KEYS)
            or not all(isinstance(value[k], str) for k in ENVELOPE_KEYS)):
        raise HttpRefusal(400, "envelope keys")
    if exact_text(ENVELOPE_KEYS, value) != bytes(body):
        raise HttpRefusal(400, "envelope not in its exact form")
    if value["Version"] != svc.version:
        raise HttpRefusal(400, "version")
    try:
        fields = {k: wire.unb64(value[k]) for k in ("Body", "Signature", "Payload")}
    except wire.Malformed as error:
        raise HttpRefusal(400, "base64") from error
    return value["Kind"], fields["Body"], fields["Signature"], fields["Payload"]


def exact_text(keys, value):
    """The JSON object of string fields as the client writes it by
    concatenation; a field that would need an escape cannot match it."""
    return ("{" + ",".join('"%s":"%s"' % (k, value[k]) for k in keys) + "}").encode("utf-8")


def handle(svc, headers, body):
    kind, statement, signature, payload = parse_envelope(svc, body)
    handlers = {"discover": discover, "intent": intent, "answer": answer,
                "command": command, "create": create, "passkey": passkey_unlock}
    if kind not in handlers:
        raise HttpRefusal(400, "kind")
    signed = kind in ("answer", "command") or (kind == "intent" and svc.mode == "local")
    if signed and len(signature) != 64:
        raise HttpRefusal(400, "signature form")
    if not signed and kind != "intent" and signature:
        raise HttpRefusal(400, "unsigned kind carries a signature")
    if kind not in ("discover", "command") and payload:
        raise HttpRefusal(400, "payload on a kind without one")

    def process():
        if kind == "command":
            return command(svc, statement, signature, payload)
        try:
            with svc.store.savepoint():
                value = handlers[kind](svc, statement, signature, payload, headers)
        except AccountRefusal as refusal:
            return refusal_reply(svc, refusal)
        return value_reply(svc, value)
    reply = svc.run(process)
    if kind == "command":
        loose = _loose_statement(statement)
        if loose and len(loose) > 9:
            kind = f"command {loose[9]}"
    reply.summary = f"{kind} {reply.summary}".strip()
    return reply


def value_reply(svc, value):
    if len(value) > VALUE_CAP:
        raise AssertionError("account value above the client's cap")
    text = ('{"Version":"%s","Value":"%s","Error":null}' % (svc.version, wire.b64(value)))
    return json_reply(text)


def refusal_reply(svc, refusal):
    reply = json_reply('{"Version":"%s","Value":null,"Error":"%s"}' % (svc.version, refusal.word))
    reply.summary = f"{refusal.word} ({refusal.reason})"
    return reply


# --- paging ----------------------------------------------------------------------

def page(svc, view, account, d, c, offset, total, rows, max_rows):
    """A view page from `offset`: as many rows as fit, the Value at most 1 MiB."""
    head = [svc.version, view, account, d, c, wire.dec(offset)]
    tail_room = len(wire.compact_json(head + ["18446744073709551615", wire.dec(total), []]))
    chosen, size = [], tail_room
    for row in rows[offset:offset + max_rows]:
        encoded = len(wire.compact_json(row)) + 1
        if size + encoded > VALUE_CAP:
            break
        chosen.append(row)
        size += encoded
    end = offset + len(chosen)
    nxt = "" if end == total else wire.dec(end)
    return wire.compact_json(head + [nxt, wire.dec(total), chosen])


# --- discovery ---------------------------------------------------------------------

def discover(svc, body, signature, payload, headers):
    elements = read(body, "discover", 4)
    account = elements[3]
    require(wire.is_hex(account, 32) and svc.live_account(account), reason="account")
    try:
        pin, offset_text = wire.read_json_array(payload)[0:2]
        require(len(wire.read_json_array(payload)) == 2, reason="payload")
        offset = wire.undec(offset_text)
    except (wire.Malformed, ValueError) as error:
        raise AccountRefusal("denied", "payload") from error
    digests = svc.authority_digests(account)
    if pin == "":
        total, d = len(digests), digests[-1]
    else:
        require(pin in digests, "stale-view", "pin")
        total, d = digests.index(pin) + 1, pin
    require(offset <= total, reason="offset")
    identity, identity_sig = svc.store.one(
        "SELECT identity, identity_sig FROM accounts WHERE account=?", account)
    rows = [[wire.b64(identity), wire.b64(identity_sig), wire.b64(s), wire.b64(g)]
            for _, s, g, _ in svc.authorities(account)[:total]]
    return page(svc, "discover", account, d, "", offset, total, rows, 8)


# --- session handshake ----------------------------------------------------------

def intent(svc, body, signature, payload, headers):
    elements = read(body, "session-intent", 8, 4096)
    account, d, cred, cred_id, nonce = elements[3:8]
    require(wire.is_hex(account, 32) and svc.live_account(account), reason="account")
    require(wire.is_hex(nonce, 16), reason="intent nonce")
    require(d == svc.current_authority(account)[3], "stale-view", "authority")
    key = svc.credential_key(account, cred, cred_id)
    require(key is not None, reason="credential")
    if svc.mode == "local" or signature:
        require(verify_ed25519(key, signature, body), reason="signature")
    now = svc.now()
    challenge = stmt("challenge", account, d, cred, cred_id, os.urandom(32).hex(),
                     wire.hexsha(body), wire.dec(now), wire.dec(now + 300))
    svc.store.run("INSERT INTO challenges VALUES (?,?,?,?,?,?,NULL)", challenge, account,
                  d, cred, cred_id, now + 300)
    svc.store.run("DELETE FROM challenges WHERE expiry < ?", now - 600)
    return challenge


def answer(svc, body, signature, payload, headers):
    row = svc.store.one("SELECT account, d, cred, cred_id, expiry, session FROM challenges "
                        "WHERE challenge=?", body)
    require(row is not None, reason="unknown challenge")
    account, d, cred, cred_id, expiry, session = row
    now = svc.now()
    require(now < expiry and svc.live_account(account), reason="challenge expired")
    require(d == svc.current_authority(account)[3], "stale-view", "authority")
    key = svc.credential_key(account, cred, cred_id)
    require(key is not None and verify_ed25519(key, signature, body), reason="signature")
    if session is not None:
        live = svc.store.one("SELECT not_before, expiry FROM sessions WHERE value=?", session)
        if live is not None and live[0] <= now < live[1]:
            return session_statement(account, d, cred, cred_id, session, *live)
    value = os.urandom(32).hex()
    svc.store.run("INSERT INTO sessions VALUES (?,?,?,?,?,?,?)", value, account, d, cred,
                  cred_id, now, now + 900)
    svc.store.run("UPDATE challenges SET session=? WHERE challenge=?", value, body)
    svc.store.run("DELETE FROM sessions WHERE expiry < ?", now - 600)
    return session_statement(account, d, cred, cred_id, value, now, now + 900)


def session_statement(account, d, cred, cred_id, value, not_before, expiry):
    return stmt("session", account, d, cred, cred_id, value, wire.dec(not_before),
                wire.dec(expiry))


# --- commands ------------------------------------------------------------------------

def command(svc, body, signature, payload):
    """A signed command, answered once per request id (resends get the record)."""
    digest = wire.sha(body + signature + payload)
    loose = _loose_statement(body)
    keyed = (loose is not None and len(loose) == 13 and wire.is_hex(loose[3], 32)
             and wire.is_hex(loose[8], 16))
    if keyed:
        found = svc.replay_lookup(loose[3], loose[8], digest)
        if found == "reused":
            return refusal_reply(svc, AccountRefusal("denied", "request id reused"))
        if found is not None:
            return found
    authenticated = []
    try:
        with svc.store.savepoint():
            value = run_command(svc, body, signature, payload, authenticated)
        reply = value_reply(svc, value)
    except AccountRefusal as refusal:
        reply = refusal_reply(svc, refusal)
    if keyed and authenticated:
        svc.replay_record(loose[3], loose[8], digest, reply, authenticated[0])
    return reply


def _loose_statement(body):
    try:
        value = wire.loads(body)
    except wire.Malformed:
        return None
    if isinstance(value, list) and all(isinstance(e, str) for e in value):
        return value
    return None


def run_command(svc, body, signature, payload, authenticated):
    elements = read(body, "request", 13, 65536)
    (account, d, session, cred, cred_id, request_id, name, h1, h2,
     expiry_text) = elements[3:13]
    require(wire.is_hex(account, 32) and svc.live_account(account), reason="account")
    session_row = svc.live_session(session, account, d, cred, cred_id)
    require(session_row is not None, reason="session")
    require(d == svc.current_authority(account)[3], "stale-view", "authority")
    require(h1 == h2 == wire.hexsha(payload), reason="payload digest")
    try:
        expiry = wire.undec(expiry_text)
    except wire.Malformed as error:
        raise AccountRefusal("clock", "expiry") from error
    now = svc.now()
    require(now <= expiry <= session_row[5] and expiry <= now + 65, "clock", "expiry")
    key = svc.credential_key(account, cred, cred_id)
    require(key is not None and verify_ed25519(key, signature, body), reason="signature")
    require(wire.is_hex(request_id, 16), reason="request id")
    authenticated.append(expiry)
    if name == "read-state":
        return read_state(svc, account, d, payload)
    if name == "operation-result":
        return operation_result(svc, account, payload)
    raise AccountRefusal("denied", "command name")


def read_state(svc, account, d, payload):
    try:
        fields = wire.read_json_array(payload)
    except wire.Malformed as error:
        raise AccountRefusal("denied", "payload") from error
    require(len(fields) == 5 and fields[4] == "", reason="payload")
    view, pd, c, offset_text = fields[:4]
    require(pd == d, "stale-view", "payload authority")
    number, frame, ccur, celements = svc.head_catalog(account)
    if view == "head":
        require(c == "", "stale-view", "catalog digest")
    else:
        require(c == ccur, "stale-view", "catalog digest")
    try:
        offset = wire.undec(offset_text)
    except wire.Malformed as error:
        raise AccountRefusal("denied", "offset") from error
    rows, max_rows = view_rows(svc, account, view, celements, frame)
    require(offset <= len(rows), reason="offset")
    return page(svc, view, account, d, ccur, offset, len(rows), rows, max_rows)


def view_rows(svc, account, view, celements, frame):
    b64 = wire.b64
    if view == "head":
        _, statement, signature, _, _ = svc.current_authority(account)
        return [[b64(statement), b64(signature), b64(frame)]], 1
    if view == "catalog":
        frames = svc.store.all("SELECT frame FROM catalog WHERE account=? ORDER BY number",
                               account)
        return [[b64(f)] for (f,) in frames], 8192
    if view == "grants":
        return [[b64(e)] for e in grant_set(svc, account)], 17
    if view == "root":
        root_id = bytes.fromhex(celements[11])[:32].hex()
        return [[b64(svc.store.read_object(account, root_id))]], 1
    if view == "projection":
        projection = svc.store.one("SELECT projection FROM accounts WHERE account=?",
                                   account)[0]
        pieces = [projection[i:i + 65536] for i in range(0, len(projection), 65536)]
        return [[b64(p)] for p in pieces], 26
    if view == "plans":
        plans = svc.store.all("SELECT plan FROM plans WHERE account=? AND live=1 "
                              "ORDER BY payload_id", account)
        return [[b64(p)] for (p,) in plans], 10000
    if view == "authority":
        return [[b64(s), b64(g)] for _, s, g, _ in svc.authorities(account)], 4096
    raise AccountRefusal("denied", "unknown view")


def grant_set(svc, account):
    """The envelopes of the newest authority that carries the current grant
    table and did not revoke."""
    authorities = svc.authorities(account)
    table = wire.read_statement(authorities[-1][1])[10]
    for seq, statement, _, _ in reversed(authorities):
        elements = wire.read_statement(statement)
        if elements[10] != table or elements[11] == "revoke":
            continue
        rows = svc.store.all("SELECT envelope FROM grant_sets WHERE account=? AND seq=? "
                             "ORDER BY idx", account, seq)
        if rows:
            return [r[0] for r in rows]
    return []


def operation_result(svc, account, payload):
    try:
        fields = wire.read_json_array(payload)
    except wire.Malformed as error:
        raise AccountRefusal("denied", "payload") from error
    require(len(fields) == 5 and fields[0] == "creation" and fields[3] == "0",
            reason="payload")
    row = svc.store.one("SELECT reply FROM creations WHERE creation=? AND account=?",
                        fields[4], account)
    require(row is not None, reason="unknown creation")
    require(fields[1] in svc.authority_digests(account), reason="authority")
    require(svc.store.one("SELECT 1 FROM catalog WHERE account=? AND digest=?", account,
                          fields[2]) is not None, reason="catalog")
    svc.store.run("UPDATE bindings SET redeemed=1 WHERE creation=?", fields[4])
    return row[0]


# --- creation ------------------------------------------------------------------------

def voucher_code(headers):
    code = headers.get("X-Riduve-Voucher")
    if code is None or len(code) != 20 or not set(code) <= VOUCHER_ALPHABET:
        return None
    return code


def create(svc, package, signature, payload, headers):
    code = None
    if svc.mode == "local":
        code = voucher_code(headers)
        require(code is not None, reason="voucher header")
    creation = wire.hexsha(package)
    known = svc.store.one("SELECT account, reply, code FROM creations WHERE creation=?",
                          creation)
    if known is not None:
        # The repeat of a creation is answered again only while the account
        # it created lives.
        require(svc.live_account(known[0]), reason="account deleted")
        return known[1]
    try:
        parsed = verify_creation(package, svc.now())
    except wire.Malformed as error:
        raise AccountRefusal("denied", f"creation package: {error}") from error
    account = parsed["account"]
    require(svc.store.one("SELECT 1 FROM accounts WHERE account=?", account) is None,
            reason="account exists")
    now = svc.now()
    allowance = end = 0
    if code is not None:
        row = svc.store.one("SELECT bytes, days, state FROM vouchers WHERE code=?", code)
        bound = svc.store.one("SELECT 1 FROM bindings WHERE code=?", code)
        require(row is not None and row[2] == "fresh" and bound is None, reason="voucher")
        svc.store.run("INSERT INTO bindings VALUES (?,?,?,?,0)", creation, code, account, now)
        allowance, end = row[0], now + row[1] * 86400
    reply = wire.compact_json([svc.version, "created", account, creation])
    items = parsed["items"]
    s = svc.store
    s.run("INSERT INTO accounts (account, identity, identity_sig, recovery_sig, "
          "recovery_wrap, allowance, grant_end, creation, projection, root_id) "
          "VALUES (?,?,?,?,?,?,?,?,?,?)", account, items[0], items[1],
          parsed["recovery_sig"], parsed["recovery_wrap"], allowance, end, creation,
          items[11], parsed["root_id"])
    s.run("INSERT INTO authority VALUES (?,?,?,?,?)", account, 0, items[2], items[3],
          wire.hexsha(items[2]))
    for index, envelope in enumerate(parsed["envelopes"]):
        s.run("INSERT INTO grant_sets VALUES (?,?,?,?)", account, 0, index, envelope)
    s.run("INSERT INTO catalog VALUES (?,?,?,?)", account, 0, items[9], wire.hexsha(items[9]))
    s.write_object(account, parsed["root_id"], items[10])
    s.run("INSERT INTO objects VALUES (?,?,?,?,1,0)", account, parsed["root_id"],
          wire.hexsha(items[10]), len(items[10]))
    s.run("INSERT INTO creations VALUES (?,?,?,?,?,?,?)", creation, account, package, code,
          now, parsed["expiry"], reply)
    return reply


def verify_signed(key, signature, message):
    if not verify_ed25519(key, signature, message):
        raise wire.Malformed("signature")


def verify_creation(package, now):
    """Checks a creation package completely; returns what the state needs."""
    items = wire.unpack(package, 1, 12, 4194304)
    identity = wire.read_statement(items[0], ACCOUNT, "identity", 6)
    account = identity[3]
    recovery_sig = wire.unhex(identity[4], 32)
    recovery_wrap = wire.unhex(identity[5], 32)
    if account != wire.hexsha(ACCOUNT_ID_LABEL + recovery_sig):
        raise wire.Malformed("account id")
    verify_signed(recovery_sig, items[1], items[0])

    # Frames every reader accepts: statement at most 65,472 bytes, catalog
    # frame at most 4,096 bytes with its signature.
    authority = wire.read_statement(items[2], ACCOUNT, "authority", 16, 65472)
    verify_signed(recovery_sig, items[3], items[2])
    roster = parse_roster(authority[9])
    if len(roster) != 1:
        raise wire.Malformed("roster rows")
    device, signing_hex, wrapping_hex = roster[0]
    device_sig = wire.unhex(signing_hex, 32)
    wire.unhex(wrapping_hex, 32)
    chg = authority[13]
    if (authority[3:8] != [account, "0", wire.ZEROS, "0", "active"]
            or authority[8] != wire.hexsha(items[9]) or authority[11] != "create"
            or device != device_id(account, signing_hex, wrapping_hex)
            or authority[12] != device or not wire.is_hex(chg, 16)
            or authority[14:16] != ["recovery", account]):
        raise wire.Malformed("genesis authority")

    request = wire.read_statement(items[4], ACCOUNT, "enroll-request", 7, 4096)
    if request[3:6] != [chg, signing_hex, wrapping_hex]:
        raise wire.Malformed("enroll request")
    expiry = wire.undec(request[6])
    if expiry < now:
        raise wire.Malformed("enrolment expired")
    verify_signed(device_sig, items[5], items[4])
    accept = wire.read_statement(items[6], ACCOUNT, "enroll-accept", 6, 4096)
    if accept[3:5] != [wire.hexsha(items[4]), wire.hexsha(items[2])]:
        raise wire.Malformed("enroll accept")
    acceptance = wire.unhex(accept[5], 32)
    verify_signed(device_sig, items[7], items[6])

    envelopes = wire.read_length_list(items[8], 2, 2, 65536)
    if len(envelopes) != 2:
        raise wire.Malformed("grant count")
    recipients = [parse_grant_envelope(e, account, "0", "0", chg, wire.hexsha(acceptance))
                  for e in envelopes]
    if recipients != [("device", device), ("recovery", account)]:
        raise wire.Malformed("grant recipients")
    rows = [(k, i, wire.hexsha(e)) for (k, i), e in zip(recipients, envelopes)]
    if grant_table_digest(rows) != authority[10]:
        raise wire.Malformed("grant table")

    frame = items[9]
    if not 65 <= len(frame) <= 4096:
        raise wire.Malformed("catalog frame")
    catalog = wire.read_statement(frame[:-64], "riduve-metadata-v1", "catalog", 13, 4096)
    if (catalog[3:11] != [account, "0", wire.ZEROS, wire.ZEROS, "0", "recovery", account, chg]
            or catalog[12] != wire.hexsha(items[11])):
        raise wire.Malformed("genesis catalog")
    verify_signed(recovery_sig, frame[-64:], frame[:-64])
    reference = wire.unhex(catalog[11], 68)
    kind, record, number, object_id = wire.read_metadata_header(items[10])
    if (kind, record, number, len(items[10])) != (1, bytes.fromhex(account), 0, 180):
        raise wire.Malformed("root envelope")
    if reference != wire.reference_entry(object_id, items[10]):
        raise wire.Malformed("root reference")
    if items[11] != wire.write_page(bytes.fromhex(account), [],
                                    [(object_id, wire.sha(items[10]), 180)]):
        raise wire.Malformed("first page")
    return {"items": items, "account": account, "recovery_sig": recovery_sig,
            "recovery_wrap": recovery_wrap, "envelopes": envelopes,
            "root_id": object_id.hex(), "expiry": expiry}


# --- passkey unlock ------------------------------------------------------------------

def passkey_unlock(svc, body, signature, payload, headers):
    elements = read(body, "passkey-unlock", 10, 8388608)
    account, credential, nonce, issued_text, auth_hex, client_hex, sig_hex = elements[3:10]
    require(wire.is_hex(account, 32) and svc.live_account(account), reason="account")
    row = svc.store.one("SELECT algorithm, public_key, lock FROM passkeys WHERE account=? "
                        "AND credential=?", account, credential)
    require(row is not None, reason="credential")
    algorithm, public_key, lock = row
    now = svc.now()
    require(wire.is_hex(nonce, 16), reason="nonce")
    require(svc.store.one("SELECT 1 FROM passkey_nonces WHERE account=? AND credential=? "
                          "AND nonce=?", account, credential, nonce) is None,
            reason="nonce used")
    try:
        issued = wire.undec(issued_text)
        auth_data = wire.unhex(auth_hex)
        client_data = wire.unhex(client_hex)
        assertion = wire.unhex(sig_hex)
    except wire.Malformed as error:
        raise AccountRefusal("denied", "proof fields") from error
    require(now - 300 <= issued <= now + 5, reason="proof age")
    require(len(auth_data) >= 37 and auth_data[:32] == wire.sha(svc.rp_id.encode())
            and auth_data[32] & 0x05 == 0x05, reason="authenticator data")
    try:
        client = wire.loads(client_data)
    except wire.Malformed as error:
        raise AccountRefusal("denied", "client data") from error
    expected = base64.urlsafe_b64encode(wire.sha(stmt("passkey-get", nonce, issued_text)))
    require(isinstance(client, dict) and client.get("type") == "webauthn.get"
            and client.get("challenge") == expected.decode().rstrip("="),
            reason="client data")
    if svc.passkey_origin is not None:
        require(client.get("origin") == svc.passkey_origin, reason="origin")
    signed = auth_data + wire.sha(client_data)
    if algorithm == "ed25519":
        require(verify_ed25519(public_key, assertion, signed), reason="signature")
    else:
        try:
            ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), public_key).verify(
                assertion, signed, ec.ECDSA(hashes.SHA256()))
        except (InvalidSignature, ValueError) as error:
            raise AccountRefusal("denied", "signature") from error
    svc.store.run("INSERT INTO passkey_nonces VALUES (?,?,?,?)", account, credential, nonce,
                  issued)
    svc.store.run("DELETE FROM passkey_nonces WHERE issued < ?", now - 600)
    if (account, credential) in svc.corrupt_locks:
        svc.corrupt_locks.discard((account, credential))
        lock = bytes([lock[0] ^ 0x01]) + lock[1:]
    return wire.compact_json([svc.version, "passkey-locked", account, credential, lock.hex()])


# --- voucher endpoints ----------------------------------------------------------------

def handle_voucher(svc, path, headers, body):
    if path == "voucher":
        code = voucher_code(headers)
        if body != CHECK_BODY or code is None:
            raise HttpRefusal(400, "voucher check form")
        return svc.run(lambda: voucher_check(svc, code))
    try:
        request = wire.loads(body)
        if (not isinstance(request, dict) or sorted(request) != sorted(STATUS_KEYS)
                or not all(isinstance(request[k], str) for k in STATUS_KEYS)
                or exact_text(STATUS_KEYS, request) != bytes(body)
                or request["Version"] != VOUCHER_VERSION or request["Action"] != "status"):
            raise wire.Malformed("status request")
        package = wire.unb64(request["Bootstrap"])
        items = wire.unpack(package, 1, 12, 4194304)
        account = wire.read_statement(items[0], ACCOUNT, "identity", 6)[3]
        expiry = wire.undec(wire.read_statement(items[4], ACCOUNT, "enroll-request", 7)[6])
    except (UnicodeDecodeError, ValueError, TypeError, wire.Malformed) as error:
        raise HttpRefusal(400, "voucher status form") from error
    return svc.run(lambda: voucher_status(svc, wire.hexsha(package), account, expiry))


def voucher_check(svc, code):
    row = svc.store.one("SELECT state FROM vouchers WHERE code=?", code)
    bound = svc.store.one("SELECT 1 FROM bindings WHERE code=?", code)
    status = "available" if row and row[0] == "fresh" and not bound else "unavailable"
    reply = json_reply('{"Version":"%s","Status":"%s"}' % (VOUCHER_VERSION, status))
    reply.summary = status
    return reply


def voucher_status(svc, creation, account, expiry):
    binding = svc.store.one("SELECT account, accepted_at, redeemed FROM bindings "
                            "WHERE creation=?", creation)
    head = '{"Version":"%s","Status":{"kind":' % VOUCHER_VERSION
    if binding is not None:
        kind = "redeemed" if binding[2] else "claimed"
        text = ('%s"%s","binding":{"account":"%s","creation":"%s","acceptedAt":"%d"}}}'
                % (head, kind, binding[0], creation, binding[1]))
    elif expiry < svc.now():
        kind = "unclaimed-expired"
        text = ('%s"%s","account":"%s","creation":"%s","expiry":"%d"}}'
                % (head, kind, account, creation, expiry))
    else:
        kind = "unavailable"
        text = '%s"unavailable"}}' % head
    reply = json_reply(text)
    reply.summary = kind
    return reply
