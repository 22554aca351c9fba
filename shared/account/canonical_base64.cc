/*
 * Decodes Base64 text, checking the character cap before decoding so oversized text is never
 * decoded, and the byte cap and round trip afterwards.
 */
#include "shared/account/canonical_base64.h"

#include "shared/foundation/base64.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

crypto::Bytes canonicalBase64(std::string_view text, std::size_t maxChars, std::size_t maxBytes) {
  auto bytes = text.size() <= maxChars ? base64Decode(text) : std::nullopt;
  if (!bytes || bytes->size() > maxBytes || base64Encode(*bytes) != text) throw NativeFailure::invalidInput();
  return std::move(*bytes);
}

}  // namespace riduve
