// Notices between the programs of one user: a notice is a name (and a short
// payload); posting it rewrites the file of that name in the notice
// directory (<app-group container>/notices), atomically, and whoever
// watches that directory (inotify) learns of it. Works without a session
// bus, so headless and under test. A notice nobody watches is lost; a
// watcher sees every post made after it started, possibly several posts as
// one when they come close together.
#pragma once

#include <filesystem>
#include <functional>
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
  // written is logged and lost. A name that is not one plain file name is
  // refused the same way.
  void post(std::string_view name, std::string_view payload = {}) const noexcept;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
};

// Calls `onNotice(payload)` on a thread of its own for each post of `name`
// seen after construction, until destroyed. Throws PosixError when the
// directory cannot be made or watched.
class NoticeWatch {
 public:
  NoticeWatch(const NoticeCentre& centre, std::string name, std::function<void(std::string)> onNotice);
  // Stops watching; waits for a running callback to return.
  ~NoticeWatch();
  NoticeWatch(const NoticeWatch&) = delete;
  NoticeWatch& operator=(const NoticeWatch&) = delete;

 private:
  void run(std::stop_token stop);

  std::filesystem::path directory_;
  std::string name_;
  std::function<void(std::string)> onNotice_;
  posix::FileDescriptor inotify_;
  posix::FileDescriptor wake_;  // eventfd that ends the watch
  std::jthread thread_;
};

}  // namespace riduve
