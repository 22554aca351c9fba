// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks): the
// form every JSON record of the system gives its byte strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/secret.h"

namespace riduve {

std::string base64Encode(crypto::ByteView bytes);

// The bytes of a padded standard Base64 text, or nothing for any other text
// (missing padding, line breaks, the URL alphabet, non-zero trailing bits).
std::optional<crypto::Bytes> base64Decode(std::string_view text);

// The same for secrets: the text appended to a wiping text, the bytes
// decoded straight into a wiping buffer.
void appendBase64(crypto::SecretText& out, crypto::ByteView bytes);
std::optional<crypto::SecretBytes> base64DecodeSecret(std::string_view text);

}  // namespace riduve
