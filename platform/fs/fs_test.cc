/*
 * Exercises descriptor ownership, the no-follow walk, directory creation and path resolution on a
 * real file system. The PlatformFs tests each get a fresh tree under /tmp: directory "a" with
 * subdirectory "b" and a regular file, and "link" leading to "a". Expected errors are compared as
 * errno values, so the tests fix which kind of refusal a caller sees, not only that one happens.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/directories.h"
#include "platform/fs/file_descriptor.h"
#include "platform/fs/no_follow_walk.h"
#include "platform/fs/resolved_path.h"

namespace riduve::posix {
namespace {

namespace fs = std::filesystem;

class PlatformFs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/riduve-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "a" / "b");
    std::ofstream(dir_ / "a" / "file") << "x";
    fs::create_directory_symlink(dir_ / "a", dir_ / "link");
    for (const auto& part : dir_) {
      // The root is left out because the walk opens "/" itself and refuses a component that holds
      // a slash.
      if (part != "/") base_.push_back(part.string());
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The components of dir_ followed by `more`.
  std::vector<std::string_view> components(std::vector<std::string_view> more) const {
    // The views point into the strings of base_, so they stay good only while the fixture lives
    // and base_ is unchanged.
    std::vector<std::string_view> out(base_.begin(), base_.end());
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  fs::path dir_;
  std::vector<std::string> base_;
};

TEST_F(PlatformFs, TheWalkReachesADirectoryAndReportsTheStepThatFailed) {
  Walk walk = walkNoFollow(components({"a", "b"}), true);
  ASSERT_TRUE(walk.directory.valid());
  struct stat opened {}, named {};
  ASSERT_EQ(::fstat(walk.directory.get(), &opened), 0);
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &named), 0);
  EXPECT_EQ(opened.st_ino, named.st_ino);

  // The length is given because construction from the literal alone would stop at the zero byte
  // and yield "a".
  const std::string zero("a\0b", 3);
  struct Case {
    std::vector<std::string_view> more;
    int error;
    std::size_t step;  // counted from the last component of dir_
  };
  for (const Case& c : {Case{{"link", "b"}, ENOTDIR, 1}, Case{{"link"}, ENOTDIR, 1}, Case{{"missing"}, ENOENT, 1},
                        Case{{"a", "file"}, ENOTDIR, 2}, Case{{"a", zero}, EINVAL, 2}, Case{{"a/b"}, EINVAL, 1},
                        Case{{""}, EINVAL, 1}, Case{{"a", ".."}, EINVAL, 2}, Case{{"."}, EINVAL, 1}}) {
    Walk failed = walkNoFollow(components(c.more), false);
    EXPECT_FALSE(failed.directory.valid());
    EXPECT_EQ(failed.error, c.error) << c.more.back();
    // Step 0 is "/", so component i fails as step i + 1. With dir_ two components deep, "file" in
    // {"a", "file"} has index 3 and fails as step 4, which is 2 + 2.
    EXPECT_EQ(failed.failedStep, base_.size() + c.step) << c.more.back();
  }
  // An opened link would be ELOOP with O_NOFOLLOW; O_DIRECTORY makes it ENOTDIR.
  EXPECT_EQ(openAtNoFollow(AT_FDCWD, (dir_ / "link").c_str(), O_RDONLY | O_DIRECTORY), -1);
  // native() passes the string with its full length; c_str() would cut it at the zero byte and
  // hide what is tested.
  EXPECT_EQ(openAtNoFollow(AT_FDCWD, (dir_ / zero).native(), O_RDONLY), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(PlatformFs, DirectoriesAreMadePrivateAndExistingOnesMustBeRealDirectories) {
  EXPECT_EQ(makeDirectoryDurably(dir_ / "new"), 0);
  struct stat info {};
  ASSERT_EQ(::lstat((dir_ / "new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(makeDirectoryDurably(dir_ / "new"), 0);  // already there
  EXPECT_EQ(makeDirectoryDurably(dir_ / "link"), ENOTDIR);
  EXPECT_EQ(makeDirectoryDurably(dir_ / "a" / "file"), ENOTDIR);
  EXPECT_EQ(makeDirectoryDurably(dir_ / "missing" / "x"), ENOENT);
  EXPECT_EQ(makeDirectoryDurably(fs::path((dir_ / "a").string() + std::string(1, '\0') + "c")), EINVAL);
  EXPECT_EQ(syncDirectory(dir_ / "a"), 0);
  EXPECT_EQ(syncDirectory(dir_ / "link"), ENOTDIR);
}

// Links on the way are resolved as far as the path exists; what does not
// exist yet follows as given, and a path that cannot be resolved for
// another reason comes back as it was, for the walk to refuse.
TEST_F(PlatformFs, ResolvedPathsFollowEveryLinkOfTheExistingPart) {
  // The link's target is missing, so neither "dangling/x" nor "dangling" resolves, and the search
  // falls back to dir_; the link's name is then appended unresolved.
  fs::create_directory_symlink(dir_ / "gone", dir_ / "dangling");
  struct Case {
    fs::path path;
    fs::path resolved;
  };
  const Case cases[] = {
      {dir_ / "link" / "b", dir_ / "a" / "b"},
      {dir_ / "link", dir_ / "a"},
      {dir_ / "link" / "new" / "deeper", dir_ / "a" / "new" / "deeper"},
      {dir_ / "a" / "b", dir_ / "a" / "b"},
      {dir_ / "dangling" / "x", dir_ / "dangling" / "x"},
      {dir_ / "a" / "file" / "x", dir_ / "a" / "file" / "x"},
      {"relative/link", "relative/link"},
      {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolvedPath(c.path), c.resolved) << c.path;
}

// One descriptor number passes from first to second to third. A wrapper moved from holds -1, so
// only third.reset() closes it.
TEST(FileDescriptor, OwnsOneDescriptorAndHandsItOn) {
  int raw = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  FileDescriptor first(raw);
  FileDescriptor second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), raw);
  FileDescriptor third;
  third = std::move(second);
  EXPECT_EQ(third.get(), raw);
  third.reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed
}

}  // namespace
}  // namespace riduve::posix
