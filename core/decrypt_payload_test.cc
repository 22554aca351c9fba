/*
 * Runs decrypt_payload and remove_abandoned_partials on real files in temporary directories and
 * compares the error codes and the names left behind. The fixture builds a valid payload in one
 * directory and decrypts into another, which starts out empty. The table tests spoil one thing per
 * row and expect a given CoreError and no output. Races are staged through seams::part_opened, a
 * global hook that a test must clear again before the locals it captures go away.
 */
#include "core/decrypt_payload.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>


#include "core/core_testing.h"
#include "core/partial_files.h"
#include "core/test_seams.h"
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

// The pid of a process that has certainly ended.
pid_t ended_pid() {
  const pid_t child = fork();
  // _exit skips the exit handlers and stdio flushing that the child inherited from the test
  // process.
  if (child == 0) _exit(0);
  // Reaping matters: until it is waited for, an ended child still occupies its pid as a zombie.
  waitpid(child, nullptr, 0);
  return child;
}

class DecryptPayloadTest : public ::testing::Test {
 protected:
  void make(std::size_t size) {
    plain_ = pattern(size, 3);
    payload_ = create_payload(parts_.str(), plain_);
  }
  std::string dest() const { return out_.str() + "/plain"; }
  // Nothing was published and no partial file is left.
  void expect_nothing_written() const { EXPECT_TRUE(names_in(out_.path()).empty()); }

  // Parts and output are kept apart so that names_in(out_) lists no part files.
  TempDir parts_, out_;
  crypto::Bytes plain_;
  CreatedPayload payload_;
};

// With size 0 the first read asks for one byte and gets none, so no block is written and the
// digest is that of no bytes at all.
TEST_F(DecryptPayloadTest, EmptyPayloadGivesAnEmptyFile) {
  make(0);
  decrypt_payload(payload_.descriptor, payload_.parts, dest());
  EXPECT_TRUE(read_file(dest()).empty());
  EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"plain"});
}

// Two parts are enough here: every case is refused before a part is read.
TEST_F(DecryptPayloadTest, RefusesBadArgumentsBeforeTouchingFiles) {
  make(8'400'000);  // a part of 8 MiB and a shorter one
  const std::vector<PayloadPart>& good = payload_.parts;
  // Each row changes fresh copies of the arguments. The rows expecting NotFound or SizeMismatch,
  // and those with a bad identity, keep the other arguments valid so that the earlier checks let
  // them through.
  const struct {
    const char* name;
    std::function<void(PayloadDescriptor&, std::vector<PayloadPart>&, std::string&)> change;
    Code expected;
  } cases[] = {
      {"short plain digest", [](auto& d, auto&, auto&) { d.plainDigest.pop_back(); }, Code::InvalidInput},
      {"short prefix digest", [](auto& d, auto&, auto&) { d.prefixDigest.push_back(0); }, Code::InvalidInput},
      {"size above the allowance", [](auto& d, auto&, auto&) { d.size = 1'000'000'001; }, Code::InvalidInput},
      {"no parts", [](auto&, auto& p, auto&) { p.clear(); }, Code::InvalidInput},
      {"121 parts", [](auto&, auto& p, auto&) { p.resize(121, p[0]); }, Code::InvalidInput},
      {"relative destination", [](auto&, auto&, auto& dest) { dest = "plain"; }, Code::InvalidInput},
      {"destination with ..", [](auto&, auto&, auto& dest) { dest = dest + "/../x"; }, Code::InvalidInput},
      {"lengths that are no layout", [](auto&, auto& p, auto&) { p[0].length -= 1; }, Code::InvalidInput},
      // Declared lengths far beyond any payload are refused by arithmetic,
      // not by building a list as long as they say.
      {"one part of 2^60 bytes",
       [](auto&, auto& p, auto&) {
         p.resize(1);
         // At 8 MiB a part, a list built from this length would have 2^37 entries.
         p[0].length = std::uint64_t{1} << 60;
       },
       Code::InvalidInput},
      {"lengths that sum to 2^64 - 1",
       [](auto&, auto& p, auto&) {
         p.resize(2);
         // The sum itself just fits into 64 bits, but rounding it up to whole parts would wrap:
         // adding 8,388,607 gives 8,388,606, which divides to 0 parts. The limit on the total has
         // to refuse it first.
         p[1].length = UINT64_MAX - p[0].length;
       },
       Code::InvalidInput},
      {"lengths that overflow",
       [](auto&, auto& p, auto&) {
         p.resize(2);
         // Adding this to the first part's 8,388,608 would wrap to 8,388,607, a harmless-looking
         // total, so the length must be compared before it is added.
         p[1].length = UINT64_MAX;
       },
       Code::InvalidInput},
      {"121 parts of 8 MiB",
       [](auto&, auto& p, auto&) {
         p.resize(121, p[0]);
         // Distinct paths rule out the duplicate check, and equal full lengths have the shape of a
         // layout, so the row is about the number of parts.
         for (std::size_t i = 0; i < p.size(); ++i) p[i].path = p[0].path + std::to_string(i);
       },
       Code::InvalidInput},
      {"parts in two directories", [&](auto&, auto& p, auto&) { p[1].path = out_.str() + "/part-001"; },
       Code::InvalidInput},
      {"a part listed twice", [](auto&, auto& p, auto&) { p[1].path = p[0].path; }, Code::InvalidInput},
      {"a part path with ..", [&](auto&, auto& p, auto&) { p[1].path = parts_.str() + "/../part-001"; },
       Code::InvalidInput},
      {"a short part digest", [](auto&, auto& p, auto&) { p[1].digest.pop_back(); }, Code::InvalidInput},
      {"destination is a part", [](auto&, auto& p, auto& dest) { dest = p[1].path; }, Code::InvalidInput},
      {"destination named like a partial file",
       [&](auto&, auto&, auto& dest) { dest = out_.str() + "/.riduve-partial-1-1"; }, Code::InvalidInput},
      {"lower-case identity",
       [](auto& d, auto&, auto&) {
         for (char& c : d.identity) c = static_cast<char>(std::tolower(c));
       },
       Code::InvalidInput},
      {"padded identity", [](auto& d, auto&, auto&) { d.identity = " " + d.identity; }, Code::InvalidInput},
      {"missing parts directory", [&](auto&, auto& p, auto&) {
         // All parts move to the same missing directory; moving one alone would be refused earlier
         // as parts in two directories.
         for (auto& part : p) part.path = parts_.str() + "/gone/" + part.path.substr(part.path.rfind('/') + 1);
       }, Code::NotFound},
      {"missing destination directory", [&](auto&, auto&, auto& dest) { dest = out_.str() + "/gone/plain"; },
       Code::NotFound},
      {"cipher size too short", [](auto& d, auto&, auto&) { d.cipherSize = 10; }, Code::SizeMismatch},
      {"parts not the layout of the cipher size", [](auto& d, auto&, auto&) { d.cipherSize += 1; },
       Code::SizeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadDescriptor descriptor = payload_.descriptor;
    std::vector<PayloadPart> parts = good;
    std::string destination = dest();
    c.change(descriptor, parts, destination);
    EXPECT_CORE_ERROR(decrypt_payload(descriptor, parts, destination), c.expected);
    // Holds for each row: the refusals come before a partial file is created.
    expect_nothing_written();
  }
}

TEST_F(DecryptPayloadTest, RefusesDamagedOrMisplacedParts) {
  make(25'200'000);  // parts 0, 1, 2 of 8 MiB and a shorter part 3
  const auto& p = payload_.parts;
  TempDir other;
  // A well-formed identity that passes parse_identity, so the failure has to come from opening the
  // header with the wrong key.
  const std::string other_identity = create_payload(other.str(), pattern(1)).descriptor.identity;
  // Swapping entries moves path, length and digest together, so each part still matches its own
  // digest. With parts 0 and 1 swapped the prefix comes from the wrong file and its digest fails;
  // with 1 and 2 swapped the prefix is right, and it takes a chunk that does not open to notice.
  const struct {
    const char* name;
    std::function<void(PayloadDescriptor&, std::vector<PayloadPart>&)> change;
    Code expected;
  } cases[] = {
      {"first two parts swapped", [&](auto&, auto& parts) { std::swap(parts[0], parts[1]); }, Code::DigestMismatch},
      {"two later parts swapped", [&](auto&, auto& parts) { std::swap(parts[1], parts[2]); }, Code::DecryptionFailed},
      {"another payload's identity", [&](auto& d, auto&) { d.identity = other_identity; }, Code::DecryptionFailed},
      {"wrong prefix digest", [](auto& d, auto&) { d.prefixDigest[5] ^= 1; }, Code::DigestMismatch},
      {"wrong part digest", [](auto&, auto& parts) { parts[3].digest[0] ^= 1; }, Code::DigestMismatch},
      {"wrong plaintext digest", [](auto& d, auto&) { d.plainDigest[0] ^= 1; }, Code::DigestMismatch},
      {"missing part file", [&](auto&, auto& parts) { parts[3].path = parts_.str() + "/part-999"; }, Code::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadDescriptor descriptor = payload_.descriptor;
    std::vector<PayloadPart> parts = p;
    c.change(descriptor, parts);
    EXPECT_CORE_ERROR(decrypt_payload(descriptor, parts, dest()), c.expected);
    // The rows that fail after the prefix check had a partial file by then, so an empty directory
    // shows that it was removed. The missing part 3 is such a row, since parts are opened one by
    // one.
    expect_nothing_written();
  }
}

// Changes to the part files themselves, each undone afterwards.
TEST_F(DecryptPayloadTest, RefusesChangedPartFiles) {
  make(16'800'000);  // parts 0 and 1 of 8 MiB and a shorter part 2
  const std::string last = payload_.parts.back().path;
  const std::string middle = payload_.parts[1].path;
  // Kept in memory to restore the files after each row.
  const crypto::Bytes last_bytes = read_file(last);
  const crypto::Bytes middle_bytes = read_file(middle);
  const struct {
    const char* name;
    std::function<void()> change;
    Code expected;
  } cases[] = {
      {"last byte changed",
       [&] {
         crypto::Bytes b = last_bytes;
         b.back() ^= 1;
         testing::write_file(last, b);
       },
       // The part's end, and so its digest check, comes before the last
       // chunk is complete.
       Code::DigestMismatch},
      {"a byte in the middle changed",
       [&] {
         crypto::Bytes b = middle_bytes;
         // Near the start of an 8 MiB part, so the damaged chunk fails to open before the digest
         // at the part's end can be reported.
         b[1000] ^= 1;
         testing::write_file(middle, b);
       },
       Code::DecryptionFailed},
      {"a part one byte longer",
       [&] {
         crypto::Bytes b = last_bytes;
         // Found when the part is opened, by comparing the file's size with the declared length.
         b.push_back(0);
         testing::write_file(last, b);
       },
       Code::SizeMismatch},
      {"a part replaced by a link to an identical copy",
       [&] {
         // The copy lies beside the output directory, not in it, so expect_nothing_written still
         // sees an empty directory.
         testing::write_file(out_.str() + "-copy", middle_bytes);
         std::filesystem::remove(middle);
         // Bytes, length and digest would all match through the link, so the link itself has to be
         // the reason for refusal.
         std::filesystem::create_symlink(out_.str() + "-copy", middle);
       },
       Code::InvalidInput},
      {"a part replaced by a directory",
       [&] {
         std::filesystem::remove(middle);
         // A directory can be opened for reading, so the open alone does not refuse it; the file
         // type has to be looked at.
         std::filesystem::create_directory(middle);
       },
       Code::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_CORE_ERROR(decrypt_payload(payload_.descriptor, payload_.parts, dest()), c.expected);
    expect_nothing_written();
    // Clears whatever the row left under this name, a directory included. A link must go before
    // the bytes are restored, or the write would follow it to the copy.
    std::filesystem::remove_all(middle);
    std::filesystem::remove(out_.str() + "-copy");
    testing::write_file(middle, middle_bytes);
    testing::write_file(last, last_bytes);
  }
  // The restored files are new on disk but hold the same bytes. Success here shows that the rows
  // failed for their changes and not for a payload that was bad from the start.
  EXPECT_NO_THROW(decrypt_payload(payload_.descriptor, payload_.parts, dest()));
  EXPECT_EQ(read_file(dest()), plain_);
}

// A payload cut after a whole chunk, with a descriptor and part list that
// agree with the cut: every digest matches, but the stream no longer ends
// with its final chunk.
TEST_F(DecryptPayloadTest, RefusesAStreamCutAtAChunkBoundary) {
  make(200'000);  // chunks of 65,536 x 3 and 3,392
  crypto::Bytes file = read_file(payload_.parts[0].path);
  // Removes the last chunk, 3,392 bytes of ciphertext and its 16-byte tag, and leaves three full
  // chunks.
  file.erase(file.end() - (3'392 + 16), file.end());
  const std::string cut = parts_.str() + "/cut";
  testing::write_file(cut, file);
  PayloadDescriptor descriptor = payload_.descriptor;
  // 196,608 bytes, what the three remaining chunks hold. prefixDigest stays as it was, because the
  // start of the file is untouched.
  descriptor.size = 3 * 65'536;
  descriptor.cipherSize = file.size();
  descriptor.plainDigest = sha(crypto::ByteView(plain_).first(3 * 65'536));
  // In the age format the last chunk is sealed with a nonce that marks it as final. The third
  // chunk was not sealed so, and it cannot pass for the end of the stream.
  EXPECT_CORE_ERROR(decrypt_payload(descriptor, {PayloadPart{cut, file.size(), sha(file)}}, dest()),
                    Code::DecryptionFailed);
  expect_nothing_written();
}

// A part's status changes after it was opened, while it is read. A new
// modification time leaves the bytes as they were, so only the end-of-part
// check can see it. (It is set one second on, not to "now": the clock may
// not have moved since the part was opened.)
TEST_F(DecryptPayloadTest, NoticesAPartModifiedWhileRead) {
  make(16'800'000);  // parts 0, 1 and 2
  // Covers the first, a middle and the last part, because each has its end check reached in a
  // different way: with more parts to follow, or at the end of the stream.
  for (std::size_t touched = 0; touched < payload_.parts.size(); ++touched) {
    SCOPED_TRACE(touched);
    // The hook runs after open_part has taken the file's status, so the new time differs from the
    // recorded one. It captures `touched` by reference and is cleared within the same round.
    core::seams::part_opened = [&](std::size_t index) {
      if (index != touched) return;
      const std::string& path = payload_.parts[index].path;
      std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
    };
    EXPECT_CORE_ERROR(decrypt_payload(payload_.descriptor, payload_.parts, dest()), Code::SourceChanged);
    core::seams::part_opened = nullptr;
    expect_nothing_written();
  }
}

TEST_F(DecryptPayloadTest, NeverReplacesTheDestination) {
  make(1000);
  // One byte that differs from the payload, so that the last check can tell whether the file was
  // overwritten.
  testing::write_file(dest(), crypto::Bytes{9});
  EXPECT_CORE_ERROR(decrypt_payload(payload_.descriptor, payload_.parts, dest()), Code::AlreadyExists);
  EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"plain"});
  // A dangling link is an existing name too.
  std::filesystem::create_symlink(out_.str() + "/nowhere", out_.str() + "/link");
  // An existence test that follows links would report this name as free.
  EXPECT_CORE_ERROR(decrypt_payload(payload_.descriptor, payload_.parts, out_.str() + "/link"), Code::AlreadyExists);
  EXPECT_EQ(read_file(dest()), crypto::Bytes{9});
}

// Someone else creates the destination while the payload is decrypted:
// exactly one of the two wins and no partial file remains.
TEST_F(DecryptPayloadTest, DestinationAppearingDuringDecryptionWins) {
  make(8'400'000);  // two parts
  // The last part is opened after the partial file was created.
  core::seams::part_opened = [&](std::size_t index) {
    if (index + 1 == payload_.parts.size()) testing::write_file(dest(), crypto::Bytes{1});
  };
  // The destination was still free at the early check, so this error comes from publishing, after
  // the whole payload was decrypted.
  EXPECT_CORE_ERROR(decrypt_payload(payload_.descriptor, payload_.parts, dest()), Code::AlreadyExists);
  core::seams::part_opened = nullptr;
  EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"plain"});
  // The other writer's byte is intact, so publishing did not replace it.
  EXPECT_EQ(read_file(dest()), crypto::Bytes{1});
}

TEST_F(DecryptPayloadTest, CleansUpPartialFilesOfEndedProcesses) {
  make(1000);
  const std::string dead = core::decrypt::partial_name(ended_pid(), 0);
  // Carries this process's pid: such a file may belong to another decryption still under way and
  // has to stay.
  const std::string alive = core::decrypt::partial_name(getpid(), 999);
  testing::write_file(out_ / dead, crypto::Bytes{1});
  testing::write_file(out_ / alive, crypto::Bytes{2});
  decrypt_payload(payload_.descriptor, payload_.parts, dest());
  EXPECT_EQ(names_in(out_.path()), (std::vector<std::string>{alive, "plain"}));
}

TEST(RemoveAbandonedPartials, RemovesOnlyFilesOfEndedProcesses) {
  TempDir dir;
  const pid_t dead = ended_pid();
  const std::vector<std::string> removed = {core::decrypt::partial_name(dead, 0),
                                            core::decrypt::partial_name(dead, 12),
                                            ".riduve-partial-0" + std::to_string(dead) + "-3"};  // leading zero
  // Besides the running processes, these are near misses of the name format: no counter, a
  // negative or zero pid, an empty counter, a letter after it, no leading dot. 2147483648 is one
  // above the largest signed 32-bit value, and the twenty nines do not fit into 64 bits.
  const std::vector<std::string> kept = {
      core::decrypt::partial_name(getpid(), 0),  // this process
      core::decrypt::partial_name(1, 0),         // a running process
      ".riduve-partial-" + std::to_string(dead),
      ".riduve-partial--1",
      ".riduve-partial-" + std::to_string(dead) + "-",
      ".riduve-partial-" + std::to_string(dead) + "-1x",
      ".riduve-partial-0-1",
      ".riduve-partial-2147483648-1",
      ".riduve-partial-99999999999999999999-1",
      "riduve-partial-" + std::to_string(dead) + "-1",
  };
  for (const auto& name : removed) testing::write_file(dir / name, crypto::Bytes{1});
  for (const auto& name : kept) testing::write_file(dir / name, crypto::Bytes{1});
  // Not regular files: kept even though their process has ended.
  const std::string as_dir = core::decrypt::partial_name(dead, 100);
  const std::string as_link = core::decrypt::partial_name(dead, 101);
  std::filesystem::create_directory(dir / as_dir);
  // Points to a name that does not exist, so the entry has to be judged as a link without being
  // followed.
  std::filesystem::create_symlink(dir / "nowhere", dir / as_link);

  remove_abandoned_partials(dir.str());
  std::vector<std::string> expected = kept;
  expected.push_back(as_dir);
  expected.push_back(as_link);
  // names_in is compared as a whole list, so the expected names must be in sorted order too.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(RemoveAbandonedPartials, RefusesBadDirectories) {
  TempDir dir;
  EXPECT_CORE_ERROR(remove_abandoned_partials(dir.str() + "/missing"), Code::NotFound);
  EXPECT_CORE_ERROR(remove_abandoned_partials("relative"), Code::InvalidInput);
  // Leads to an existing directory that would be accepted by its own path, so the link is the sole
  // ground for refusal.
  std::filesystem::create_directory_symlink(dir.path(), dir.str() + "/link");
  EXPECT_CORE_ERROR(remove_abandoned_partials(dir.str() + "/link"), Code::InvalidInput);
}

}  // namespace
}  // namespace riduve
