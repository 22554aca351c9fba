#include "shared/foundation/account_records.h"

#include <algorithm>
#include <string_view>

#include "shared/foundation/json_fields.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

namespace {

std::optional<crypto::Bytes> optionalBytes(const nlohmann::json& object, std::string_view key) {
  if (auto* value = json::member(object, key)) return json::bytes(*value);
  return std::nullopt;
}

std::optional<std::vector<crypto::Bytes>> optionalList(const nlohmann::json& object,
                                                       std::string_view key) {
  if (auto* value = json::member(object, key)) return json::bytesList(*value);
  return std::nullopt;
}

}  // namespace

bool BytesOrder::operator()(const crypto::Bytes& a, const crypto::Bytes& b) const {
  // Spelled out rather than vector's operator<, which g++ 12 at -O3 warns
  // about falsely (-Wstringop-overread).
  std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return a.size() < b.size();
}

nlohmann::ordered_json NativeCheckpoint::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["authorityFrame"] = json::bytesValue(authorityFrame);
  out["catalogFrame"] = json::bytesValue(catalogFrame);
  if (payloadEntry) out["payloadEntry"] = json::bytesValue(*payloadEntry);
  if (payloadEntries) {
    auto pairs = nlohmann::ordered_json::array();
    for (const auto& [key, value] : *payloadEntries) {
      pairs.push_back(json::bytesValue(key));
      pairs.push_back(json::bytesValue(value));
    }
    out["payloadEntries"] = std::move(pairs);
  }
  if (authorityHistory) out["authorityHistory"] = json::bytesListValue(*authorityHistory);
  if (catalogHistory) out["catalogHistory"] = json::bytesListValue(*catalogHistory);
  if (projection) out["projection"] = json::bytesValue(*projection);
  return out;
}

NativeCheckpoint NativeCheckpoint::fromJson(const nlohmann::json& object) {
  NativeCheckpoint checkpoint;
  checkpoint.authorityFrame = json::bytes(json::required(object, "authorityFrame"));
  checkpoint.catalogFrame = json::bytes(json::required(object, "catalogFrame"));
  checkpoint.payloadEntry = optionalBytes(object, "payloadEntry");
  if (auto* entries = json::member(object, "payloadEntries")) {
    auto flat = json::bytesList(*entries);
    if (flat.size() % 2 != 0) throw NativeFailure::invalidInput();
    BytesMap map;
    for (std::size_t i = 0; i < flat.size(); i += 2) map[std::move(flat[i])] = std::move(flat[i + 1]);
    checkpoint.payloadEntries = std::move(map);
  }
  checkpoint.authorityHistory = optionalList(object, "authorityHistory");
  checkpoint.catalogHistory = optionalList(object, "catalogHistory");
  checkpoint.projection = optionalBytes(object, "projection");
  return checkpoint;
}

nlohmann::ordered_json NativeConfirmedVersion::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["fileID"] = json::bytesValue(fileID);
  out["catalogDigest"] = json::bytesValue(catalogDigest);
  out["plaintextDigest"] = json::bytesValue(plaintextDigest);
  out["size"] = size;
  return out;
}

NativeConfirmedVersion NativeConfirmedVersion::fromJson(const nlohmann::json& object) {
  NativeConfirmedVersion version;
  version.fileID = json::bytes(json::required(object, "fileID"));
  version.catalogDigest = json::bytes(json::required(object, "catalogDigest"));
  version.plaintextDigest = json::bytes(json::required(object, "plaintextDigest"));
  version.size = json::unsigned64(json::required(object, "size"));
  return version;
}

nlohmann::ordered_json NativePreparedMutation::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["operationID"] = json::bytesValue(operationID);
  out["predecessor"] = predecessor.toJson();
  out["candidate"] = candidate.toJson();
  out["preparePayload"] = json::bytesValue(preparePayload);
  out["publicationPayload"] = json::bytesValue(publicationPayload);
  out["immutableFiles"] = immutableFiles;
  if (expected) out["expected"] = expected->toJson();
  out["expectedCollection"] = nlohmann::ordered_json::parse(expectedCollection.dump());
  return out;
}

NativePreparedMutation NativePreparedMutation::fromJson(const nlohmann::json& object) {
  NativePreparedMutation mutation;
  mutation.operationID = json::bytes(json::required(object, "operationID"));
  mutation.predecessor = NativeCheckpoint::fromJson(json::required(object, "predecessor"));
  mutation.candidate = NativeCheckpoint::fromJson(json::required(object, "candidate"));
  mutation.preparePayload = json::bytes(json::required(object, "preparePayload"));
  mutation.publicationPayload = json::bytes(json::required(object, "publicationPayload"));
  const auto& files = json::required(object, "immutableFiles");
  if (!files.is_array()) throw NativeFailure::invalidInput();
  for (const auto& file : files) mutation.immutableFiles.push_back(json::text(file));
  if (auto* expected = json::member(object, "expected")) {
    mutation.expected = NativeConfirmedVersion::fromJson(*expected);
  }
  mutation.expectedCollection = json::required(object, "expectedCollection");
  if (!mutation.expectedCollection.is_object()) throw NativeFailure::invalidInput();
  return mutation;
}

}  // namespace riduve

std::size_t std::hash<riduve::NativeConfirmedVersion>::operator()(
    const riduve::NativeConfirmedVersion& version) const noexcept {
  std::size_t seed = 0;
  auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  for (const auto* field : {&version.fileID, &version.catalogDigest, &version.plaintextDigest}) {
    mix(std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(field->data()), field->size())));
  }
  mix(std::hash<std::uint64_t>{}(version.size));
  return seed;
}
