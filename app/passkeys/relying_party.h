// The relying party every passkey of the service belongs to. Registration,
// assertion, the authenticator-data check and the service all use this one
// value: it is hashed into every authenticator's data, so a passkey made
// for another value can never unlock this account.
#pragma once

#include <cstdint>
#include <string_view>

namespace riduve::NativePasskey {

inline constexpr std::string_view kRelyingParty = "riduve.invalid";
// The origin written into the client data the passkey signs.
inline constexpr std::string_view kOrigin = "https://riduve.invalid";

// The flags of an authenticator's data (the byte after the relying
// party's hash): a user was present, verified; attested credential data
// and extensions follow.
inline constexpr std::uint8_t kUserPresent = 0x01;
inline constexpr std::uint8_t kUserVerified = 0x04;
inline constexpr std::uint8_t kAttestedData = 0x40;
inline constexpr std::uint8_t kExtensionData = 0x80;

}  // namespace riduve::NativePasskey
