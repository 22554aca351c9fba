// The manifest of one file version: which payload holds the version, what
// its plan, prefix, plaintext and parts must hash to, and the payload's
// secret identity. It is decoded from the plaintext of the version's sealed
// manifest object, and it checks the version's payload plan before any part
// of the payload is read.
//
// Manifest object (integers big-endian, D = 32, the payload core's digest
// length):
//   6 | fileID (32) | versionID (32) | payloadID (32) | planDigest (32) | 1 |
//   size (8) | cipherSize (8) | prefixDigest (D) | plaintextDigest (D) |
//   identity length L (2, 1..256) | identity (L, ASCII) | part count n (2) |
//   n part digests (D each)
//
// Payload plan: a payload statement ["riduve-transfer-v1", origin,
// "payload", hex payload id, prefix length, hex prefix, hex parts JSON];
// the parts JSON is the compact array of rows [hex object id, hex digest,
// decimal length], one per part, in part order.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records.h"
#include "platform/crypto/secret.h"
#include "shared/foundation/account_records.h"

namespace riduve {

// What a checked plan says about fetching its payload.
struct NativePayloadPlan {
  struct Part {
    crypto::Bytes objectID;  // 32 bytes, the service object holding the part
    crypto::Bytes digest;    // SHA-256 of the part
    std::uint64_t length = 0;

    friend bool operator==(const Part&, const Part&) = default;
  };

  crypto::Bytes prefix;
  std::vector<Part> parts;  // in part order

  friend bool operator==(const NativePayloadPlan&, const NativePayloadPlan&) = default;
};

// Decoded only; never encoded or compared. Holds the payload's secret
// identity: move-only, the identity wiped on release.
struct NativeManifest {
  crypto::Bytes fileID;
  crypto::Bytes versionID;
  crypto::Bytes payloadID;
  crypto::Bytes planDigest;
  crypto::Bytes prefixDigest;
  crypto::Bytes plaintextDigest;
  std::uint64_t size = 0;
  std::uint64_t cipherSize = 0;
  PayloadLayout layout;
  std::string identity;
  std::vector<crypto::Bytes> digests;  // one per part, in part order

  NativeManifest() = default;
  NativeManifest(NativeManifest&&) noexcept;
  NativeManifest& operator=(NativeManifest&&) noexcept;
  NativeManifest(const NativeManifest&) = delete;
  NativeManifest& operator=(const NativeManifest&) = delete;
  ~NativeManifest();

  // Decodes a manifest object. Throws, in the order of the fields: the byte
  // reader's failure for a short or overlong object; validation
  // ("NativeCollection", 300) for a version byte other than 6, 302 for a
  // fixed byte other than 1, 304 when size and cipherSize form no payload
  // layout (checked before the identity is read), 306 for an identity
  // length outside 1..256 or an identity byte of 0x80 or above;
  // invalidInput (or the PosixError of a core storage failure) when the
  // payload core refuses the identity; validation 308 for a part count
  // other than the layout's; 310 for an all-zero fileID, versionID or
  // payloadID.
  static NativeManifest decode(crypto::ByteView bytes);

  // Checks `plan` against this manifest and returns its prefix and parts.
  // Throws, in this order: validation ("NativeCollection", 320) when the
  // plan's SHA-256 is not planDigest; the payload statement reader's
  // failures; 322 for another payload id; JsonReadError for parts that are
  // not JSON (or hold a number too large to hold); invalidInput for parts that are not an array of
  // arrays of strings with one row per digest; 324 for parts that are not
  // the compact form (a space, an escaped slash); 326 for a prefix of
  // another length or digest; each row's failures (verifyPlanPart); 332
  // when the row lengths are not the layout's part lengths.
  NativePayloadPlan verifyPayloadPlan(crypto::ByteView plan) const;

  // Checks one part row (a JSON array of strings) against digest `index`,
  // adding its object id to `seen`. Throws validation ("NativeCollection",
  // 328) unless the row has 3 strings; invalidInput for a length that is
  // not canonical unsigned decimal; the hex decoder's failures; validation
  // 330 for an all-zero or repeated object id or a digest other than
  // digests[index].
  NativePayloadPlan::Part verifyPlanPart(const nlohmann::json& row, std::size_t index,
                                         std::set<crypto::Bytes, BytesOrder>& seen) const;
};

}  // namespace riduve
