"""Account records that more than one exchange reads: device identifiers,
rosters and grant envelopes. A leaf module over the byte formats."""


import wire

ACCOUNT = "riduve-account-v1"
VOUCHER_ALPHABET = frozenset("0123456789ABCDEFGHJKMNPQRSTVWXYZ")


def account_statement(purpose, *fields):
    return wire.write_statement([ACCOUNT, wire.ORIGIN, purpose, *fields])


def device_id(account, signing_hex, wrapping_hex):
    return wire.hexsha(account_statement("device", account, signing_hex, wrapping_hex))


def parse_roster(hex_text):
    """[(id, signing hex, wrapping hex)] from a canonical roster JSON in hex."""
    data = wire.unhex(hex_text)
    rows = wire.loads(data)
    if (not isinstance(rows, list) or wire.compact_json(rows) != data or not all(
            isinstance(r, list) and len(r) == 3 and all(isinstance(x, str) for x in r)
            for r in rows)):
        raise wire.Malformed("roster form")
    return [tuple(r) for r in rows]


def grant_table_digest(rows):
    """Digest of the grant table: [kind, id, H(envelope)] rows sorted by kind:id."""
    ordered = sorted(rows, key=lambda r: r[0] + ":" + r[1])
    return wire.hexsha(wire.compact_json([list(r) for r in ordered]))


def parse_grant_envelope(envelope, account, seq, epoch, chg, acceptance_digest):
    """(kind, id) of a grant envelope whose context matches the authority."""
    elements = wire.read_statement(envelope, ACCOUNT, "grant-envelope", 7, 65536)
    context = wire.read_statement(wire.unhex(elements[3]), ACCOUNT, "grant-context", 9, 4096)
    if context[3:6] != [account, seq, epoch] or context[8] != chg:
        raise wire.Malformed("grant context")
    wire.unhex(elements[4], 32)
    if not elements[5] or not wire.is_hex(elements[5]) or elements[6] != acceptance_digest:
        raise wire.Malformed("grant envelope fields")
    return context[6], context[7]
