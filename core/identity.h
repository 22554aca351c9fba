// Payload identities: the X25519 secret key of one payload in the age text
// form, Bech32 with the human-readable part "AGE-SECRET-KEY-", written
// entirely in upper case ("AGE-SECRET-KEY-1...", 74 characters).
//
// Only the exact canonical spelling is accepted: lower case, padding, a
// trailing line feed or any other respelling that a lenient decoder would
// take is refused, so one key has exactly one valid text.
#pragma once

#include <string>
#include <string_view>

#include "platform/crypto/secret.h"

namespace riduve {

// Succeeds when `identity` is a valid identity text; throws CoreError
// InvalidInput otherwise. The argument and every copy of the key made here
// are wiped before the call returns, whether it succeeds or not.
void validate_identity(std::string identity);

namespace core {

// The 32-byte secret key of `identity`, or CoreError InvalidInput when the
// text does not parse or is not exactly the canonical encoding of its key.
// Temporary copies are wiped; the caller wipes `identity` itself.
crypto::SecretBytes parse_identity(std::string_view identity);

// The canonical text of a 32-byte secret key. The caller must wipe the result
// (wipe_string) once it is no longer needed.
std::string identity_text(crypto::ByteView secret_key);

// Overwrites a string's bytes with zeros and empties it.
void wipe_string(std::string& text) noexcept;

// Wipes the referenced string when the scope ends.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::string& text) : text_(text) {}
  ~ScopedWipe() { wipe_string(text_); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  std::string& text_;
};

}  // namespace core
}  // namespace riduve
