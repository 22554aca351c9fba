"""Passkey records (`riduve-passkey-v1`): list, add, remove, rename."""

from cryptography.hazmat.primitives.asymmetric import ec

import wire
from replies import HttpRefusal, Undone, answer, require

O = wire.ORIGIN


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


def handle(svc, req):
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
    elif action in ("remove", "rename") and not known:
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
    listed = passkey_list(svc, account)
    if len(listed) > 16384:
        # An add or a rename the list answer could no longer carry.
        raise Undone(passkey_refused(account, "limit"))
    return answer(listed)


