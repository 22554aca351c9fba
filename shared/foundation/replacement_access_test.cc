#include "shared/foundation/replacement_access.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using testing::errnoOf;

class ReplacementAccessTest : public ::testing::Test {
 protected:
  ReplacementAccessTest() {
    char pattern[] = "/tmp/riduve-ra-XXXXXX";
    root = mkdtemp(pattern);
  }
  ~ReplacementAccessTest() override { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};

TEST_F(ReplacementAccessTest, HoldsSharedAndAnExclusiveHolderKeepsItOut) {
  {
    NativeReplacementAccess first(root, false);
    NativeReplacementAccess second(root, false);
    struct stat st {};
    ASSERT_EQ(stat((root / "replacement.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const int other = open((root / "replacement.lock").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
  }
  const int preparation = open((root / "replacement.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(flock(preparation, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errnoOf([&] { NativeReplacementAccess held(root, false); }), EWOULDBLOCK);
  close(preparation);
  NativeReplacementAccess after(root, false);
}

TEST_F(ReplacementAccessTest, RefusesALockFileThatIsNotPrivateOrNotAFile) {
  const std::filesystem::path lock = root / "replacement.lock";
  close(open(lock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  chmod(lock.c_str(), 0644);
  EXPECT_EQ(errnoOf([&] { NativeReplacementAccess held(root, false); }), EPERM);
  std::filesystem::remove(lock);
  std::filesystem::create_symlink("/etc/hostname", lock);
  EXPECT_EQ(errnoOf([&] { NativeReplacementAccess held(root, false); }), ELOOP);
}

}  // namespace
}  // namespace riduve
