// Test support: a small tmpfs mounted in a scratch directory for the length
// of a test, and unmounted again however the test ends: a disk that fills
// as a real one does. Mounting needs root; where it fails, failure() says
// why and the test skips.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace riduve::testing {

class ScratchTmpfs {
 public:
  // `size` as mount(8) takes it ("16m").
  explicit ScratchTmpfs(const std::string& size = "16m") {
    char pattern[] = "/tmp/riduve-tmpfs-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      failure_ = std::strerror(errno);
    }
  }
  ~ScratchTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    ::rmdir(path_.c_str());
  }
  ScratchTmpfs(const ScratchTmpfs&) = delete;
  ScratchTmpfs& operator=(const ScratchTmpfs&) = delete;

  // Empty once mounted, otherwise why it is not.
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& path() const { return path_; }
  std::string at(const std::string& relative) const { return (path_ / relative).string(); }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string failure_;
};

}  // namespace riduve::testing
