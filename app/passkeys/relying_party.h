// The relying party every passkey of the service belongs to. Registration,
// assertion, the authenticator-data check and the service all use this one
// value: it is hashed into every authenticator's data, so a passkey made
// for another value can never unlock this account.
#pragma once

#include <string_view>

namespace riduve::NativePasskey {

inline constexpr std::string_view kRelyingParty = "riduve.invalid";
// The origin written into the client data the passkey signs.
inline constexpr std::string_view kOrigin = "https://riduve.invalid";

}  // namespace riduve::NativePasskey
