#include "shared/foundation/canonical_statement.h"

#include <nlohmann/json.hpp>

#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"

namespace riduve::NativeProfile {

std::string canonicalArray(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, elements[i], /*platform=*/false);
  }
  out += ']';
  return out;
}

std::string statement(std::string_view label, std::string_view purpose,
                      const std::vector<std::string>& fields) {
  std::vector<std::string> elements;
  elements.reserve(fields.size() + 3);
  elements.emplace_back(label);
  elements.emplace_back(productionOrigin);
  elements.emplace_back(purpose);
  elements.insert(elements.end(), fields.begin(), fields.end());
  return canonicalArray(elements);
}

std::vector<std::string> parseStatement(std::string_view bytes, std::string_view label,
                                        std::string_view purpose, std::size_t count,
                                        std::size_t maxBytes) {
  // The byte checks come before any parsing, so oversized or non-ASCII input
  // costs nothing and always gets the same answer.
  if (bytes.empty() || bytes.size() > maxBytes) throw NativeFailure::validation("NativeProfile", 110);
  for (char c : bytes) {
    if (c < 0x20 || c > 0x7E) throw NativeFailure::validation("NativeProfile", 110);
  }
  auto value = nlohmann::json::parse(bytes);
  // Top-level fragments ("\"a\"", "5") are syntax errors, as for a reader
  // that accepts only arrays and objects at the top.
  if (!value.is_array() && !value.is_object()) {
    throw nlohmann::json::parse_error::create(101, 1, "top level must be an array or object",
                                              nullptr);
  }
  if (!value.is_array()) throw NativeFailure::invalidInput();
  std::vector<std::string> elements;
  elements.reserve(value.size());
  for (auto& element : value) {
    if (!element.is_string()) throw NativeFailure::invalidInput();
    elements.push_back(std::move(element.get_ref<std::string&>()));
  }
  if (elements.size() != count || elements[0] != label || elements[1] != productionOrigin ||
      elements[2] != purpose) {
    throw NativeFailure::validation("NativeProfile", 112);
  }
  if (canonicalArray(elements) != bytes) throw NativeFailure::validation("NativeProfile", 112);
  return elements;
}

std::vector<std::string> parseStatement(crypto::ByteView bytes, std::string_view label,
                                        std::string_view purpose, std::size_t count,
                                        std::size_t maxBytes) {
  return parseStatement(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), label,
      purpose, count, maxBytes);
}

}  // namespace riduve::NativeProfile
