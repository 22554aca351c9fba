// The two deterministic JSON writers. Parsing is nlohmann-json's; writing
// byte-exact forms that others sign, hash or compare goes through here.
//
// canonicalJson: compact, "/" written as itself. Used for statements, rows
// and every form whose bytes are signed or compared after a round trip.
//
// platformJson: the form of the platform encoder that existing files use:
// compact, "/" written as "\/", object keys either in the value's own order
// or sorted by their bytes.
//
// Both write strings as UTF-8 without escaping non-ASCII and escape '"' and
// '\\'. Bytes below 0x20 become \u00xx (lower-case hex); the platform writer
// uses \b \f \n \r \t for those five. Integers are exact; a floating-point value with an
// integral value and magnitude below 2^53 is written without a fraction,
// any other in its shortest round-trip form. Non-finite numbers throw
// NativeFailure::invalidInput.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace riduve {

enum class JsonKeyOrder { asGiven, sorted };

std::string canonicalJson(const nlohmann::ordered_json& value);
std::string canonicalJson(const nlohmann::json& value);

std::string platformJson(const nlohmann::ordered_json& value, JsonKeyOrder order);
std::string platformJson(const nlohmann::json& value, JsonKeyOrder order);

// Appends `text` as a JSON string literal (quotes included) in the canonical
// style (platform false) or the platform style (true).
void appendJsonString(std::string& out, std::string_view text, bool platform);

}  // namespace riduve
