// Reading the fields of a JSON record. Every helper throws
// NativeFailure::invalidInput when a required key is missing or a value has
// the wrong type or form. Optional fields treat a missing key and null alike.
// Unknown keys are ignored by construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "shared/foundation/uuid.h"

namespace riduve::jsonfield {

// Throws NativeFailure::invalidInput.
[[noreturn]] void throwInvalidInput();

// The object itself; throws unless `value` is a JSON object.
const nlohmann::json& object(const nlohmann::json& value);

// The member `key`, or nullptr when it is absent or null.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
const nlohmann::json& required(const nlohmann::json& object, std::string_view key);

// Values. Byte strings are standard Base64.
crypto::Bytes bytes(const nlohmann::json& value);
crypto::SecretBytes secret(const nlohmann::json& value);
std::string text(const nlohmann::json& value);
bool boolean(const nlohmann::json& value);
std::uint64_t unsigned64(const nlohmann::json& value);
Uuid uuid(const nlohmann::json& value);
std::vector<crypto::Bytes> bytesList(const nlohmann::json& value);

// The Base64 bytes of an optional member.
std::optional<crypto::Bytes> optionalBytes(const nlohmann::json& object, std::string_view key);

// Writing: an empty object with room for `members`. Objects keep their
// members in one array: one that has to grow copies the members added so
// far and releases them unwiped, which must not happen to a member that
// holds a key.
nlohmann::ordered_json objectFor(std::size_t members);

// Writing: Base64 text of `bytes`.
nlohmann::ordered_json bytesValue(crypto::ByteView bytes);
nlohmann::ordered_json bytesListValue(const std::vector<crypto::Bytes>& list);

// Records: an array of each value's toJson(), and the list T::fromJson
// reads from an array (invalidInput for any other value).
template <typename T>
nlohmann::ordered_json arrayOf(const std::vector<T>& values) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& value : values) array.push_back(value.toJson());
  return array;
}

template <typename T>
std::vector<T> listOf(const nlohmann::json& value) {
  if (!value.is_array()) throwInvalidInput();
  std::vector<T> list;
  list.reserve(value.size());
  for (const auto& element : value) list.push_back(T::fromJson(element));
  return list;
}

}  // namespace riduve::jsonfield
