// The volume of an installation, made the way the daemon makes it: an
// app-group container holding the replacement lock, the change notices and
// the control socket, over the seeded journal of JournalFixture.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "extension/journal/testing/journal_fixture.h"
#include "extension/volume/riduve_volume.h"
#include "extension/volume/testing/control_client.h"

namespace riduve::testing {

class VolumeMaking : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    container_ = root_ / "container";
    std::filesystem::create_directory(container_);
    std::filesystem::permissions(container_, std::filesystem::perms::owner_all);
  }

  NativeFSContext installation() const {
    NativeFSContext context;
    context.run = kJournalRun;
    context.access = writer_->access().copy();
    context.collection = collection_;
    context.journalDirectory = directory_;
    return context;
  }

  std::shared_ptr<RiduveVolume> make(const std::filesystem::path& container) {
    return RiduveVolume::make(installation(), container, bundle_, hooks(), clock_);
  }

  // Whether an update could take the replacement lock now.
  bool replacementLockFree() const {
    const int fd = ::open((container_ / "replacement.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  // The reply to `word` from the volume's control socket.
  crypto::Bytes ask(const std::string& word) const {
    return converse(container_ / "fs.sock", kJournalRun.text() + " " + word + "\n");
  }

  std::filesystem::path container_;
  const Bundle bundle_{{{"RiduveGroup", "group.example"}}, "/"};
};

}  // namespace riduve::testing
