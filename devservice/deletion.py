"""Account deletion (`riduve-deletion-v1` / `delete`)."""

import os

import wire
from replies import answer, require

O = wire.ORIGIN


def handle(svc, req):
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
            svc.store.unlink_after_commit(os.path.join(folder, name))


