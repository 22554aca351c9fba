// The recovery lock: the account's 16 bytes of recovery entropy sealed under
// a key only a passkey's PRF output rebuilds, so that signing in with that
// passkey gives the entropy back. The service keeps one lock per passkey.
//
// A lock is 44 bytes, AES-256-GCM in its combined form: a 12-byte random
// nonce, the 16-byte ciphertext, the 16-byte tag. The key is HKDF-SHA256 of
// the PRF output with salt SHA-256(kLockLabel) and info kLockKeyLabel; the
// associated data is lockContext(account, credential), so a lock moved to
// another account or credential does not open.
//
// Every assertion asks the authenticator for its PRF output with prfSalt()
// as the first (and only) salt input; registration only asks for support.
//
// The labels are frozen: another installation opens what this one sealed.
//
// Failures: NativeFailure validation (NativePasskey::kUnit, the lines below);
// invalidInput when the cipher gives no combined form; a lock that does not
// authenticate is crypto::CryptoError. Pure functions apart from the random
// nonce; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/crypto/secret.h"

namespace riduve::NativePasskey {

inline constexpr std::string_view kPrfLabel = "Riduve passkey v1 prf";
inline constexpr std::string_view kLockLabel = "Riduve passkey v1 lock";
inline constexpr std::string_view kLockKeyLabel = "Riduve passkey v1 key";

inline constexpr unsigned kLockedLength = 90;   // a lock that is not 44 bytes
inline constexpr unsigned kEntropyLength = 103; // entropy to lock is not 16 bytes
inline constexpr unsigned kOpenedLength = 108;  // an opened lock that is not 16 bytes

inline constexpr std::size_t kLockedSize = 44;
inline constexpr std::size_t kEntropySize = 16;

// SHA-256 of kPrfLabel: the PRF salt of every assertion. The same 32 bytes
// on every call.
crypto::Bytes prfSalt();

// The canonical statement ["riduve-account-v1", origin, "passkey-lock", hex
// account, hex credential]: the associated data of a lock.
std::string lockContext(crypto::ByteView account, crypto::ByteView credential);

// The 44-byte lock of `entropy` under a fresh nonce. Checks, in order: the
// entropy (kEntropyLength), the PRF output (kKeyMaterial).
crypto::Bytes lockRecovery(crypto::ByteView entropy, crypto::ByteView account, crypto::ByteView credential,
                           crypto::ByteView prf);

// The entropy locked in `locked`. Checks, in order: the PRF output
// (kKeyMaterial), the length (kLockedLength), authentication
// (crypto::CryptoError), the opened length (kOpenedLength). The caller
// checks that the entropy's account is `account`.
crypto::SecretBytes openLockedRecovery(crypto::ByteView locked, crypto::ByteView account,
                                       crypto::ByteView credential, crypto::ByteView prf);

}  // namespace riduve::NativePasskey
