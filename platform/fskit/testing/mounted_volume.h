// Test support: a volume mounted over FUSE in a temporary directory for the
// length of a test, served by this process. The destructor unmounts
// (lazily, so a test that failed with files still open cannot leave a
// mount behind) and waits for the serving thread.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fskit/fuse_connection.h"
#include "platform/fskit/fuse_session.h"

namespace riduve::fskit::testing {

// In a test body: skips the test with the reason when FUSE is unusable.
#define RIDUVE_SKIP_WITHOUT_FUSE()                                                   \
  do {                                                                               \
    const std::string reason = ::riduve::fskit::fuseUnavailableReason();             \
    if (!reason.empty()) GTEST_SKIP() << "FUSE mount tests skipped: " << reason;     \
  } while (false)

class MountedVolume {
 public:
  MountedVolume(std::shared_ptr<Volume> volume, std::string subtype = "riduvetest") {
    char pattern[] = "/tmp/riduve-mount-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    mountPoint_ = made;
    source_ = mountPoint_.string() + "-source";
    session_ = std::make_unique<FuseSession>(std::move(volume), MountOptions{source_, std::move(subtype)});
    session_->mount(mountPoint_);
    server_ = std::thread([this] { session_->serve(); });
  }
  ~MountedVolume() {
    // A test that failed with files still open keeps the detached mount's
    // connection alive; ending the connection lets the serving thread end.
    // The control file is opened while the mount is still ours: once the
    // unmount is through, the connection's number is free, and another
    // test's new mount may already carry it. Written through this handle,
    // the abort reaches our connection or, if it is gone, nothing.
    struct stat st {};
    std::ofstream abort;
    if (stat(mountPoint_.c_str(), &st) == 0) {
      abort.open("/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev)) + "/abort");
    }
    try {
      unmountFuse(mountPoint_, true);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "unmount: " << error.what();
    }
    if (abort.is_open()) {
      abort << "1";
      abort.flush();
    }
    if (server_.joinable()) server_.join();
    session_.reset();
    std::error_code ignored;
    std::filesystem::remove(mountPoint_, ignored);
  }
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  const std::filesystem::path& path() const { return mountPoint_; }
  const std::filesystem::path& source() const { return source_; }
  std::string at(const std::string& relative) const { return (mountPoint_ / relative).string(); }
  FuseSession& session() { return *session_; }

 private:
  std::filesystem::path mountPoint_;
  std::filesystem::path source_;
  std::unique_ptr<FuseSession> session_;
  std::thread server_;
};

}  // namespace riduve::fskit::testing
