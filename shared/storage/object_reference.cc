/*
 * Moves object references between memory, their two byte forms and JSON, and clears the secret
 * whenever a reference gives it up. Reading from bytes applies the full record rules, while
 * reading from JSON checks only the form of the values. Both byte forms are built on the untyped
 * one, which the typed form wraps with a type in front and a secret behind.
 */
#include "shared/storage/object_reference.h"

#include <algorithm>
#include <limits>

#include "shared/foundation/json_fields.h"
#include "shared/foundation/native_failure.h"
#include "shared/storage/byte_checks.h"

namespace riduve {

namespace {

constexpr std::string_view kReferenceUnit = "NativeCollection";
constexpr unsigned kRecordRules = 120;
constexpr unsigned kUnwritable = 130;

void wipeSecret(crypto::Bytes& secret) { crypto::wipe(secret.data(), secret.size()); }

}  // namespace

NativeObjectReference::NativeObjectReference(std::uint8_t type, crypto::Bytes id, crypto::Bytes digest,
                                             std::int64_t length, crypto::Bytes secret)
    : type(type), id(std::move(id)), digest(std::move(digest)), length(length), secret(std::move(secret)) {}

NativeObjectReference& NativeObjectReference::operator=(const NativeObjectReference& other) {
  // Without this test, assigning a reference to itself would wipe the very secret it is about to
  // copy. The old secret is wiped first because after the assignment its bytes may sit in released
  // memory, out of reach.
  if (this != &other) {
    wipeSecret(secret);
    type = other.type;
    id = other.id;
    digest = other.digest;
    length = other.length;
    secret = other.secret;
  }
  return *this;
}

NativeObjectReference& NativeObjectReference::operator=(NativeObjectReference&& other) noexcept {
  if (this != &other) {
    // The target's old secret has to be cleared here, before the move replaces its buffer.
    wipeSecret(secret);
    type = other.type;
    id = std::move(other.id);
    digest = std::move(other.digest);
    length = other.length;
    secret = std::move(other.secret);
  }
  return *this;
}

NativeObjectReference::~NativeObjectReference() { wipeSecret(secret); }

NativeObjectReference NativeObjectReference::fromReader(NativeByteReader& reader, bool typed,
                                                        crypto::ByteView secret) {
  NativeObjectReference reference;
  reference.type = typed ? static_cast<std::uint8_t>(reader.readInteger(1)) : 1;
  reference.id = reader.read(32);
  reference.digest = reader.read(32);
  // Four bytes give at most 4,294,967,295, which fits the signed field, so the cast cannot make
  // the length negative.
  reference.length = static_cast<std::int64_t>(reader.readInteger(4));
  reference.secret = typed ? reader.read(32) : crypto::Bytes(secret.begin(), secret.end());
  // The checks run once all fields are read, so a refused record has still been consumed. An
  // untyped read with the default empty secret fails here, as 0 is not 32.
  if (reference.type < 1 || reference.type > 6 || storagebytes::allZero(reference.id) ||
      reference.secret.size() != 32 || reference.length < minLength || reference.length > maxLength) {
    throw NativeFailure::validation(kReferenceUnit, kRecordRules);
  }
  return reference;
}

void NativeObjectReference::appendUntyped(NativeByteWriter& writer) const {
  // The test comes before the first append, so the writer is untouched on failure. The upper limit
  // is what four bytes can hold; a larger length would lose its high bits.
  if (id.size() != 32 || digest.size() != 32 || length < 0 ||
      length > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    throw NativeFailure::validation(kReferenceUnit, kUnwritable);
  }
  writer.append(id);
  writer.append(digest);
  writer.appendInteger(static_cast<std::uint64_t>(length), 4);
}

void NativeObjectReference::appendTyped(NativeByteWriter& writer) const {
  if (secret.size() != 32) throw NativeFailure::validation(kReferenceUnit, kUnwritable);
  // The untyped part goes to a writer of its own first. If it were refused after the type byte had
  // been appended, the caller's writer would be left with a stray byte.
  NativeByteWriter entry;
  appendUntyped(entry);
  writer.appendByte(type);
  writer.append(entry.bytes());
  writer.append(secret);
}

crypto::Bytes NativeObjectReference::typedRecord() const {
  NativeByteWriter writer;
  appendTyped(writer);
  return writer.take();
}

crypto::Bytes NativeObjectReference::untypedRecord() const {
  NativeByteWriter writer;
  appendUntyped(writer);
  return writer.take();
}

nlohmann::ordered_json NativeObjectReference::toJson() const {
  nlohmann::ordered_json out = jsonfield::objectFor(5);
  out["type"] = type;
  out["id"] = jsonfield::bytesValue(id);
  out["digest"] = jsonfield::bytesValue(digest);
  out["length"] = length;
  out["secret"] = jsonfield::bytesValue(secret);
  return out;
}

// An id of the wrong size or a negative length is accepted here and refused only when the
// reference is written as bytes.
NativeObjectReference NativeObjectReference::fromJson(const nlohmann::json& object) {
  NativeObjectReference reference;
  const auto type = jsonfield::unsigned64(jsonfield::required(object, "type"));
  // Checked before the cast, which would otherwise turn 257 into 1.
  if (type > 255) throw NativeFailure::invalidInput();
  reference.type = static_cast<std::uint8_t>(type);
  reference.id = jsonfield::bytes(jsonfield::required(object, "id"));
  reference.digest = jsonfield::bytes(jsonfield::required(object, "digest"));
  const auto& length = jsonfield::required(object, "length");
  // A fraction such as 300.5 is not an integer and is refused. Values of 2^63 and above are held
  // as unsigned and would turn negative in the signed read below.
  if (!length.is_number_integer() ||
      (length.is_number_unsigned() &&
       length.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    throw NativeFailure::invalidInput();
  }
  reference.length = length.get<std::int64_t>();
  reference.secret = jsonfield::bytes(jsonfield::required(object, "secret"));
  return reference;
}

}  // namespace riduve
