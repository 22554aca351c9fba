// Payload preparation over the core's creation sessions: a real payload
// checked and decrypted by the age tool, the failure translation, and the
// checks of a created payload, each refused at its own line.
#include "extension/content/payload_preparation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/stat.h>

#include "core/core_error.h"
#include "core/core_testing.h"
#include "core/payload_layout.h"
#include "platform/fs/testing/whole_file.h"
#include "platform/crypto/sha256.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::expectValidation;

// Copies the fixed-size digest into a crypto::Bytes, the form in which the tests hand digests to
// finish() and compare them with a descriptor.
crypto::Bytes digestOf(crypto::ByteView bytes) {
  const auto digest = crypto::sha256(bytes);
  return {digest.begin(), digest.end()};
}

// Prepares `content` the way the journal does: blocks of 256 KiB appended
// and hashed, then finished against the source.
NativePreparedPayload prepare(const crypto::Bytes& content, const std::filesystem::path& directory) {
  auto session = NativePreparedPayload::beginSession(content.size(), directory);
  const auto fallback = std::make_exception_ptr(PosixError(EIO, "append"));
  // The last block may be short: 1000 bytes give the single block [0, 1000), and 20 MiB give 80
  // full ones. Empty content skips the loop, so finish() then runs on a session that received no
  // append.
  for (std::size_t offset = 0; offset < content.size(); offset += 0x40000) {
    const std::size_t end = std::min(content.size(), offset + 0x40000);
    appendMappingStorageErrors(fallback, *session, crypto::Bytes(content.begin() + static_cast<std::ptrdiff_t>(offset),
                                                                 content.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return NativePreparedPayload::finish(*session, {content.size(), digestOf(content)}, directory);
}

std::string slurp(const std::filesystem::path& path) {
  return testing::wholeFile(path);
}

TEST(PayloadPreparationTest, ASnapshotBecomesPartsThatAgeDecrypts) {
  riduve::testing::TempDir temp;
  const std::filesystem::path out = std::filesystem::path(temp.path()) / "payload";
  std::filesystem::create_directory(out);
  const crypto::Bytes content = NativeProfile::randomBytes(20 * 1024 * 1024);
  const NativePreparedPayload payload = prepare(content, out);

  const PayloadLayout layout = payload_layout(content.size(), payload.ciphertextLength);
  // An assertion rather than an expectation, because the loop below indexes parts 0 to 2 and would
  // read past a shorter vector.
  ASSERT_EQ(payload.parts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(payload.parts[i].url, out / payloadPartName(i));
    EXPECT_EQ(payload.parts[i].length, layout.partLengths[i]);
    // The recorded length and the size on disk are both held against the layout, so a file cut
    // short after its length was noted would show here.
    EXPECT_EQ(std::filesystem::file_size(payload.parts[i].url), layout.partLengths[i]);
  }
  EXPECT_EQ(payload.prefix.size(), layout.prefixLength);
  EXPECT_EQ(payload.source.plaintextDigest, digestOf(content));

  const std::filesystem::path identity = std::filesystem::path(temp.path()) / "identity";
  {
    // The inner scope closes the stream, which puts the identity on disk before age opens the
    // file.
    std::ofstream file(identity);
    file << payload.identity << "\n";
  }
  ::chmod(identity.c_str(), 0600);
  const std::filesystem::path plain = std::filesystem::path(temp.path()) / "plain";
  // The glob stands outside the quotes so that the shell expands it, in sorted order; the
  // zero-padded numbers make that the part order. payload.prefix is not fed in, so the parts alone
  // must form a complete age file. The pipeline's exit status is that of age.
  const std::string command = "cat '" + out.string() + "'/part-* | age -d -i '" + identity.string() + "' > '" +
                              plain.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 20 MiB strings on a mismatch.
  EXPECT_TRUE(slurp(plain) == std::string(content.begin(), content.end()));
}

TEST(PayloadPreparationTest, AnEmptySourceGivesOnePart) {
  riduve::testing::TempDir temp;
  const NativePreparedPayload payload = prepare({}, temp.path());
  ASSERT_EQ(payload.parts.size(), 1u);
  EXPECT_EQ(payload.parts[0].url.filename(), "part-000");
}

TEST(PayloadPreparationTest, PartNames) {
  EXPECT_EQ(payloadPartName(0), "part-000");
  EXPECT_EQ(payloadPartName(119), "part-119");
  // Three digits are a minimum width: 0 is padded to 000, while 1000 keeps its four digits.
  EXPECT_EQ(payloadPartName(1000), "part-1000");
}

TEST(PayloadPreparationTest, AWrongDigestAtFinishIsEIO) {
  riduve::testing::TempDir temp;
  const crypto::Bytes content = NativeProfile::randomBytes(1000);
  auto session = NativePreparedPayload::beginSession(content.size(), temp.path());
  // All 1000 bytes arrive and the size given to finish() matches, so the digest is the one thing
  // left to disagree.
  appendMappingStorageErrors(std::make_exception_ptr(PosixError(EIO, "append")), *session, content);
  try {
    NativePreparedPayload::finish(*session, {content.size(), crypto::Bytes(32, 0)}, temp.path());
    // Reached only when finish() does not throw. An exception of a type other than PosixError
    // passes the handler below and fails the test as well.
    ADD_FAILURE() << "finished";
  } catch (const PosixError& error) {
    EXPECT_EQ(error.code().value(), EIO);
  }
  // A refused payload must not leave its first part behind in the directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(temp.path()) / "part-000"));
}

TEST(PayloadPreparationTest, ReaderOperationsFailWithTheFallback) {
  NativeManifest manifest;
  manifest.size = 10;
  // One byte of ciphertext cannot hold the stream of a 10-byte source, so opening fails with
  // exactly the exception passed in as the fallback.
  manifest.cipherSize = 1;
  riduve::testing::expectFailure(
      [&] { openExtentsMappingStorageErrors(std::make_exception_ptr(NativeFailure::invalidInput()), manifest); },
      NativeFailure::Kind::invalidInput);
  // Only cipherSize changes between the two calls, which ties the earlier failure to the size and
  // not to another field of the sparsely filled manifest.
  manifest.cipherSize = 184 + core::stream_length(10);
  EXPECT_FALSE(openExtentsMappingStorageErrors(std::make_exception_ptr(NativeFailure::invalidInput()), manifest).empty());
}

TEST(PayloadPreparationTest, ACreatedPayloadMustAgreeWithItsSourceAndDirectory) {
  riduve::testing::TempDir temp;
  const std::filesystem::path out = temp.path();
  const crypto::Bytes content = NativeProfile::randomBytes(9 * 1024 * 1024);
  // Drives the session directly instead of through prepare(), because the cases below need the raw
  // CreatedPayload to edit.
  auto session = NativePreparedPayload::beginSession(content.size(), out);
  session->append(content);
  const CreatedPayload created = session->finish(digestOf(content));
  const NativeSourceDescriptor source{content.size(), digestOf(content)};
  // The cases edit parts[1], so two parts are a precondition for the whole table.
  ASSERT_EQ(created.parts.size(), 2u);
  // The unedited payload passes, so a refusal further down can only come from the edit of its
  // case.
  EXPECT_NO_THROW(NativePreparedPayload(created, source, out));

  using P = NativePreparedPayload;
  const std::string unit(P::kUnit);
  struct Case {
    const char* name;
    // Gets both the payload and its source, since a disagreement can be introduced from either
    // side.
    std::function<void(CreatedPayload&, NativeSourceDescriptor&)> edit;
    std::string unit;
    unsigned line;
  };
  // Each edit breaks a single property, and the expected unit and line tell which check refused
  // it. A check moved behind another one would therefore fail its case even though the payload is
  // still refused.
  const std::vector<Case> cases = {
      {"cipher size shorter than the stream", [](auto& c, auto&) { c.descriptor.cipherSize = 1; }, unit, P::kLineLayout},
      {"no identity", [](auto& c, auto&) { c.descriptor.identity.clear(); }, unit, P::kLineSource},
      {"identity of 257 bytes", [](auto& c, auto&) { c.descriptor.identity = std::string(257, 'A'); }, unit,
       P::kLineSource},
      {"other size", [](auto&, auto& s) { ++s.size; }, unit, P::kLineSource},
      {"other digest", [](auto&, auto& s) { s.plaintextDigest[0] ^= 1; }, unit, P::kLineSource},
      {"short prefix", [](auto& c, auto&) { c.prefix.resize(183); }, "NativeProfile", 47},
      {"prefix digest", [](auto& c, auto&) { c.descriptor.prefixDigest[0] ^= 1; }, std::string(P::kProfileUnit),
       P::kLineAgreement},
      {"part lengths", [](auto& c, auto&) { std::swap(c.parts[0].length, c.parts[1].length); },
       std::string(P::kProfileUnit), P::kLineAgreement},
      {"part-000, part-002",
       [&](auto& c, auto&) { c.parts[1].path = (out / "part-002").string(); }, unit, P::kLinePart},
      {"part in a subdirectory",
       [&](auto& c, auto&) { c.parts[1].path = (out / "sub" / "part-001").string(); }, unit, P::kLinePart},
      {"part listed twice", [](auto& c, auto&) { c.parts[1].path = c.parts[0].path; }, unit, P::kLinePart},
      {"short part digest", [](auto& c, auto&) { c.parts[1].digest.resize(31); }, unit, P::kLinePart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case keep one edit, such as the swapped lengths, from leaking into the
    // next.
    CreatedPayload edited = created;
    NativeSourceDescriptor editedSource = source;
    c.edit(edited, editedSource);
    expectValidation([&] { NativePreparedPayload(edited, editedSource, out); }, c.unit, c.line);
  }
}

}  // namespace
}  // namespace riduve
