"""The storage endpoint: signed envelopes on "v3/control" and "v3/transfer".

The handlers live in one module per exchange family (entitlement, passkeys,
deletion, reservations, publication, transfer); this module frames, checks
and dispatches. Every request is an OMBXHT01 envelope (statement, signature, body item),
checked in a fixed order: framing, the replay cache, the statement, the
family and purpose, the account, the session, the body digest, the expiry and
the signature. Answers are statements in an answer envelope, except transfer
reads, which answer the raw object bytes.
"""

import hashlib
import threading

import deletion
import entitlement
import passkeys
import publication
import reservations
import transfer
import wire
from replies import (CIPHERTEXT, HttpRefusal, Reply, StorageWord, Undone, require,
                     verify_ed25519, word_reply)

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
            if svc.live_account(loose[0]):
                reservations.close_expired(svc, loose[0])
        authenticated = []
        try:
            with svc.store.savepoint():
                reply = checked(svc, path, statement, signature, body, contents,
                                contents_digest, authenticated)
        except Undone as undone:
            reply = undone.reply
        except StorageWord as word:
            if word.keep is not None:
                word.keep()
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
        elements = wire.loads(statement)
    except wire.Malformed:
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
    require(len(contents) <= wire.PART_SIZE, 413, "contents")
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
        raise HttpRefusal(400, "expiry") from error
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


HANDLERS = {
    ("riduve-entitlement-v1", a): entitlement.handle
    for a in ("status", "preview", "redeem", "resize-preview", "resize", "timeline")}
HANDLERS.update({("riduve-passkey-v1", a): passkeys.handle
                 for a in ("list", "add", "remove", "rename")})
HANDLERS.update({
    ("riduve-deletion-v1", "delete"): deletion.handle,
    ("riduve-state-v1", "state"): entitlement.handle_usage,
    ("riduve-state-v1", "result"): reservations.handle_result,
    ("riduve-reservation-v1", "prepare"): reservations.handle_prepare,
    ("riduve-reservation-v1", "cancel"): reservations.handle_cancel,
    ("riduve-publication-v1", "publish"): publication.handle,
    ("riduve-transfer-v1", "put"): transfer.handle_put,
    ("riduve-transfer-v1", "read"): transfer.handle_read,
})
