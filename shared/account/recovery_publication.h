// Building a recovery: the one signed change that adds this installation's
// new device to the account's roster (replacing the device that signed out
// here when one is named), moves the account to a new key epoch, grants the
// new epoch key to every rostered device and to the recovery key, re-seals
// the root directory record under the new key and publishes a new catalog
// frame and authority frame chained onto the current ones.
//
// Everything is computed offline in one call; nothing touches the network,
// the keychain or a file. Every call draws fresh random values (change and
// operation identifiers, acceptance value, root object, HPKE encapsulations),
// so two calls never build the same attempt: a caller that stored one sends
// that one again and never builds a second for it.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/crypto/secret.h"
#include "shared/account/account_client.h"
#include "shared/account/native_authority.h"
#include "shared/account/recovery_attempt.h"
#include "shared/foundation/native_keys.h"

namespace riduve::NativeRecoveryPublication {

// Failure locations: validation ("NativeAccountClient", line), all from the
// current reference page.
inline constexpr unsigned kPageHeader = 964;     // magic or account identifier
inline constexpr unsigned kPageIdentifiers = 967;  // more than 10000 identifiers
inline constexpr unsigned kPageReserved = 969;   // reserved word not 0
inline constexpr unsigned kPageEntries = 971;    // 0 or more than 20000 entries
inline constexpr unsigned kPageRootTwice = 978;  // the current root entry twice
inline constexpr unsigned kPageRootMissing = 986;  // the current root entry missing

inline constexpr std::uint64_t kEnrolmentLifetime = 300;  // seconds

// The attempt of installation `installationID` that gives `access` (new
// device keys, epoch = current epoch + 1, the new epoch key, the root
// directory identifier, a journal key) on top of `view` (read with the
// recovery credential) and its `authority`, signed with the recovery `keys`.
// `currentSize` is the total size of the account's files; `replacing` the
// 32-byte identifier of the device to drop from the roster, if any; `now`
// the build time in seconds since 1970 (the enrolment expires 300 s later).
// The result has passed NativeRecoveryAttempt::validate().
//
// Throws, and returns nothing partial: validation for the reference page
// (the lines above); invalidInput for a catalog sequence that is not
// decimal or is 2^64 - 1, an authority sequence of 2^64 - 1, or an expiry
// beyond 64 bits; and passes on the failures of the random source, sealing,
// checkpoint verification, the byte reader, exact-length hex decoding, key
// loading, signing, HPKE and the attempt's validation.
NativeRecoveryAttempt makeRecoveryAttempt(const Uuid& installationID, const NativeDeviceAccess& access,
                                          const NativeAccountClient::View& view, const NativeAuthority& authority,
                                          const NativeKeys::RecoveryKeys& keys, std::uint64_t currentSize,
                                          const std::optional<crypto::Bytes>& replacing, std::uint64_t now);

// The reference page `page` with the 68-byte `currentRoot` entry replaced by
// `newRoot` and all entries sorted by object identifier; identifiers and
// counts unchanged. Fails with the page lines above or the byte reader's
// failures.
crypto::Bytes rewriteReferencePage(crypto::ByteView page, crypto::ByteView account, crypto::ByteView currentRoot,
                                   crypto::ByteView newRoot);

}  // namespace riduve::NativeRecoveryPublication
