// The account records of the native layer: the checkpoint an installation
// stands on, the bootstrap's result, and the two records a file publication
// carries between preparation and confirmation.
//
// JSON forms: objects keyed by the field names; byte strings in standard
// Base64; optionals left out when absent and read as absent when missing or
// null; unknown keys ignored. toJson() gives the value to hand to a writer
// (canonicalJson or platformJson); fromJson() throws
// NativeFailure::invalidInput for a missing key or a value of the wrong form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "shared/foundation/json_secrets.h"

namespace riduve {

// Byte-wise order of byte strings, for maps keyed by them.
struct BytesOrder {
  bool operator()(const crypto::Bytes& a, const crypto::Bytes& b) const;
};
using BytesMap = std::map<crypto::Bytes, crypto::Bytes, BytesOrder>;

struct NativeCheckpoint {
  crypto::Bytes authorityFrame;  // signed authority frame
  crypto::Bytes catalogFrame;    // signed catalog frame
  std::optional<crypto::Bytes> payloadEntry;
  // Payload statements keyed by their 32-byte payload identifier.
  std::optional<BytesMap> payloadEntries;
  // Every authority frame from the first to the current, in order.
  std::optional<std::vector<crypto::Bytes>> authorityHistory;
  // The catalog frames in order, ending with catalogFrame.
  std::optional<std::vector<crypto::Bytes>> catalogHistory;
  // The object reference page whose SHA-256 the catalog statement carries.
  std::optional<crypto::Bytes> projection;

  // A checkpoint without histories is a genesis checkpoint.
  bool isGenesis() const { return !authorityHistory && !catalogHistory; }

  // This checkpoint descends from every element of `earlier` (in order)
  // when its histories hold that element's authority and catalog frames,
  // wherever they stand. The first that does not: validation
  // ("NativeAccountClient", 18). An empty list always passes.
  void requireDescends(const std::vector<NativeCheckpoint>& earlier) const;
  // The present ones of `first` and `second`, in that order.
  static std::vector<NativeCheckpoint> nonNil(const std::optional<NativeCheckpoint>& first,
                                              const std::optional<NativeCheckpoint>& second);

  // payloadEntries is written as one array alternating key and value.
  nlohmann::ordered_json toJson() const;
  static NativeCheckpoint fromJson(const nlohmann::json& json);

  friend bool operator==(const NativeCheckpoint&, const NativeCheckpoint&) = default;
};

// The result of the account bootstrap; never persisted, not comparable.
struct NativeBootstrap {
  crypto::Bytes publicFrame;    // the kind-1 package of 12 items
  NativeCheckpoint checkpoint;  // the two genesis frames only
};

// A file version the service confirmed.
struct NativeConfirmedVersion {
  crypto::Bytes fileID;
  crypto::Bytes catalogDigest;
  crypto::Bytes plaintextDigest;
  std::uint64_t size = 0;

  nlohmann::ordered_json toJson() const;
  static NativeConfirmedVersion fromJson(const nlohmann::json& json);

  friend bool operator==(const NativeConfirmedVersion&, const NativeConfirmedVersion&) = default;
};

// A publication prepared but not yet confirmed.
struct NativePreparedMutation {
  crypto::Bytes operationID;
  NativeCheckpoint predecessor;
  NativeCheckpoint candidate;
  crypto::Bytes preparePayload;
  crypto::Bytes publicationPayload;
  // Absolute URL texts ("file://...").
  std::vector<std::string> immutableFiles;
  std::optional<NativeConfirmedVersion> expected;
  // The JSON form of the expected collection. The storage layer owns the
  // collection type and decodes it; equal collections have equal forms. It
  // holds the keys of the objects the collection references: its text is
  // wiped when it goes.
  WipedJson expectedCollection;

  nlohmann::ordered_json toJson() const;
  static NativePreparedMutation fromJson(const nlohmann::json& json);

  friend bool operator==(const NativePreparedMutation&, const NativePreparedMutation&) = default;
};

}  // namespace riduve

// Hashes the four fields in order.
template <>
struct std::hash<riduve::NativeConfirmedVersion> {
  std::size_t operator()(const riduve::NativeConfirmedVersion& version) const noexcept;
};
