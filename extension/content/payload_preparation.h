// Turning a file's content into an encrypted payload ready for upload, and
// the one translation of the payload core's failures that the volume uses.
//
// A payload is created by a CreateSession of the core in a fresh output
// directory: the session writes "part-000", "part-001", ... (at most 8 MiB
// each) there. The caller appends exactly the declared bytes, finishes with
// their SHA-256, and gets a NativePreparedPayload only once every fact the
// core reported (layout, identity, size, digests, part names and places)
// agrees with the source and the directory.
//
// Failure translation: a core storage failure becomes the PosixError of its
// kind (ENOSPC, EACCES, EROFS, EIO); any other failure becomes the caller's
// fallback, and the core's own error is dropped.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/create_session.h"
#include "core/payload_reader.h"
#include "core/records.h"
#include "platform/crypto/secret.h"
#include "shared/storage/manifest.h"

namespace riduve {

struct NativeSourceDescriptor {
  std::uint64_t size = 0;
  crypto::Bytes plaintextDigest;  // SHA-256 of exactly `size` bytes

  friend bool operator==(const NativeSourceDescriptor&, const NativeSourceDescriptor&) = default;
};

struct NativePayloadPart {
  std::filesystem::path url;  // directly inside the payload's output directory
  crypto::Bytes digest;       // SHA-256 of the part file
  std::uint64_t length = 0;

  friend bool operator==(const NativePayloadPart&, const NativePayloadPart&) = default;
};

struct NativePreparedPayload {
  static constexpr std::string_view kUnit = "NativePayload";
  static constexpr unsigned kLineLayout = 25;    // the core's layout refuses size and cipher size
  static constexpr unsigned kLineSource = 26;    // identity length, size or plaintext digest
  static constexpr unsigned kLinePart = 33;      // a part misplaced, misnamed, repeated or badly digested
  static constexpr std::string_view kProfileUnit = "NativeProfile";
  static constexpr unsigned kLineAgreement = 61; // prefix or part lengths, or prefix digest, disagree

  NativeSourceDescriptor source;
  std::string identity;  // whoever holds it can decrypt the payload
  crypto::Bytes prefix;  // the age header and stream nonce, 184..4096 bytes
  std::uint64_t ciphertextLength = 0;
  std::vector<NativePayloadPart> parts;  // part i is named "part-%03d" of i

  friend bool operator==(const NativePreparedPayload&, const NativePreparedPayload&) = default;

  // The most room on a disk whose files take whole blocks of `block` bytes
  // that the payload of a file of `size` bytes takes in its directory: its
  // parts (the largest prefix, the stream with a tag per 64 KiB chunk, cut
  // into parts of 8 MiB), each file in whole blocks.
  static std::uint64_t diskBytes(std::uint64_t size, std::uint64_t block);

  // Opens a session writing into `directory` (fresh and empty). The core's
  // failures pass through unmapped.
  static std::shared_ptr<CreateSession> beginSession(std::uint64_t size, const std::filesystem::path& directory);

  // Finishes `session` with the source's digest (fallback EIO) and checks
  // the result as the constructor below does.
  static NativePreparedPayload finish(CreateSession& session, const NativeSourceDescriptor& source,
                                      const std::filesystem::path& directory);

  // Checks what the core created, in this order: the layout of size and
  // cipher size (kLineLayout); identity of 1..256 bytes, size and
  // plaintext digest equal to the source's (kLineSource); the prefix within
  // the core's limits (NativePrefixEntry's failure); prefix length, part
  // lengths and prefix digest equal to the layout's and the prefix's
  // (kProfileUnit, kLineAgreement); each part directly in `directory`,
  // named after its index, not repeated, with a 32-byte digest
  // (kLinePart); then the task's cancellation (runtime::Cancelled). Reads
  // no file.
  NativePreparedPayload(const CreatedPayload& created, const NativeSourceDescriptor& source,
                        const std::filesystem::path& directory);
  NativePreparedPayload() = default;
};

// The name of part `index`: "part-000", "part-001", ..., "part-119".
std::string payloadPartName(std::size_t index);

// The core operation behind each name, with its failure translated (see
// the top of this file). `fallback` is what any failure but a storage
// failure becomes.
void appendMappingStorageErrors(const std::exception_ptr& fallback, CreateSession& session, crypto::Bytes bytes);
CreatedPayload finishMappingStorageErrors(const std::exception_ptr& fallback, CreateSession& session,
                                          crypto::Bytes plainDigest);
std::vector<PartExtent> openExtentsMappingStorageErrors(const std::exception_ptr& fallback,
                                                        const NativeManifest& manifest);
std::vector<PartExtent> planMappingStorageErrors(const std::exception_ptr& fallback, const PayloadReader& reader,
                                                 std::uint64_t offset, std::uint64_t length);
std::shared_ptr<PayloadReader> openReaderMappingStorageErrors(const std::exception_ptr& fallback,
                                                              PayloadDescriptor descriptor,
                                                              std::vector<CipherPart> extents);
crypto::Bytes readMappingStorageErrors(const std::exception_ptr& fallback, PayloadReader& reader,
                                       std::uint64_t offset, std::uint64_t length, std::vector<CipherPart> extents);

}  // namespace riduve
