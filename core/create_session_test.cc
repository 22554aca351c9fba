/*
 * Exercises payload creation in real temporary directories, through the session and through the
 * copy from a source file. Successful payloads are read back from disk, compared with the layout
 * and decrypted again. Failing ones are checked for their error code and for an output directory
 * that holds none of the failed creation's part files. The source-change cases depend on a global
 * hook that runs between blocks, so it has to be cleared after each use.
 */
#include "core/create_session.h"
#include "core/test_seams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "core/core_testing.h"
#include "core/decrypt_payload.h"
#include "core/identity.h"
#include "core/part_writer.h"
#include "core/payload_layout.h"

namespace riduve {
namespace {

using Code = CoreError::Code;
using testing::create_payload;
using testing::names_in;
using testing::pattern;
using testing::read_file;
using testing::sha;
using testing::TempDir;

// Reads the parts back from disk in list order, which yields the whole cipher text.
crypto::Bytes concatenated(const CreatedPayload& payload) {
  crypto::Bytes all;
  for (const PayloadPart& part : payload.parts) {
    const crypto::Bytes bytes = read_file(part.path);
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  return all;
}

// The payload's parts are what the descriptor and the layout say, and they
// decrypt back to the plaintext.
void expect_consistent(const CreatedPayload& payload, const crypto::Bytes& plain, const std::string& dir) {
  EXPECT_EQ(payload.descriptor.size, plain.size());
  EXPECT_EQ(payload.descriptor.plainDigest, sha(plain));
  EXPECT_NO_THROW(validate_identity(payload.descriptor.identity));
  const PayloadLayout layout = payload_layout(plain.size(), payload.descriptor.cipherSize);
  EXPECT_EQ(layout.prefixLength, payload.prefix.size());
  // Stops here on a mismatch, since the loop indexes both vectors by the same count.
  ASSERT_EQ(payload.parts.size(), layout.partLengths.size());
  std::vector<std::string> expected_names;
  for (std::size_t i = 0; i < payload.parts.size(); ++i) {
    const PayloadPart& part = payload.parts[i];
    const crypto::Bytes bytes = read_file(part.path);
    EXPECT_EQ(part.path, dir + "/" + core::part_name(i));
    EXPECT_EQ(part.length, layout.partLengths[i]);
    EXPECT_EQ(bytes.size(), part.length);
    EXPECT_EQ(part.digest, sha(bytes));
    struct stat status {};
    ASSERT_EQ(::stat(part.path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    expected_names.push_back(core::part_name(i));
  }
  // Compares the whole listing, so a leftover or extra file fails too.
  EXPECT_EQ(names_in(dir), expected_names);
  const crypto::Bytes all = concatenated(payload);
  EXPECT_EQ(all.size(), payload.descriptor.cipherSize);
  EXPECT_TRUE(std::equal(payload.prefix.begin(), payload.prefix.end(), all.begin()));
  EXPECT_EQ(payload.descriptor.prefixDigest, sha(payload.prefix));

  TempDir out;
  decrypt_payload(payload.descriptor, payload.parts, out.str() + "/plain");
  EXPECT_EQ(read_file(out / "plain"), plain);
}

TEST(CreateSession, CreatesPayloadsOfEveryShape) {
  // The cipher text is a 184-byte prefix, the plaintext and a 16-byte tag for each chunk of up to
  // 65,536 bytes. For 8,386,376 bytes that is 128 tags, so 184 + 8,386,376 + 2,048 = 8,388,608,
  // one full part. For 20,000,000 bytes it is 306 tags and 20,005,080 in total, which takes two
  // full parts and a third of 3,227,864.
  const struct {
    std::size_t size;
    std::size_t parts;
    std::size_t piece;
  } cases[] = {
      {0, 1, 1},
      {1, 1, 1},
      {65'536, 1, 4096},        // exactly one chunk, no empty extra chunk
      {65'537, 1, 65'537},
      {8'386'376, 1, 1 << 20},  // a cipher text of exactly 8 MiB: no empty second part
      {20'000'000, 3, 3'000'001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const crypto::Bytes plain = pattern(c.size, static_cast<std::uint32_t>(c.size));
    const CreatedPayload payload = create_payload(dir.str(), plain, c.piece);
    EXPECT_EQ(payload.parts.size(), c.parts);
    expect_consistent(payload, plain, dir.str());
  }
}

TEST(CreateSession, EmptyPayloadIsOneShortPart) {
  TempDir dir;
  const CreatedPayload payload = create_payload(dir.str(), {});
  ASSERT_EQ(payload.parts.size(), 1u);
  // Even without plaintext the stream has one chunk: 184 bytes of prefix and the 16-byte tag of an
  // empty chunk.
  EXPECT_EQ(payload.parts[0].length, 184u + 16u);
  EXPECT_EQ(payload.descriptor.cipherSize, 200u);
  EXPECT_EQ(payload.descriptor.size, 0u);
}

TEST(CreateSession, EveryPayloadHasItsOwnIdentity) {
  TempDir a, b;
  const crypto::Bytes plain = pattern(1000);
  // The plaintext is the same on both sides, so only a fresh key pair can make the identities
  // differ.
  EXPECT_NE(create_payload(a.str(), plain).descriptor.identity, create_payload(b.str(), plain).descriptor.identity);
}

// Each failure closes the session and leaves the directory without parts.
TEST(CreateSession, FailuresRemoveThePartsAndCloseTheSession) {
  const crypto::Bytes five = pattern(5);
  const struct {
    const char* name;
    std::function<void(CreateSession&)> fail;
    Code expected;
  } cases[] = {
      {"append beyond the declared size", [](CreateSession& s) { s.append(pattern(10)); }, Code::SizeMismatch},
      {"finish short of the declared size",
       [](CreateSession& s) {
         s.append(pattern(4));
         // The digest is right for these 4 bytes, so only the missing fifth can be at fault.
         s.finish(sha(pattern(4)));
       },
       Code::SizeMismatch},
      {"finish with a 31-byte digest",
       [&](CreateSession& s) {
         s.append(five);
         crypto::Bytes digest = sha(five);
         // All 5 bytes are there and the digest is merely cut to 31, which isolates the length
         // check.
         digest.pop_back();
         s.finish(digest);
       },
       Code::InvalidInput},
      {"finish with a wrong digest",
       [&](CreateSession& s) {
         s.append(five);
         // Full length but taken from other bytes, so it gets past the length check to the
         // comparison.
         s.finish(sha(pattern(5, 2)));
       },
       Code::DigestMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto session = CreateSession::begin(5, dir.str());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"part-000"});
    EXPECT_CORE_ERROR(c.fail(*session), c.expected);
    // The session object is still alive, so the failing call removed the parts, not the
    // destructor.
    EXPECT_TRUE(names_in(dir.path()).empty());
    EXPECT_CORE_ERROR(session->append(five), Code::SessionClosed);
    EXPECT_CORE_ERROR(session->finish(sha(five)), Code::SessionClosed);
    EXPECT_NO_THROW(session->abort());
  }
}

TEST(CreateSession, OneCreationPerDirectoryAtATime) {
  TempDir dir;
  auto first = CreateSession::begin(1, dir.str());
  EXPECT_CORE_ERROR(CreateSession::begin(1, dir.str()), Code::DirectoryInUse);
  first->abort();
  first->abort();  // a second abort does nothing
  EXPECT_TRUE(names_in(dir.path()).empty());
  // The claim went with the aborted payload, although the first session object still exists.
  auto second = CreateSession::begin(1, dir.str());
  second->append({7});
  EXPECT_NO_THROW(second->finish(sha(crypto::Bytes{7})));
}

TEST(CreateSession, RefusesToReplaceAnExistingPart) {
  TempDir dir;
  testing::write_file(dir / "part-000", crypto::Bytes{1, 2, 3});
  EXPECT_CORE_ERROR(CreateSession::begin(1, dir.str()), Code::AlreadyExists);
  // Cleanup after the failure must spare a file that this creation did not make.
  EXPECT_EQ(read_file(dir / "part-000"), (crypto::Bytes{1, 2, 3}));
  // The failed begin left no claim behind.
  std::filesystem::remove(dir / "part-000");
  EXPECT_NO_THROW(CreateSession::begin(1, dir.str()));
}

TEST(CreateSession, ReleasingAnOpenSessionRemovesItsParts) {
  TempDir dir;
  {
    auto session = CreateSession::begin(9'000'000, dir.str());
    session->append(pattern(8'500'000));  // one part written, the next begun
    EXPECT_FALSE(names_in(dir.path()).empty());
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(CreateSession, AbortAfterFinishKeepsTheParts) {
  TempDir dir;
  auto session = CreateSession::begin(3, dir.str());
  session->append(pattern(3));
  const CreatedPayload payload = session->finish(sha(pattern(3)));
  // Both this and the destructor below find the session closed, so the finished parts stay.
  session->abort();
  session.reset();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"part-000"});
}

TEST(CreateSession, RefusesBadDirectoriesAndSizes) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  // The link leads to a usable directory, so the refusals concern the link itself.
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  // The first size is one above the allowance of 1,000,000,000. The path through the link to a
  // missing entry expects InvalidInput, not NotFound, so the link must be what is reported.
  const struct {
    std::uint64_t size;
    std::string path;
    Code expected;
  } cases[] = {
      {1'000'000'001, dir.str(), Code::InvalidInput},
      {1, "relative/dir", Code::InvalidInput},
      {1, dir.str() + "/", Code::InvalidInput},
      {1, dir.str() + "/real/..", Code::InvalidInput},
      {1, dir.str() + "//real", Code::InvalidInput},
      {1, dir.str() + "/link", Code::InvalidInput},  // a symbolic link as the last component
      {1, dir.str() + "/link/x", Code::InvalidInput},
      {1, dir.str() + "/missing", Code::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_CORE_ERROR(CreateSession::begin(c.size, c.path), c.expected);
  }
  EXPECT_TRUE(names_in(dir / "real").empty());
}

TEST(CreateSession, ReplacedOutputDirectoryStopsTheCreation) {
  TempDir dir;
  const std::string out = dir.str() + "/out";
  std::filesystem::create_directory(out);
  // Two parts: the second is made after the directory was replaced.
  const crypto::Bytes plain = pattern(9'000'000);
  auto session = CreateSession::begin(plain.size(), out);
  // The first 1,000,000 bytes stay within the first part; the remaining 8,000,000 go past its end
  // at 8,388,608.
  session->append(crypto::Bytes(plain.begin(), plain.begin() + 1'000'000));
  // Someone moves the directory away and puts another in its place: the next
  // part must not appear in the new directory.
  std::filesystem::rename(out, dir.str() + "/moved");
  std::filesystem::create_directory(out);
  // Writes run on worker threads, so either call may report the failure; both are in one body for
  // that reason.
  EXPECT_CORE_ERROR(
      {
        session->append(crypto::Bytes(plain.begin() + 1'000'000, plain.end()));
        session->finish(sha(plain));
      },
      Code::InvalidInput);
  EXPECT_TRUE(names_in(out).empty());
  // The part file moved along with its directory, so cleanup has to reach it there and not through
  // the old path.
  EXPECT_TRUE(names_in(dir.str() + "/moved").empty());
}

TEST(CreatePayloadFromFile, CreatesFromARegularFile) {
  TempDir src, out;
  const crypto::Bytes plain = pattern(700'000);
  testing::write_file(src / "file", plain);
  // 700,000 bytes normally take three reads of up to 262,144, the last of 175,712, and a fourth
  // that returns zero. The total stays under 1,048,576, so the hash needs no worker job.
  const CreatedPayload payload = create_payload_from_file(src.str() + "/file", plain.size(), sha(plain), out.str());
  expect_consistent(payload, plain, out.str());
}

TEST(CreatePayloadFromFile, RefusesBadSources) {
  TempDir src, out;
  const crypto::Bytes plain = pattern(1000);
  testing::write_file(src / "file", plain);
  std::filesystem::create_symlink(src / "file", src / "link");
  std::filesystem::create_directory(src / "dir");
  crypto::Bytes short_digest = sha(plain);
  short_digest.pop_back();
  const struct {
    std::string path;
    std::uint64_t size;
    crypto::Bytes digest;
    Code expected;
  } cases[] = {
      {src.str() + "/link", 1000, sha(plain), Code::InvalidInput},
      {src.str() + "/dir", 1000, sha(plain), Code::InvalidInput},
      {src.str() + "/missing", 1000, sha(plain), Code::NotFound},
      {src.str() + "/file", 999, sha(plain), Code::SizeMismatch},
      {src.str() + "/file", 1000, short_digest, Code::InvalidInput},
      {src.str() + "/file", 1000, sha(pattern(1000, 9)), Code::DigestMismatch},
      {src.str() + "/file", 1'000'000'001, sha(plain), Code::InvalidInput},
      {"file", 1000, sha(plain), Code::InvalidInput},
      {src.str() + "/../file", 1000, sha(plain), Code::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Only the wrong digest gets as far as writing parts; the other cases fail before the output
    // directory is opened.
    EXPECT_CORE_ERROR(create_payload_from_file(c.path, c.size, c.digest, out.str()), c.expected);
    EXPECT_TRUE(names_in(out.path()).empty());
  }
}

// The source changes once while it is encrypted, after its first block was
// read; the creation must notice and leave nothing behind.
TEST(CreatePayloadFromFile, NoticesASourceThatChanges) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
  } cases[] = {
      // A new modification time, not "now": the clock may not have moved
      // since the file was written.
      {"touched", [](const std::filesystem::path& p) {
         std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(1));
       }},
      {"appended to", [](const std::filesystem::path& p) {
         std::ofstream(p, std::ios::binary | std::ios::app).put('x');
       }},
      {"replaced by a moved file", [](const std::filesystem::path& p) {
         // The new file has the same bytes, so the plaintext digest alone would not notice the
         // swap.
         std::filesystem::rename(p.string() + ".new", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, out;
    // Four blocks of 262,144 bytes, so the change after the first leaves three still to be read.
    const crypto::Bytes plain = pattern(1 << 20);
    testing::write_file(src / "file", plain);
    testing::write_file(src / "file.new", plain);
    core::seams::source_block_read = [&](std::size_t index) {
      // Without the index test, a creation that missed the change would make it again at the next
      // read.
      if (index == 0) c.change(src / "file");
    };
    EXPECT_CORE_ERROR(create_payload_from_file(src.str() + "/file", plain.size(), sha(plain), out.str()),
                      Code::SourceChanged);
    // The hook refers to this round's case and source directory, so it must be cleared before they
    // go out of scope.
    core::seams::source_block_read = nullptr;
    EXPECT_TRUE(names_in(out.path()).empty());
  }
}

}  // namespace
}  // namespace riduve
