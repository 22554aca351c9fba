#!/usr/bin/python3
"""Writes attestations.json: registration answers encoded by python3-fido2
(CBOR this project did not write), each with the credential id the platform
reports and what reading it must give. Keys come from fixed seeds, so a run
writes the same bytes again.

  app/passkeys/testdata/make_attestations.py > app/passkeys/testdata/attestations.json

The accepted answers are also the fuzz seeds:
  app/passkeys/testdata/make_attestations.py --corpus app/passkeys/corpus/passkey_attestation_fuzz
"""

import hashlib
import json
import os
import struct
import sys

from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from fido2 import cbor, cose

RP_ID = "riduve.invalid"
RP_HASH = hashlib.sha256(RP_ID.encode()).digest()
UP, UV, AT, ED = 0x01, 0x04, 0x40, 0x80
ICLOUD = bytes.fromhex("fbfc3007154e4ecc8c0b6e020557d7bd")
YUBIKEY = bytes.fromhex("cb69481e8ff7403993ec0a2729a154a8")
ZERO = bytes(16)
CRED = bytes(range(1, 17))

ED_KEY = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([7]) * 32)
P256_KEY = ec.derive_private_key(0x1234567890ABCDEF, ec.SECP256R1())
ED_PUBLIC = cose.EdDSA.from_cryptography_key(ED_KEY.public_key())
P256_PUBLIC = cose.ES256.from_cryptography_key(P256_KEY.public_key())


def raw(key):
    return bytes(key[-2]) if -3 not in key else b"\x04" + bytes(key[-2]) + bytes(key[-3])


def auth_data(key, cred=CRED, aaguid=ZERO, flags=UP | UV | AT, rp_hash=RP_HASH, tail=b"",
              extensions=None):
    if extensions is not None:
        flags |= ED
    encoded_key = key if isinstance(key, bytes) else cbor.encode(dict(key))
    return (rp_hash + struct.pack(">BI", flags, 0) + aaguid + struct.pack(">H", len(cred)) + cred
            + encoded_key + (cbor.encode(extensions) if extensions is not None else b"") + tail)


def attestation(data, fmt="none", statement=None):
    return cbor.encode({"fmt": fmt, "attStmt": statement or {}, "authData": data})


def packed_ed25519(data):
    client_hash = hashlib.sha256(b"client data").digest()
    signature = ED_KEY.sign(data + client_hash)
    return attestation(data, "packed", {"alg": -8, "sig": signature})


def text(value):
    return cbor.encode(value)


def case(name, attestation_object, expect, cred=CRED, security_key=False):
    entry = {"name": name, "attestationObject": attestation_object.hex(), "credentialId": cred.hex(),
             "securityKey": security_key}
    entry.update(expect)
    return entry


def accepted(algorithm, key, aaguid=ZERO, provider="Passkey"):
    return {"algorithm": algorithm, "publicKey": raw(key).hex(), "aaguid": aaguid.hex(),
            "provider": provider}


def line(number):
    return {"failure": "validation", "line": number}


INVALID = {"failure": "invalidInput"}


def nested(levels):
    value = 0
    for _ in range(levels):
        value = [value]
    return value


def cases():
    es256 = auth_data(P256_PUBLIC, aaguid=ICLOUD)
    ed = auth_data(ED_PUBLIC, aaguid=YUBIKEY)
    long_id = bytes(range(256)) * 4
    x = bytes(P256_PUBLIC[-2])
    y = bytes(P256_PUBLIC[-3])
    off_curve_y = y[:-1] + bytes([y[-1] ^ 0x01])
    modulus = int.from_bytes(hashlib.sha512(b"modulus").digest() * 2, "big") | (1 << 1023) | 1
    rsa_key = cose.RS256.from_cryptography_key(rsa.RSAPublicNumbers(65537, modulus).public_key())
    minimal_map = b"\xa1" + text("authData")
    yield case("ES256 with no attestation", attestation(es256),
               accepted("es256", P256_PUBLIC, ICLOUD, "iCloud Keychain"))
    yield case("packed Ed25519 from a security key", packed_ed25519(ed),
               accepted("ed25519", ED_PUBLIC, YUBIKEY, "YubiKey"), security_key=True)
    yield case("unknown security key", attestation(auth_data(ED_PUBLIC)),
               accepted("ed25519", ED_PUBLIC, ZERO, "Security key"), security_key=True)
    yield case("extension data after the key", attestation(auth_data(P256_PUBLIC, extensions={"hmac-secret": True})),
               accepted("es256", P256_PUBLIC))
    yield case("authData first, statement empty",
               b"\xa3" + text("authData") + cbor.encode(es256) + text("fmt") + text("none")
               + text("attStmt") + b"\xa0", accepted("es256", P256_PUBLIC, ICLOUD, "iCloud Keychain"))
    yield case("statement nested seven levels", attestation(es256, "packed", {"x": nested(6)}),
               accepted("es256", P256_PUBLIC, ICLOUD, "iCloud Keychain"))
    yield case("a COSE key entry twice keeps the last",
               attestation(auth_data(b"\xa6" + text(1) + text(2) + text(3) + text(-7) + text(-1) + text(1)
                                     + text(-2) + cbor.encode(bytes(32)) + text(-2) + cbor.encode(x)
                                     + text(-3) + cbor.encode(y))),
               accepted("es256", P256_PUBLIC))
    # The credential id the platform reports must fit WebAuthn's limit of
    # 1,023 bytes and must not be empty.
    yield case("credential id of 1,024 bytes", attestation(auth_data(P256_PUBLIC, cred=long_id)), INVALID,
               cred=long_id)
    yield case("empty credential id", attestation(auth_data(P256_PUBLIC, cred=b"")), INVALID, cred=b"")
    yield case("authData twice",
               b"\xa3" + text("fmt") + text("none") + text("authData") + cbor.encode(es256)
               + text("authData") + cbor.encode(es256), line(159))
    yield case("relying party of another site",
               attestation(auth_data(P256_PUBLIC, rp_hash=hashlib.sha256(b"example.com").digest())), line(166))
    yield case("no attested credential data flag", attestation(auth_data(P256_PUBLIC, flags=UP | UV)), line(166))
    yield case("no user present flag", attestation(auth_data(P256_PUBLIC, flags=UV | AT)), line(166))
    yield case("reported id differs", attestation(es256), line(168), cred=bytes(16))
    yield case("id length past the data", attestation(es256[:53] + b"\x01\x00" + CRED), line(168))
    yield case("55 bytes and an empty id: no COSE key", attestation(es256[:53] + b"\x00\x00"), line(307), cred=b"")
    yield case("indefinite-length map", b"\xbf" + attestation(es256)[1:], line(311))
    yield case("indefinite-length statement", b"\xa3" + text("fmt") + text("none") + text("attStmt") + b"\xbf\xff"
               + text("authData") + cbor.encode(es256), line(311))
    yield case("argument bytes missing", b"\xb9\x00", line(313))
    yield case("authData shorter than its length", minimal_map + b"\x59\x01\x00" + es256[:100], line(319))
    yield case("key text shorter than its length", b"\xa1\x68auth", line(319))
    yield case("attestation object is an array", cbor.encode(["authData", es256]), line(325))
    yield case("map of 65 entries", b"\xb8\x41" + b"".join(text("k%d" % i) + text(i) for i in range(65)),
               line(325))
    yield case("COSE key is an array", attestation(auth_data(cbor.encode([1, 2]))), line(325))
    yield case("authData is text", minimal_map + text("x" * 60), line(330))
    yield case("x is an integer",
               attestation(auth_data({1: 1, 3: -8, -1: 6, -2: 5})), line(330))
    yield case("key of the attestation object is an integer", cbor.encode({1: es256}), line(335))
    yield case("COSE key with a text key", attestation(auth_data(b"\xa1" + text("kty") + text(2))), line(341))
    yield case("COSE algorithm as a byte string", attestation(auth_data({1: 2, 3: b"\x07"})), line(341))
    yield case("COSE key of 2^32", attestation(auth_data(b"\xa1\x1b" + struct.pack(">Q", 1 << 32) + text(0))),
               line(341))
    yield case("statement nested eight levels", attestation(es256, "packed", {"x": nested(7)}), line(345))
    yield case("array of 65 in the statement", attestation(es256, "packed", {"x": list(range(65))}), line(351))
    yield case("one byte after the object", attestation(es256) + b"\x00", line(356))
    yield case("one byte after the key without extensions", attestation(auth_data(P256_PUBLIC, tail=b"\x00")),
               line(356))
    yield case("no authData", cbor.encode({"fmt": "none", "attStmt": {}}), INVALID)
    yield case("authData of 54 bytes", attestation(es256[:54]), INVALID)
    yield case("key text not UTF-8", b"\xa1\x62\xc3\x28" + text(0), INVALID)
    yield case("tag in the statement", b"\xa3" + text("fmt") + text("none") + text("attStmt") + b"\xc0" + text("t")
               + text("authData") + cbor.encode(es256), INVALID)
    # A whole RSA key stops at its modulus: label -1 is the curve's label
    # for EC keys and must then hold an integer.
    yield case("RSA key with its modulus", attestation(auth_data(rsa_key)), line(341))
    yield case("RSA key type alone", attestation(auth_data({1: 3, 3: -257})), INVALID)
    yield case("P-256 key with EdDSA", attestation(auth_data({1: 2, 3: -8, -1: 1, -2: x, -3: y})), INVALID)
    yield case("P-256 x of 31 bytes", attestation(auth_data({1: 2, 3: -7, -1: 1, -2: x[1:], -3: y})), INVALID)
    yield case("P-256 point off the curve", attestation(auth_data({1: 2, 3: -7, -1: 1, -2: x, -3: off_curve_y})),
               INVALID)
    yield case("Ed25519 without x", attestation(auth_data({1: 1, 3: -8, -1: 6})), INVALID)
    yield case("Ed25519 on curve X25519", attestation(auth_data({1: 1, 3: -8, -1: 4, -2: bytes(32)})), INVALID)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--corpus":
        os.makedirs(sys.argv[2], exist_ok=True)
        for entry in cases():
            if "algorithm" in entry:
                name = entry["name"].replace(" ", "-").replace(",", "")
                with open(os.path.join(sys.argv[2], name), "wb") as seed:
                    seed.write(bytes.fromhex(entry["attestationObject"]))
        return
    json.dump(list(cases()), sys.stdout, indent=1)
    sys.stdout.write("\n")


main()
