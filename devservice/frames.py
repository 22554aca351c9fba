"""Appending chains built by a test harness (`dev/append-frames`).

The service holds no account key, so roster changes other than recovery
("enroll", "revoke", "rotate") and revisions by keys the harness holds arrive
here as signed frames. They are appended only when the whole authority chain
still replays and the whole catalog chain still verifies, with the same rules
as an installation applies, so the service never serves a chain a client
would refuse.

Request: {"account", "authority": [hex frames], "grants": {"<seq>": [hex
envelopes]}, "catalog": [hex frames], "objects": [{"id", "bytes", "part"}],
"page": hex, "plans": [hex payload statements]}; every key but "account" is
optional.
"""


import wire
from records import device_id, parse_roster
from replies import verify_ed25519

ACCOUNT = "riduve-account-v1"
U64_MAX = wire.U64_MAX


class Refused(ValueError):
    """A chain a client would not accept."""


def check(condition, reason):
    if not condition:
        raise Refused(reason)


def parse_authority(frame, account):
    check(65 <= len(frame) <= 65536, "authority frame length")
    elements = wire.read_statement(frame[:-64], ACCOUNT, "authority", 16, 65536)
    for index in (3, 5, 8, 10, 12, 15):
        wire.unhex(elements[index], 32)
    wire.unhex(elements[13], 16)
    wire.undec(elements[4])
    wire.undec(elements[6])
    check(elements[7] in ("active", "rotating") and elements[14] in ("device", "recovery"),
          "state or signer kind")
    check(elements[3] == account, "account")
    rows = parse_roster(elements[9])
    check(len(bytes.fromhex(elements[9])) <= 16384 and len(rows) <= 16, "roster size")
    previous = ""
    for row in rows:
        check(row[0] > previous, "roster order")
        check(wire.is_hex(row[1], 32) and wire.is_hex(row[2], 32)
              and row[0] == device_id(account, row[1], row[2]), "roster row")
        previous = row[0]
    return elements, rows


def replay(frames, account, recovery_key):
    """Replays an authority chain; returns [(elements, rows, digest)]."""
    check(1 <= len(frames) <= 4096 and sum(map(len, frames)) <= 64 << 20, "chain size")
    result = []
    for frame in frames:
        elements, rows = parse_authority(frame, account)
        ids = [r[0] for r in rows]
        seq, epoch = int(elements[4]), int(elements[6])
        operation, subject = elements[11], elements[12]
        if not result:
            check(seq == 0 and epoch == 0 and elements[5] == wire.ZEROS
                  and elements[7] == "active" and operation == "create" and len(rows) == 1
                  and ids[0] == subject and elements[14:16] == ["recovery", account],
                  "genesis")
            key = recovery_key
        else:
            p_elements, p_rows, p_digest = result[-1]
            p_ids = [r[0] for r in p_rows]
            p_seq, p_epoch = int(p_elements[4]), int(p_elements[6])
            check(p_seq < U64_MAX and seq == p_seq + 1 and elements[5] == p_digest, "link")
            if elements[14] == "device":
                signer = next((r for r in p_rows if r[0] == elements[15]), None)
                check(signer is not None, "device signer not in the previous roster")
                key = bytes.fromhex(signer[1])
            else:
                check(elements[15] == account and operation in ("recover", "recover-replace"),
                      "recovery signer")
                key = recovery_key
            rest = [r for r in rows if r[0] != subject]
            state = elements[7]
            if operation == "enroll":
                check(elements[14] == "device" and p_elements[7] == "active"
                      and state == "active" and epoch == p_epoch
                      and len(rows) == len(p_rows) + 1 and rest == p_rows
                      and subject not in p_ids and elements[8] == p_elements[8], "enroll")
            elif operation in ("recover", "recover-replace"):
                check(elements[14] == "recovery" and state == "active"
                      and p_epoch < U64_MAX and epoch == p_epoch + 1
                      and subject not in p_ids and subject in ids, "recover")
                if operation == "recover":
                    check(len(rows) == len(p_rows) + 1 and rest == p_rows, "recover roster")
                else:
                    check(len(p_rows) == 16 and len(rows) == 16
                          and all(r in p_rows for r in rest), "recover-replace roster")
            elif operation == "revoke":
                check(elements[14] == "device" and p_elements[7] == "active"
                      and state == "rotating" and epoch == p_epoch
                      and len(p_rows) == len(rows) + 1
                      and rows == [r for r in p_rows if r[0] != subject]
                      and elements[8] == p_elements[8] and elements[10] == p_elements[10],
                      "revoke")
            elif operation == "rotate":
                check(elements[14] == "device" and p_elements[7] == "rotating"
                      and state == "active" and p_epoch < U64_MAX and epoch == p_epoch + 1
                      and rows == p_rows and subject == wire.ZEROS, "rotate")
            else:
                raise Refused("operation")
        check(verify_ed25519(key, frame[-64:], frame[:-64]), "authority signature")
        result.append((elements, rows, wire.hexsha(frame[:-64])))
    return result


def verify_catalog(frames, authorities, account, recovery_key):
    """Verifies a catalog chain against replayed authorities."""
    check(1 <= len(frames) <= 8192 and sum(map(len, frames)) <= 32 << 20, "catalog size")
    by_digest = {a[2]: a for a in authorities}
    previous = wire.ZEROS
    elements = None
    for index, frame in enumerate(frames):
        check(65 <= len(frame) <= 4096, "catalog frame length")
        elements = wire.read_statement(frame[:-64], "riduve-metadata-v1", "catalog", 13, 4096)
        check(elements[3:6] == [account, str(index), previous], "catalog link")
        wire.unhex(elements[10], 16)
        wire.unhex(elements[11], 68)
        wire.unhex(elements[12], 32)
        epoch = wire.undec(elements[7])
        whole = wire.hexsha(frame)
        if index == 0:
            first = authorities[0][0]
            check(elements[6] == wire.ZEROS and epoch == 0
                  and elements[8:10] == ["recovery", account] and whole == first[8]
                  and elements[10] == first[13], "first catalog")
            key = recovery_key
        else:
            named = by_digest.get(elements[6])
            check(named is not None, "catalog names no authority")
            anchor = next((a for a in authorities
                           if a[0][5] == elements[6] and a[0][8] == whole), None)
            if elements[8] == "device":
                signer = next((r for r in named[1] if r[0] == elements[9]), None)
                check(signer is not None, "catalog signer not in the roster")
                key = bytes.fromhex(signer[1])
                if named[0][7] == "rotating":
                    check(anchor is not None and anchor[0][11] == "rotate"
                          and int(anchor[0][6]) == epoch and elements[10] == anchor[0][13]
                          and elements[9] == anchor[0][15], "rotation revision")
                else:
                    check(int(named[0][6]) == epoch, "revision epoch")
            else:
                check(anchor is not None and elements[8:10] == ["recovery", account]
                      and anchor[0][11] in ("recover", "recover-replace")
                      and int(anchor[0][6]) == epoch and elements[10] == anchor[0][13],
                      "recovery revision")
                key = recovery_key
        check(verify_ed25519(key, frame[-64:], frame[:-64]), "catalog signature")
        previous = whole
    digests = {wire.hexsha(f) for f in frames}
    check(all(a[0][8] in digests for a in authorities), "authority anchor not in the catalog")
    check(elements[7] == authorities[-1][0][6], "epoch of the head")
    return elements


def committed_object(store, account, object_id):
    row = store.one("SELECT digest, length FROM objects WHERE account=? AND object_id=? "
                    "AND committed=1", account, object_id)
    return None if row is None else tuple(row)


def append(svc, request):
    account = request["account"]
    check(svc.live_account(account), "unknown account")
    store = svc.store
    recovery_key = svc.recovery_key(account)
    old_authorities = [s + g for _, s, g, _ in svc.authorities(account)]
    new_authorities = [wire.unhex(f) for f in request.get("authority", [])]
    old_catalog = [r[0] for r in store.all("SELECT frame FROM catalog WHERE account=? "
                                           "ORDER BY number", account)]
    new_catalog = [wire.unhex(f) for f in request.get("catalog", [])]
    authorities = replay(old_authorities + new_authorities, account, recovery_key)
    head = verify_catalog(old_catalog + new_catalog, authorities, account, recovery_key)

    # Everything is checked before a file or a row is written.
    objects = {}
    for entry in request.get("objects", []):
        data = wire.unhex(entry["bytes"])
        object_id = wire.unhex(entry["id"], 32).hex()
        committed = committed_object(store, account, object_id)
        check(committed is None or committed == (wire.hexsha(data), len(data)),
              "object committed with other bytes")
        objects[object_id] = (data, 1 if entry.get("part") else 0, committed is not None)

    def stored(object_id):
        """(digest hex, length) the object has once appended, or None."""
        if object_id in objects:
            return wire.hexsha(objects[object_id][0]), len(objects[object_id][0])
        return committed_object(store, account, object_id)
    page = wire.unhex(request["page"]) if "page" in request else store.one(
        "SELECT projection FROM accounts WHERE account=?", account)[0]
    check(wire.hexsha(page) == head[12], "page is not the head's")
    payloads, entries = wire.read_page(page, bytes.fromhex(account))
    check(all(stored(i.hex()) == (d.hex(), n) for i, d, n in entries),
          "page names an object that exists nowhere")
    root = bytes.fromhex(head[11])
    root_id = root[:32].hex()
    check(stored(root_id) == (root[32:64].hex(), int.from_bytes(root[64:], "big")),
          "root object")
    plans = []
    for plan_hex in request.get("plans", []):
        plan = wire.unhex(plan_hex)
        elements = wire.read_statement(plan, "riduve-transfer-v1", "payload", 7, 65536)
        parts = wire.loads(wire.unhex(elements[6]))
        size = wire.plaintext_size(sum(wire.undec(p[2]) for p in parts)
                                   - wire.undec(elements[4]))
        plans.append((elements[3], plan, size))
    known = {r[0] for r in store.all("SELECT payload_id FROM plans WHERE account=?", account)}
    known.update(p[0] for p in plans)
    check(all(p.hex() in known for p in payloads), "page names an unknown plan")
    first_seq = len(old_authorities)
    grants = {int(seq): envelopes for seq, envelopes in request.get("grants", {}).items()}
    check(all(first_seq <= seq < first_seq + len(new_authorities) for seq in grants),
          "grant set sequence")

    for object_id, (data, part, committed) in objects.items():
        if not committed:
            store.write_object(account, object_id, data)
        store.run("INSERT OR REPLACE INTO objects VALUES (?,?,?,?,1,?)", account, object_id,
                  wire.hexsha(data), len(data), part)
    for payload_id, plan, size in plans:
        store.run("INSERT OR REPLACE INTO plans VALUES (?,?,?,?,0)", account, payload_id,
                  plan, size)
    store.run("UPDATE plans SET live=0 WHERE account=?", account)
    for payload in payloads:
        store.run("UPDATE plans SET live=1 WHERE account=? AND payload_id=?", account,
                  payload.hex())
    for offset, frame in enumerate(new_authorities):
        store.run("INSERT INTO authority VALUES (?,?,?,?,?)", account, first_seq + offset,
                  frame[:-64], frame[-64:], wire.hexsha(frame[:-64]))
    for seq, envelopes in grants.items():
        for index, envelope in enumerate(envelopes):
            store.run("INSERT INTO grant_sets VALUES (?,?,?,?)", account, seq, index,
                      wire.unhex(envelope))
    for offset, frame in enumerate(new_catalog):
        store.run("INSERT INTO catalog VALUES (?,?,?,?)", account, len(old_catalog) + offset,
                  frame, wire.hexsha(frame))
    store.run("UPDATE accounts SET projection=?, root_id=? WHERE account=?", page, root_id,
              account)
    return {"authorities": len(authorities), "catalog": len(old_catalog) + len(new_catalog)}
