"""Byte formats shared by every exchange of the development service.

Everything a peer sends is read here through strict readers that refuse any
form the client's own writer would not produce: canonical statements, lower-case
hex, canonical decimals, canonical base64 and the length-prefixed packages and
envelopes. Readers raise Malformed; callers map that to their refusal.
"""

import base64
import hashlib
import json
import struct

ORIGIN = "https://riduve.invalid"
ZEROS = "0" * 64
U64_MAX = (1 << 64) - 1

PACKAGE_MAGIC = b"OMBXPK01"
ENVELOPE_MAGIC = b"OMBXHT01"
METADATA_MAGIC = b"OMBXMD01"
PAGE_MAGIC = b"OMBXRP01"
ANSWER_KIND = 0x80

# Longest canonical decimal of an unsigned 64-bit value.
DECIMAL_DIGITS = 20
# Deepest nesting any text the service parses may have.
JSON_DEPTH = 8


class Malformed(Exception):
    """Input that is not in the one accepted form."""


def sha(data):
    return hashlib.sha256(data).digest()


def hexsha(data):
    return hashlib.sha256(data).hexdigest()


# --- statements ------------------------------------------------------------

def write_statement(elements):
    """Canonical bytes of a list of strings: compact JSON, "/" unescaped."""
    return json.dumps(list(elements), separators=(",", ":")).encode("ascii")


def read_statement(data, label=None, purpose=None, count=None, max_len=None):
    """Parses canonical statement bytes into a list of strings.

    Checks the printable-ASCII range, that the bytes re-serialise to
    themselves, element 1 is the production origin, and the optional label,
    purpose, element count and byte cap.
    """
    elements = read_json_array(data, max_len)
    if len(elements) < 3 or elements[1] != ORIGIN:
        raise Malformed("statement head")
    if label is not None and elements[0] != label:
        raise Malformed("label")
    if purpose is not None and elements[2] != purpose:
        raise Malformed("purpose")
    if count is not None and len(elements) != count:
        raise Malformed("element count")
    return elements


def read_json_array(data, max_len=None):
    """A compact JSON array of strings in canonical form (no origin check)."""
    if not isinstance(data, (bytes, bytearray)):
        raise Malformed("not bytes")
    if max_len is not None and len(data) > max_len:
        raise Malformed("too long")
    if any(b < 0x20 or b > 0x7E for b in data):
        raise Malformed("byte outside printable ASCII")
    value = loads(data, 2)
    if not isinstance(value, list) or not all(isinstance(e, str) for e in value):
        raise Malformed("not an array of strings")
    # An escape such as \u00e9 or \n re-serialises to itself, so the
    # characters it stands for are checked too.
    if not all(printable(e) for e in value):
        raise Malformed("character outside printable ASCII")
    if write_statement(value) != bytes(data):
        raise Malformed("not canonical")
    return value


def printable(text):
    """Every character in 0x20..0x7E."""
    return text.isascii() and text.isprintable()


def loads(data, max_depth=JSON_DEPTH):
    """json.loads of untrusted bytes: nesting bounded before the parser
    recurses, every parser failure (digit limits included) Malformed."""
    if isinstance(data, (bytes, bytearray, memoryview)):
        try:
            data = bytes(data).decode("utf-8")
        except UnicodeDecodeError as error:
            raise Malformed("not UTF-8") from error
    if data.count("[") + data.count("{") > max_depth:
        _check_depth(data, max_depth)
    try:
        return json.loads(data)
    except (ValueError, RecursionError) as error:
        raise Malformed("json") from error


def _check_depth(data, max_depth):
    depth = 0
    in_string = escaped = False
    for c in data:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "[{":
            depth += 1
            if depth > max_depth:
                raise Malformed("nested too deeply")
        elif c in "]}":
            depth -= 1


def compact_json(value):
    return json.dumps(value, separators=(",", ":")).encode("ascii")


# --- numbers, hex, base64 --------------------------------------------------

_HEX = frozenset("0123456789abcdef")


def is_hex(text, nbytes=None):
    if not isinstance(text, str) or len(text) % 2 or not set(text) <= _HEX:
        return False
    return nbytes is None or len(text) == 2 * nbytes


def unhex(text, nbytes=None):
    if not is_hex(text, nbytes):
        raise Malformed("hex")
    return bytes.fromhex(text)


def dec(value):
    return str(int(value))


def undec(text, limit=U64_MAX):
    """Canonical unsigned decimal: digits only, no leading zero but "0"."""
    if (not isinstance(text, str) or not text or len(text) > DECIMAL_DIGITS
            or not text.isascii() or not text.isdigit()):
        raise Malformed("decimal")
    if len(text) > 1 and text[0] == "0":
        raise Malformed("decimal leading zero")
    value = int(text)
    if value > limit:
        raise Malformed("decimal range")
    return value


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    """Canonical standard base64 with padding; "" is the empty string."""
    if not isinstance(text, str) or not text.isascii():
        raise Malformed("base64")
    try:
        data = base64.b64decode(text, validate=True)
    except ValueError as error:
        raise Malformed("base64") from error
    if b64(data) != text:
        raise Malformed("base64 not canonical")
    return data


# --- length-prefixed containers ---------------------------------------------

class Reader:
    """Bounds-checked cursor over bytes; every read advances or raises."""

    def __init__(self, data, start=0):
        self.data = memoryview(data)
        self.pos = start

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise Malformed("truncated")
        piece = self.data[self.pos:self.pos + n]
        self.pos += n
        return bytes(piece)

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def remaining(self):
        return len(self.data) - self.pos

    def done(self):
        if self.pos != len(self.data):
            raise Malformed("trailing bytes")


def read_items(reader, magic, kind, count):
    if reader.take(len(magic)) != magic:
        raise Malformed("magic")
    if reader.u8() != kind:
        raise Malformed("kind")
    if reader.u16() != count:
        raise Malformed("item count")
    return [reader.take(reader.u32()) for _ in range(count)]


def unpack(data, kind, count, cap):
    """An OMBXPK01 package of exactly this kind and item count."""
    if len(data) > cap:
        raise Malformed("package too large")
    reader = Reader(data)
    items = read_items(reader, PACKAGE_MAGIC, kind, count)
    reader.done()
    return items


def pack(magic, kind, items):
    out = [magic, bytes([kind]), struct.pack(">H", len(items))]
    for item in items:
        out.append(struct.pack(">I", len(item)))
        out.append(item)
    return b"".join(out)


def read_request_envelope(data, kind):
    """Splits a request envelope into its three items and the bytes after it.

    Only a put carries bytes after the envelope; callers refuse them elsewhere.
    Returns (statement, signature, body, envelope_length).
    """
    reader = Reader(data)
    statement, signature, body = read_items(reader, ENVELOPE_MAGIC, kind, 3)
    if len(signature) != 64:
        raise Malformed("signature length")
    return statement, signature, body, reader.pos


def answer_envelope(statement):
    return pack(ENVELOPE_MAGIC, ANSWER_KIND, [statement])


def u32(value):
    return struct.pack(">I", value)


def u16(value):
    return struct.pack(">H", value)


def read_length_list(data, count_width, max_count, max_item):
    """A count (u16 or u32) then that many u32-length-prefixed items."""
    reader = Reader(data)
    count = reader.u16() if count_width == 2 else reader.u32()
    if count > max_count:
        raise Malformed("list too long")
    items = []
    for _ in range(count):
        length = reader.u32()
        if length > max_item:
            raise Malformed("list item too long")
        items.append(reader.take(length))
    reader.done()
    return items


# --- object reference pages and metadata envelopes --------------------------

def reference_entry(object_id, obj):
    return object_id + sha(obj) + u32(len(obj))


# What a collection holds at most: plans, and metadata objects with the root.
PAGE_PLANS = 10000
PAGE_OBJECTS = 20000


def read_page(data, account):
    """An OMBXRP01 page: (payload ids, [(object id, digest, length)]).

    Both lists must be strictly ascending and the bytes exactly as the writer
    lays them out.
    """
    reader = Reader(data)
    if reader.take(8) != PAGE_MAGIC or reader.take(32) != account:
        raise Malformed("page head")
    payloads = [reader.take(32) for _ in range(_bounded(reader.u32(), reader, 32,
                                                           PAGE_PLANS))]
    if reader.u32() != 0:
        raise Malformed("page reserved field")
    entries = []
    for _ in range(_bounded(reader.u32(), reader, 68, PAGE_OBJECTS)):
        entries.append((reader.take(32), reader.take(32), reader.u32()))
    reader.done()
    if any(a >= b for a, b in zip(payloads, payloads[1:])):
        raise Malformed("payload ids not ascending")
    ids = [e[0] for e in entries]
    if any(a >= b for a, b in zip(ids, ids[1:])):
        raise Malformed("entries not ascending")
    return payloads, entries


def _bounded(count, reader, width, cap):
    if count > cap:
        raise Malformed("page count above what a collection holds")
    if count * width > reader.remaining():
        raise Malformed("count beyond data")
    return count


def write_page(account, payloads, entries):
    out = [PAGE_MAGIC, account, u32(len(payloads))]
    out.extend(payloads)
    out.append(u32(0))
    out.append(u32(len(entries)))
    for object_id, digest, length in entries:
        out.extend((object_id, digest, u32(length)))
    return b"".join(out)


def read_metadata_header(envelope):
    """(kind, record id, number, object id) of an OMBXMD01 envelope."""
    if not 146 <= len(envelope) <= 65536:
        raise Malformed("metadata envelope length")
    reader = Reader(envelope)
    if reader.take(8) != METADATA_MAGIC:
        raise Malformed("metadata magic")
    kind = reader.u8()
    record = reader.take(32)
    number = reader.u64()
    object_id = reader.take(32)
    reader.take(32 + 12)
    length = reader.u32()
    if length + 145 != len(envelope):
        raise Malformed("metadata length field")
    return kind, record, number, object_id


# --- payload layout ----------------------------------------------------------

CHUNK = 65536
TAG = 16
PART_SIZE = 8388608
MAX_PARTS = 120
FILE_ALLOWANCE = 1000000000
MIN_PREFIX = 184
MAX_PREFIX = 4096


def part_lengths(cipher_size):
    """The lengths of a payload's parts: full parts, the last holds the rest."""
    return [min(PART_SIZE, cipher_size - start) for start in range(0, cipher_size, PART_SIZE)]


def stream_length(size):
    chunks = max(1, -(-size // CHUNK))
    return size + TAG * chunks


def plaintext_size(stream):
    """Inverse of stream_length; refuses a length no size runs forward to."""
    if stream < TAG:
        raise Malformed("stream too short")
    size = stream - TAG * -(-stream // (CHUNK + TAG))
    if size < 0 or stream_length(size) != stream:
        raise Malformed("stream length")
    return size
