// The account bootstrap: everything a new account needs in order to exist,
// computed offline from its key material. The result is the creation frame
// (an OMBXPK01 package of kind 1 with 12 items) that the setup draft keeps
// and account creation sends, and the genesis checkpoint the installation
// stands on until it has read the account's histories.
//
// Creation frame items, in order:
//   0 identity statement               1 its signature (recovery key)
//   2 authority statement              3 its signature (recovery key)
//   4 enroll-request statement         5 its signature (device key)
//   6 enroll-accept statement          7 its signature (device key)
//   8 grant list: u16 count (2), then per grant a u32 length and a
//     grant-envelope statement (the device's first, then the recovery key's)
//   9 catalog frame (statement and recovery-key signature)
//  10 root directory record (OMBXMD01, kind 1, number 0)
//  11 first object reference page (OMBXRP01)
#pragma once

#include <cstdint>

#include "platform/crypto/secret.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/native_keys.h"

namespace riduve::NativeCrypto {

// Builds a new account's creation frame and genesis checkpoint. Writes
// nothing; every run draws a fresh change identifier, acceptance value,
// root object and HPKE ephemeral keys. The enrolment it carries expires 300
// seconds after `issuedAt` (Unix seconds). Throws NativeFailure::invalidInput
// when that expiry does not fit 64 bits; random-source, sealing, signing
// and HPKE failures pass through.
NativeBootstrap bootstrap(const NativeKeys::Material& material, std::uint64_t issuedAt);

// The first object reference page of an account, 120 bytes: "OMBXRP01", the
// 32-byte account identifier, u32 0 (no 32-byte values), u32 0, u32 1 (one
// reference entry), and the 68-byte reference entry of the root record.
crypto::Bytes firstReferencePage(crypto::ByteView account, crypto::ByteView rootReference);

}  // namespace riduve::NativeCrypto
