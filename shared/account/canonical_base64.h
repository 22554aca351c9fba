// The byte strings the account service sends as text: standard Base64 that
// must be canonical (re-encoding the bytes gives the same text) and within
// the caps of the format that carries it.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/crypto/secret.h"

namespace riduve {

// The bytes of `text`: at most `maxChars` characters of canonical Base64
// decoding to at most `maxBytes`; anything else is NativeFailure
// invalidInput.
crypto::Bytes canonicalBase64(std::string_view text, std::size_t maxChars, std::size_t maxBytes);

}  // namespace riduve
