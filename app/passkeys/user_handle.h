// The WebAuthn user id a passkey is registered with: the 32-byte account id
// followed by 16 random bytes (48 bytes). Readers also accept the account id
// alone (32 bytes); a handle of any other length names no account.
#pragma once

#include <optional>

#include "platform/crypto/secret.h"

namespace riduve::NativePasskey {

inline constexpr unsigned kHandleAccountLength = 144;  // account id not 32 bytes

// A fresh 48-byte handle for `account`. An account id that is not 32 bytes:
// NativeFailure validation (kUnit, kHandleAccountLength); a failure of the
// random source passes on.
crypto::Bytes newUserHandle(crypto::ByteView account);

// The account id a handle carries: its first 32 bytes when it is 32 or 48
// bytes long, nothing otherwise.
std::optional<crypto::Bytes> accountID(crypto::ByteView userHandle);

}  // namespace riduve::NativePasskey
