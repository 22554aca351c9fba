// Notices between the programs of one user: a notice is a name (and a short
// payload); posting it rewrites the file of that name in the notice
// directory (<app-group container>/notices), atomically, and whoever
// watches that directory (inotify) learns of it. Works without a session
// bus, so headless and under test. A notice nobody watches is lost; a
// watcher sees every post made after it started, possibly several posts as
// one when they come close together.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fs/file_descriptor.h"

namespace riduve {

class NoticeCentre {
 public:
  // `directory` is made (mode 0700) when missing, at the first post or watch.
  explicit NoticeCentre(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // <container>/notices.
  static NoticeCentre inContainer(const std::filesystem::path& container) {
    return NoticeCentre(container / "notices");
  }

  // Posts `name` with `payload`. Never fails: a notice that cannot be
  // written is logged and lost. A name that is not one plain file name, or
  // a payload over NoticeWatch::kPayloadLimit, is refused the same way.
  void post(std::string_view name, std::string_view payload = {}) const noexcept;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
};

// Calls `onNotice(payload)` on a thread of its own for each post of `name`
// seen after construction, until destroyed. Throws PosixError when the
// directory cannot be made or watched.
//
// The payload is the whole file at the notice's name, read when the post is
// seen. Anything else found at that name (a FIFO, a device, a link, a file
// over kPayloadLimit) is no post: it is logged and not delivered, and never
// holds up the watch. When the kernel drops events (its queue overflowed)
// or the directory is removed or moved (it is made and watched again), the
// name is looked at anew and a post made since the last one delivered is
// delivered. A directory that cannot be watched again ends the watch, with
// an error in the log.
class NoticeWatch {
 public:
  static constexpr std::size_t kPayloadLimit = 64 * 1024;

  NoticeWatch(const NoticeCentre& centre, std::string name, std::function<void(std::string)> onNotice);
  // Stops watching; waits for a running callback to return.
  ~NoticeWatch();
  NoticeWatch(const NoticeWatch&) = delete;
  NoticeWatch& operator=(const NoticeWatch&) = delete;

 private:
  // Which file a post left at the name: every post is a new file.
  struct Posted {
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};
  };

  void run(std::stop_token stop);
  // Adds the directory's watch; false when it cannot be added.
  bool watchDirectory();
  // Delivers the post at the name unless it was delivered already. Where
  // nothing is at the name, `seen` (its event came) delivers an empty
  // payload and a look without an event nothing.
  void deliver(bool seen);

  std::filesystem::path directory_;
  std::string name_;
  std::function<void(std::string)> onNotice_;
  posix::FileDescriptor inotify_;
  posix::FileDescriptor wake_;  // eventfd that ends the watch
  int directoryWatch_ = -1;     // the watch thread's own after construction
  std::optional<Posted> last_;  // the watch thread's own after construction
  std::jthread thread_;
};

}  // namespace riduve
