/*
 * Each reader checks a JSON value's type before converting it, so a mismatch surfaces as
 * NativeFailure instead of an exception of the JSON library. Lookups go through object first, and
 * the compound readers build on bytes or text, whose refusals pass straight up. The writers at the
 * end turn bytes back into Base64 inside ordered JSON.
 */
#include "shared/foundation/json_fields.h"

#include "shared/foundation/base64.h"
#include "shared/foundation/native_failure.h"

namespace riduve::jsonfield {

void throwInvalidInput() { throw NativeFailure::invalidInput(); }

const nlohmann::json& object(const nlohmann::json& value) {
  if (!value.is_object()) throw NativeFailure::invalidInput();
  return value;
}

// The pointer refers into `value` and is good only while that lives unchanged.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  auto it = object(value).find(key);
  if (it == value.end() || it->is_null()) return nullptr;
  return &*it;
}

// Unlike member, a null value counts as present and is returned; the typed reader applied to it
// then refuses it.
const nlohmann::json& required(const nlohmann::json& value, std::string_view key) {
  auto it = object(value).find(key);
  if (it == value.end()) throw NativeFailure::invalidInput();
  return *it;
}

crypto::Bytes bytes(const nlohmann::json& value) {
  if (!value.is_string()) throw NativeFailure::invalidInput();
  auto decoded = base64Decode(value.get_ref<const std::string&>());
  if (!decoded) throw NativeFailure::invalidInput();
  return std::move(*decoded);
}

// The decoded bytes first sit in an ordinary buffer, which is wiped once `out` holds them. The
// Base64 text inside `value` stays as it was.
crypto::SecretBytes secret(const nlohmann::json& value) {
  auto plain = bytes(value);
  crypto::SecretBytes out(plain);
  crypto::wipe(plain.data(), plain.size());
  return out;
}

std::string text(const nlohmann::json& value) {
  if (!value.is_string()) throw NativeFailure::invalidInput();
  return value.get<std::string>();
}

bool boolean(const nlohmann::json& value) {
  if (!value.is_boolean()) throw NativeFailure::invalidInput();
  return value.get<bool>();
}

std::uint64_t unsigned64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A number set from a signed integer in code is stored as signed even when it is not negative: 5
  // passes here, -1 is refused. Floating-point values such as 5.0 fail both tests.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  throw NativeFailure::invalidInput();
}

Uuid uuid(const nlohmann::json& value) {
  auto parsed = Uuid::parse(text(value));
  if (!parsed) throw NativeFailure::invalidInput();
  return *parsed;
}

std::vector<crypto::Bytes> bytesList(const nlohmann::json& value) {
  if (!value.is_array()) throw NativeFailure::invalidInput();
  std::vector<crypto::Bytes> list;
  list.reserve(value.size());
  // One bad element throws, so no partial list is returned.
  for (const auto& element : value) list.push_back(bytes(element));
  return list;
}

std::optional<crypto::Bytes> optionalBytes(const nlohmann::json& object, std::string_view key) {
  if (auto* value = member(object, key)) return bytes(*value);
  return std::nullopt;
}

nlohmann::ordered_json objectFor(std::size_t members) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(members);
  return out;
}

nlohmann::ordered_json bytesValue(crypto::ByteView bytes) { return base64Encode(bytes); }

nlohmann::ordered_json bytesListValue(const std::vector<crypto::Bytes>& list) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& element : list) array.push_back(base64Encode(element));
  return array;
}

}  // namespace riduve::jsonfield
