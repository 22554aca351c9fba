"""Entitlement documents (`riduve-entitlement-v1`) and the usage answer
(`riduve-state-v1` / `state`): the storage grant, voucher offers and
redemption, resizing and the timeline stage."""

import wire
from replies import HttpRefusal, answer, require, state_statement

O = wire.ORIGIN
DAY = 86400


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


def handle(svc, req):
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
    if p and size and size != p and low <= size <= high and now < new_end:
        # The client computed the end from its own clock when the size was
        # chosen; a dialog may have stayed open for a while since.
        bound = max([now + (remaining * p) // size + 60]
                    + [n + (max(0, e - n) * p) // size for n in (now - 600, now)])
        if new_end <= bound:
            svc.store.run("UPDATE accounts SET allowance=?, grant_end=? WHERE account=?",
                          size, new_end, account)
            return entitlement("resized", account, wire.dec(size), wire.dec(new_end))
    return resize_offer(svc, account, size)



def handle_usage(svc, req):
    require(req.body == wire.compact_json([req.account]), reason="usage body")
    account = req.account
    grace = svc.store.one("SELECT grace_end FROM accounts WHERE account=?", account)[0]
    numbers = (svc.head_total(account), svc.reserved_bytes(account),
               svc.effective_allowance(account), 0, grace)
    return answer(state_statement("usage", account, *map(wire.dec, numbers)))


