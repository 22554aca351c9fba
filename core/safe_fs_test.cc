/*
 * Tests path checking, directory opening that refuses links, and the creation, publication and
 * removal of files inside a held directory. Tests that touch the disk build their entries in a
 * fresh TempDir, mostly through std::filesystem and write_file, and then compare what the code
 * under test reports with what is really there. A HeldDirectory from open_directory is what the
 * entry and partial file calls work on, so it is obtained first. A partial file is created under a
 * generated name and then published under its final one.
 */
#include "core/safe_fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/core_testing.h"
#include "core/partial_files.h"

namespace riduve::core {
namespace {

using Code = CoreError::Code;
using riduve::testing::names_in;
using riduve::testing::read_file;
using riduve::testing::TempDir;

TEST(CheckPath, AcceptsOnlyPlainAbsolutePaths) {
  // Only whole "." and ".." components are refused, so the last two rows, whose names merely begin
  // with dots, pass.
  const std::pair<std::string, bool> cases[] = {
      {"/a/b", true},    {"/a", true},     {"a/b", false},    {"/", false},       {"", false},
      {"//a", false},    {"/a//b", false}, {"/a/b/", false},  {"/a/./b", false},  {"/a/../b", false},
      {"/..", false},    {"/.", false},    {"/a/.b", true},   {"/a/..b", true},
  };
  for (const auto& [path, accepted] : cases) EXPECT_EQ(fs::check_path(path), accepted) << path;
}

TEST(OpenDirectory, WalksWithoutFollowingLinks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  std::filesystem::create_directory_symlink(dir / "a", dir / "link");
  testing::write_file(dir / "file", crypto::Bytes{1});
  EXPECT_NO_THROW(fs::open_directory(dir.str() + "/a/b", false));
  EXPECT_NO_THROW(fs::open_directory(dir.str() + "/a/b", true));
  // The row with a NUL is built with an explicit length of 4. A plain literal would end at "/a", a
  // directory that exists here and would open.
  const struct {
    std::string path;
    Code expected;
  } cases[] = {
      {dir.str() + "/link/b", Code::InvalidInput},  // a link in the middle
      {dir.str() + "/link", Code::InvalidInput},    // a link at the end
      {dir.str() + "/file", Code::InvalidInput},
      {dir.str() + "/file/x", Code::InvalidInput},
      {dir.str() + "/missing", Code::NotFound},
      {dir.str() + "/missing/b", Code::NotFound},
      {dir.str() + "/a/b/", Code::InvalidInput},
      {dir.str() + std::string("/a\0b", 4), Code::InvalidInput},
  };
  for (const auto& c : cases) {
    for (bool readable : {false, true}) {
      SCOPED_TRACE(c.path + (readable ? " readable" : ""));
      EXPECT_CORE_ERROR(fs::open_directory(c.path, readable), c.expected);
    }
  }
}

TEST(EntryExists, AnswersTrueForAnyEntry) {
  TempDir dir;
  const fs::HeldDirectory held = fs::open_directory(dir.str(), true);
  EXPECT_FALSE(fs::entry_exists(held, "x"));
  // The link's target does not exist, so a lookup that followed links would report the name as
  // absent.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(fs::entry_exists(held, "dangling"));
  std::filesystem::create_directory(dir / "d");
  EXPECT_TRUE(fs::entry_exists(held, "d"));
  EXPECT_TRUE(fs::entry_exists(held, std::string("a\0b", 3)));  // not certainly absent
}

TEST(RemoveIfSame, RemovesOnlyThatVeryFile) {
  TempDir dir;
  const fs::HeldDirectory held = fs::open_directory(dir.str(), true);
  testing::write_file(dir / "f", crypto::Bytes{1});
  const struct stat first = fs::stat_at(held.descriptor.get(), "f");
  std::filesystem::remove(dir / "f");
  testing::write_file(dir / "f", crypto::Bytes{2});
  // Another file under the same name is spared...
  const struct stat second = fs::stat_at(held.descriptor.get(), "f");
  // The filesystem may give the freed inode number to the new file. The two are then
  // indistinguishable by device and inode, so this half is skipped.
  if (second.st_ino != first.st_ino) {
    fs::remove_if_same(held, "f", first.st_dev, first.st_ino);
    EXPECT_TRUE(std::filesystem::exists(dir / "f"));
  }
  // ...the file itself goes.
  fs::remove_if_same(held, "f", second.st_dev, second.st_ino);
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
}

TEST(PartialFiles, CreationSkipsTakenNames) {
  TempDir dir;
  const fs::HeldDirectory held = fs::open_directory(dir.str(), true);
  // Take the next few names this process would use.
  const decrypt::PartialFile probe = decrypt::create_partial_file(held);
  // The counter follows the last dash. If the probe ended in 4, next is 5, the loop takes 5, 6 and
  // 7, and the new file must get 8.
  const std::uint64_t next = std::stoull(probe.name.substr(probe.name.rfind('-') + 1)) + 1;
  for (std::uint64_t i = next; i < next + 3; ++i) {
    testing::write_file(dir / decrypt::partial_name(getpid(), i), crypto::Bytes{7});
  }
  const decrypt::PartialFile file = decrypt::create_partial_file(held);
  EXPECT_EQ(file.name, decrypt::partial_name(getpid(), next + 3));
  struct stat status = fs::stat_at(held.descriptor.get(), file.name);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The planted byte survives, so creation neither truncated nor reused the taken file.
  EXPECT_EQ(read_file(dir / decrypt::partial_name(getpid(), next)), crypto::Bytes{7});
}

TEST(PartialFiles, PublishingNeverReplaces) {
  TempDir dir;
  const fs::HeldDirectory held = fs::open_directory(dir.str(), true);
  const decrypt::PartialFile file = decrypt::create_partial_file(held);
  testing::write_file(dir / "final", crypto::Bytes{5});
  // Caught by hand because the test also compares the converted error code, not just the exception
  // type.
  try {
    decrypt::publish_partial(held, file.name, "final");
    ADD_FAILURE() << "published over an existing file";
  } catch (const IoError& error) {
    EXPECT_EQ(from_io_error(error), CoreError(Code::AlreadyExists));
  }
  EXPECT_EQ(read_file(dir / "final"), crypto::Bytes{5});
  // A refused publication leaves the partial file in place, which lets the next call publish it
  // under a free name.
  EXPECT_TRUE(std::filesystem::exists(dir / file.name));
  decrypt::publish_partial(held, file.name, "other");
  // The exact listing also shows that publishing removed the partial name.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"final", "other"}));
}

}  // namespace
}  // namespace riduve::core
