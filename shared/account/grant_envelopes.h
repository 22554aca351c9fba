// Opening the account's key grants and its root directory record.
//
// The epoch key travels only inside grant envelopes: one per member of the
// issuing authority's roster and one for the recovery key, each sealed with
// HPKE to that credential's X25519 wrapping key. A caller opens its own
// envelope, and in the same pass checks that the set is exactly the one the
// signed authority commits to, so a key only comes out of a complete,
// untampered set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.h"
#include "shared/account/native_authority.h"

namespace riduve {

// The 32-byte epoch key from the grant set `envelopes` (in any order) that
// `authority` issued, opened with the caller's credential: its kind
// ("device" or "recovery"), identifier hex (device identifier, or the
// account identifier for "recovery") and raw X25519 private wrapping key.
// Every envelope is checked, also those after the caller's own. Throws
// NativeFailure: validation for a context that does not match the authority
// or names a recipient outside the set or twice, grant keys that do not
// match their context, a recipient left without an envelope, or a set whose
// digest is not the authority's; invalidInput when no envelope is the
// caller's. Statement reader and hex decoder failures pass through; an
// envelope that does not open (wrong key, altered bytes) throws
// crypto::CryptoError, as every sealed object that fails authentication.
crypto::SecretBytes openGrantEnvelope(const std::vector<crypto::Bytes>& envelopes, const NativeAuthority& authority,
                                      std::string_view credentialKind, std::string_view credentialHex,
                                      crypto::ByteView wrappingPrivate);

// The plaintext of the root directory record `envelope` (an OMBXMD01 object
// of kind 1), as named by element 11 of the verified catalog statement
// `catalog`, for record identifier `recordID` (the account identifier) and
// the 32-byte epoch key. The record's number must be the catalog's epoch
// (element 7). Throws NativeFailure::validation for a record outside 146 to
// 65,536 bytes or not matching its reference, magic, kind, record
// identifier or number, and for a length field that disagrees with its
// size; the hex decoder's failure passes through; a record that does not
// open (wrong epoch key, altered bytes) throws crypto::CryptoError.
crypto::SecretBytes openRootRecord(crypto::ByteView envelope, const std::vector<std::string>& catalog,
                                   crypto::ByteView recordID, crypto::ByteView epochKey);

}  // namespace riduve
