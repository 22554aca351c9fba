/*
 * Turns the account records into JSON and back, and supplies the ordering and hashing that
 * containers of them need. A prepared mutation nests two checkpoints and possibly a confirmed
 * version, so its conversions call theirs. Optional fields are left out of the object when unset
 * and come back unset when absent, which keeps "not known" apart from "empty". Each toJson and its
 * fromJson must agree on key names and shapes; a shape that the checks here reject throws
 * NativeFailure::invalidInput.
 */
#include "shared/foundation/account_records.h"

#include <algorithm>
#include <string_view>

#include "shared/foundation/json_fields.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

namespace {

// An absent key gives nullopt, while a stored empty list gives a list without elements; callers
// can tell the two apart.
std::optional<std::vector<crypto::Bytes>> optionalList(const nlohmann::json& object,
                                                       std::string_view key) {
  if (auto* value = jsonfield::member(object, key)) return jsonfield::bytesList(*value);
  return std::nullopt;
}

}  // namespace

// Compares byte by byte, and a prefix sorts before anything longer: {01} < {01 00} < {02}. Equal
// inputs give false both ways, as a strict ordering for sorted containers requires.
bool BytesOrder::operator()(const crypto::Bytes& a, const crypto::Bytes& b) const {
  // Spelled out rather than vector's operator<, which g++ 12 at -O3 warns
  // about falsely (-Wstringop-overread).
  std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return a.size() < b.size();
}

// The ordered object keeps keys in the order assigned here, so moving a line changes the
// serialized bytes even though the content stays the same.
nlohmann::ordered_json NativeCheckpoint::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["authorityFrame"] = jsonfield::bytesValue(authorityFrame);
  out["catalogFrame"] = jsonfield::bytesValue(catalogFrame);
  if (payloadEntry) out["payloadEntry"] = jsonfield::bytesValue(*payloadEntry);
  // The map is flattened into one array of key, value, key, value, so two entries become four
  // elements. An empty map is still written, as an empty array, and so stays distinct from an
  // unset one.
  if (payloadEntries) {
    auto pairs = nlohmann::ordered_json::array();
    for (const auto& [key, value] : *payloadEntries) {
      pairs.push_back(jsonfield::bytesValue(key));
      pairs.push_back(jsonfield::bytesValue(value));
    }
    out["payloadEntries"] = std::move(pairs);
  }
  if (authorityHistory) out["authorityHistory"] = jsonfield::bytesListValue(*authorityHistory);
  if (catalogHistory) out["catalogHistory"] = jsonfield::bytesListValue(*catalogHistory);
  if (projection) out["projection"] = jsonfield::bytesValue(*projection);
  return out;
}

NativeCheckpoint NativeCheckpoint::fromJson(const nlohmann::json& object) {
  NativeCheckpoint checkpoint;
  checkpoint.authorityFrame = jsonfield::bytes(jsonfield::required(object, "authorityFrame"));
  checkpoint.catalogFrame = jsonfield::bytes(jsonfield::required(object, "catalogFrame"));
  checkpoint.payloadEntry = jsonfield::optionalBytes(object, "payloadEntry");
  if (auto* entries = jsonfield::member(object, "payloadEntries")) {
    auto flat = jsonfield::bytesList(*entries);
    // An odd count means that the last key has no value; without this check the loop would read
    // one element past the end.
    if (flat.size() % 2 != 0) throw NativeFailure::invalidInput();
    BytesMap map;
    // When a key occurs twice, the later value replaces the earlier one. The elements are moved
    // out, so `flat` must not be read after this loop.
    for (std::size_t i = 0; i < flat.size(); i += 2) map[std::move(flat[i])] = std::move(flat[i + 1]);
    checkpoint.payloadEntries = std::move(map);
  }
  checkpoint.authorityHistory = optionalList(object, "authorityHistory");
  checkpoint.catalogHistory = optionalList(object, "catalogHistory");
  checkpoint.projection = jsonfield::optionalBytes(object, "projection");
  return checkpoint;
}

nlohmann::ordered_json NativeConfirmedVersion::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["fileID"] = jsonfield::bytesValue(fileID);
  out["catalogDigest"] = jsonfield::bytesValue(catalogDigest);
  out["plaintextDigest"] = jsonfield::bytesValue(plaintextDigest);
  // Written as a JSON number, unlike the byte fields above, and read back through unsigned64 to
  // cover the full 64-bit range.
  out["size"] = size;
  return out;
}

NativeConfirmedVersion NativeConfirmedVersion::fromJson(const nlohmann::json& object) {
  NativeConfirmedVersion version;
  version.fileID = jsonfield::bytes(jsonfield::required(object, "fileID"));
  version.catalogDigest = jsonfield::bytes(jsonfield::required(object, "catalogDigest"));
  version.plaintextDigest = jsonfield::bytes(jsonfield::required(object, "plaintextDigest"));
  version.size = jsonfield::unsigned64(jsonfield::required(object, "size"));
  return version;
}

nlohmann::ordered_json NativePreparedMutation::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["operationID"] = jsonfield::bytesValue(operationID);
  out["predecessor"] = predecessor.toJson();
  out["candidate"] = candidate.toJson();
  out["preparePayload"] = jsonfield::bytesValue(preparePayload);
  out["publicationPayload"] = jsonfield::bytesValue(publicationPayload);
  out["immutableFiles"] = immutableFiles;
  if (expected) out["expected"] = expected->toJson();
  // The member holds its JSON in a wrapper, so it is dereferenced and copied into the ordered type
  // that this object is made of.
  out["expectedCollection"] = orderedCopy(*expectedCollection);
  return out;
}

NativePreparedMutation NativePreparedMutation::fromJson(const nlohmann::json& object) {
  NativePreparedMutation mutation;
  mutation.operationID = jsonfield::bytes(jsonfield::required(object, "operationID"));
  mutation.predecessor = NativeCheckpoint::fromJson(jsonfield::required(object, "predecessor"));
  mutation.candidate = NativeCheckpoint::fromJson(jsonfield::required(object, "candidate"));
  mutation.preparePayload = jsonfield::bytes(jsonfield::required(object, "preparePayload"));
  mutation.publicationPayload = jsonfield::bytes(jsonfield::required(object, "publicationPayload"));
  const auto& files = jsonfield::required(object, "immutableFiles");
  // Iterating works on other JSON types as well: an object yields its values and a lone string
  // yields itself, so without this check either could pass for a file list.
  if (!files.is_array()) throw NativeFailure::invalidInput();
  for (const auto& file : files) mutation.immutableFiles.push_back(jsonfield::text(file));
  if (auto* expected = jsonfield::member(object, "expected")) {
    mutation.expected = NativeConfirmedVersion::fromJson(*expected);
  }
  mutation.expectedCollection = WipedJson(jsonfield::required(object, "expectedCollection"));
  // Checked after the value is stored, which is harmless because the throw discards the half-built
  // mutation.
  if (!mutation.expectedCollection->is_object()) throw NativeFailure::invalidInput();
  return mutation;
}

}  // namespace riduve

// Hashes the three byte fields and the size, the same four fields that are serialized. std::hash
// values hold only within one run of the program, so the result must not be stored or sent.
std::size_t std::hash<riduve::NativeConfirmedVersion>::operator()(
    const riduve::NativeConfirmedVersion& version) const noexcept {
  std::size_t seed = 0;
  // Feeds the running seed back in through the shifts, so the order of the fields counts; a plain
  // XOR would give the same result for swapped digests and cancel out two equal ones.
  auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  for (const auto* field : {&version.fileID, &version.catalogDigest, &version.plaintextDigest}) {
    // Views the bytes in place as characters, which avoids a copy; the explicit length lets zero
    // bytes count like any others.
    mix(std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(field->data()), field->size())));
  }
  mix(std::hash<std::uint64_t>{}(version.size));
  return seed;
}
