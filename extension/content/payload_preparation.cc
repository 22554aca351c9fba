/*
 * Wraps the payload core's create, plan, open and read operations so that their failures leave
 * translated, and turns a finished session into a checked NativePreparedPayload. For a new payload
 * the order is beginSession, then appendMappingStorageErrors for the content, then finish, which
 * hands the core's report to the constructor. The constructor compares that report with the
 * source, the computed layout and the output directory, and throws at the first disagreement. The
 * wrappers keep no state of their own; progress lives in the session or reader the caller passes
 * in.
 */
#include "extension/content/payload_preparation.h"

#include <cerrno>
#include <cstdio>
#include <set>

#include <optional>

#include "core/core_error.h"
#include "core/payload_layout.h"
#include "platform/crypto/sha256.h"
#include "platform/runtime/task_local.h"
#include "shared/foundation/core_services.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_source.h"
#include "shared/foundation/payload_entry.h"
#include "shared/foundation/posix_error.h"

namespace riduve {

namespace {

constexpr std::size_t kPartDigestLength = 32;
constexpr std::size_t kMaxIdentityBytes = 256;

// Runs `operation` with its failure translated.
template <typename Operation>
auto mapped(const std::exception_ptr& fallback, Operation&& operation) {
  // The callback given to withCoreFailures returns nothing, so the value travels out through this
  // optional, which also spares the result type a default constructor. The dereference below
  // relies on a failed operation leaving by exception.
  std::optional<decltype(operation())> result;
  NativeCrypto::withCoreFailures([&] { result.emplace(operation()); }, fallback);
  return std::move(*result);
}

}  // namespace

std::string payloadPartName(std::size_t index) {
  char name[32];
  // The width is a minimum, not a limit: 7 gives "part-007" and 1000 gives "part-1000".
  std::snprintf(name, sizeof name, "part-%03zu", index);
  return name;
}

void appendMappingStorageErrors(const std::exception_ptr& fallback, CreateSession& session, crypto::Bytes bytes) {
  // Calls withCoreFailures directly because mapped needs a result value to store, and
  // std::optional cannot hold void.
  NativeCrypto::withCoreFailures([&] { session.append(std::move(bytes)); }, fallback);
}

CreatedPayload finishMappingStorageErrors(const std::exception_ptr& fallback, CreateSession& session,
                                          crypto::Bytes plainDigest) {
  return mapped(fallback, [&] { return session.finish(std::move(plainDigest)); });
}

std::vector<PartExtent> openExtentsMappingStorageErrors(const std::exception_ptr& fallback,
                                                        const NativeManifest& manifest) {
  return mapped(fallback, [&] { return open_extents(manifest.size, manifest.cipherSize); });
}

std::vector<PartExtent> planMappingStorageErrors(const std::exception_ptr& fallback, const PayloadReader& reader,
                                                 std::uint64_t offset, std::uint64_t length) {
  return mapped(fallback, [&] { return reader.plan(offset, length); });
}

std::shared_ptr<PayloadReader> openReaderMappingStorageErrors(const std::exception_ptr& fallback,
                                                              PayloadDescriptor descriptor,
                                                              std::vector<CipherPart> extents) {
  // The lambda moves the captured arguments out, so it must run once only; a second run would pass
  // on moved-from values.
  return mapped(fallback,
                [&] { return PayloadReader::open(std::move(descriptor), std::move(extents)); });
}

crypto::Bytes readMappingStorageErrors(const std::exception_ptr& fallback, PayloadReader& reader,
                                       std::uint64_t offset, std::uint64_t length, std::vector<CipherPart> extents) {
  return mapped(fallback, [&] { return reader.read(offset, length, std::move(extents)); });
}

std::uint64_t NativePreparedPayload::diskBytes(std::uint64_t size, std::uint64_t block) {
  // Counts the largest prefix because the real one is not known from the size alone. A cipher
  // length of 20 MiB with 8 MiB parts gives two full parts and a remainder of 4 MiB, each rounded
  // separately.
  const std::uint64_t cipher = kMaxPrefix + core::stream_length(size);
  return cipher / kPartSize * NativeProfile::roomOnDisk(kPartSize, block) +
         NativeProfile::roomOnDisk(cipher % kPartSize, block);
}

std::shared_ptr<CreateSession> NativePreparedPayload::beginSession(std::uint64_t size,
                                                                   const std::filesystem::path& directory) {
  return CreateSession::begin(size, NativeSource::canonicalPath(directory).string());
}

NativePreparedPayload NativePreparedPayload::finish(CreateSession& session, const NativeSourceDescriptor& source,
                                                    const std::filesystem::path& directory) {
  // Only the core's finish runs under the translation; a NativeFailure from the constructor below
  // reaches the caller unchanged.
  const CreatedPayload created = finishMappingStorageErrors(std::make_exception_ptr(PosixError(EIO, "finish")),
                                                            session, source.plaintextDigest);
  return NativePreparedPayload(created, source, directory);
}

NativePreparedPayload::NativePreparedPayload(const CreatedPayload& created, const NativeSourceDescriptor& source,
                                             const std::filesystem::path& directory) {
  const PayloadDescriptor& d = created.descriptor;
  PayloadLayout layout;
  try {
    layout = payload_layout(d.size, d.cipherSize);
  } catch (...) {
    throw NativeFailure::validation(kUnit, kLineLayout);
  }
  // The digest length is tested as well as equality, since two equal digests of a wrong length
  // would otherwise pass.
  if (d.identity.empty() || d.identity.size() > kMaxIdentityBytes || d.size != source.size ||
      d.plainDigest.size() != kPartDigestLength || d.plainDigest != source.plaintextDigest)
    throw NativeFailure::validation(kUnit, kLineSource);

  const NativePrefixEntry prefixEntry(created.prefix);
  std::vector<std::uint64_t> lengths;
  for (const auto& part : created.parts) lengths.push_back(part.length);
  // Comparing whole vectors also settles the number and order of the parts, so the loop below need
  // not look at lengths.
  if (static_cast<std::uint64_t>(prefixEntry.prefixLength) != layout.prefixLength ||
      lengths != layout.partLengths || d.prefixDigest != prefixEntry.digest)
    throw NativeFailure::validation(kProfileUnit, kLineAgreement);

  const std::string outputDirectory = NativeSource::canonicalPath(directory).string();
  std::set<std::string> seen;
  std::vector<NativePayloadPart> checked;
  for (std::size_t i = 0; i < created.parts.size(); ++i) {
    const PayloadPart& part = created.parts[i];
    const std::filesystem::path path(part.path);
    // Both directories go through canonicalPath before they are compared. The name is tied to the
    // index, so the part at index 2 must be "part-002" and a reordered list is refused. The insert
    // runs only after the place and name have passed.
    if (NativeSource::canonicalPath(path.parent_path()).string() != outputDirectory ||
        path.filename().string() != payloadPartName(i) || !seen.insert(part.path).second ||
        part.digest.size() != kPartDigestLength)
      throw NativeFailure::validation(kUnit, kLinePart);
    // Keeps the path as the core reported it, not its canonical form.
    checked.push_back({path, part.digest, part.length});
  }
  throwIfCancelled();

  // Members are filled only after every check and the cancellation point, so a throw yields no
  // object. The parameter hides the member of the same name, hence the explicit this.
  this->source = source;
  identity = d.identity;
  prefix = created.prefix;
  ciphertextLength = d.cipherSize;
  parts = std::move(checked);
}

}  // namespace riduve
