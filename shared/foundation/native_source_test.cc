/*
 * Tests the no-follow directory open against a real tree under /tmp, built for each fixture test
 * and removed after it. The tree holds a/b, a/file and a symbolic link to a, which gives good
 * paths, a link and a non-directory. Successful walks are judged by the inode and device behind
 * the descriptor, refusals by their number and by the count of open descriptors.
 */
#include "shared/foundation/native_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "shared/foundation/test_support.h"

namespace riduve::NativeSource {
namespace {

namespace fs = std::filesystem;
using riduve::testing::expectValidation;

class OpenDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/riduve-source-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "a" / "b");
    std::ofstream(dir_ / "a" / "file") << "x";
    fs::create_directory_symlink(dir_ / "a", dir_ / "link");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The inode the descriptor refers to equals the one at `path`.
  static void expectSame(int fd, const fs::path& path) {
    struct stat a {}, b {};
    ASSERT_EQ(::fstat(fd, &a), 0);
    ASSERT_EQ(::stat(path.c_str(), &b), 0);
    // An inode number is unique only within one device, so both numbers must match.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_dev, b.st_dev);
  }

  fs::path dir_;
};

TEST_F(OpenDirectory, WalksToTheDirectory) {
  for (auto spelling : {dir_ / "a" / "b", fs::path(dir_.string() + "//a/b/"), fs::path(dir_.string() + "/a//b")}) {
    int fd = openDirectory(spelling, false);
    expectSame(fd, dir_ / "a" / "b");
    // Opened for lookups: descriptor-relative calls work.
    struct stat status {};
    EXPECT_EQ(::fstatat(fd, "", &status, AT_EMPTY_PATH), 0);
    ::close(fd);
  }
  int fd = openDirectory(dir_, false);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(fd);
}

TEST_F(OpenDirectory, ReadableDescriptorsList) {
  int fd = openDirectory(dir_ / "a", true);
  // The stream takes over the descriptor and closedir() closes it, so no close() follows.
  DIR* listing = ::fdopendir(fd);
  ASSERT_NE(listing, nullptr);
  int entries = 0;
  while (::readdir(listing) != nullptr) ++entries;
  ::closedir(listing);
  EXPECT_EQ(entries, 4);  // ".", "..", "b", "file"

  int root = openDirectory("/", true);
  expectSame(root, "/");
  DIR* rootListing = ::fdopendir(root);
  EXPECT_NE(rootListing, nullptr);
  ::closedir(rootListing);
}

TEST_F(OpenDirectory, RefusesLinksDotsAndNonDirectories) {
  struct Case {
    fs::path path;
    unsigned line;
  };
  // 23 is decided from the path's text alone, 34 by a component that fails to open in the walk.
  // The / operator does not normalize, so "." and ".." reach openDirectory() as written.
  std::vector<Case> cases = {
      {"relative/path", 23},
      {"", 23},
      {dir_ / "a" / ".." / "a", 23},
      {dir_ / "." / "a", 23},
      {dir_ / "link" / "b", 34},
      {dir_ / "link", 34},
      {dir_ / "missing", 34},
      {dir_ / "a" / "file", 34},
      // Cut at the zero byte this would name dir_/a, a directory.
      {fs::path(dir_.string() + "/a" + std::string(1, '\0') + "x"), 23},
  };
  // Listing /proc/self/fd opens a descriptor of its own, but it does so in both counts, so they
  // stay comparable.
  auto openDescriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  auto before = openDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (bool readable : {false, true}) {
      expectValidation([&] { openDirectory(c.path, readable); }, "NativeSource", c.line);
    }
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(CanonicalPath, LeavesPathsUnchangedOnLinux) {
  for (auto path : {"/var/folders/x", "/tmp", "/etc", "/variable", "/private/var/x"}) {
    EXPECT_EQ(canonicalPath(path), fs::path(path));
  }
}

}  // namespace
}  // namespace riduve::NativeSource
