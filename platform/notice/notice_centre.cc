#include "platform/notice/notice_centre.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <system_error>

#include "platform/log/log.h"

namespace riduve {
namespace {

const Logger& log() {
  static const Logger logger("Riduve", "notices");
  return logger;
}

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.front() != '.';
}

void makeDirectory(const std::filesystem::path& directory) {
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + directory.string());
  }
}

std::string readPayload(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, 4096> buffer;
  const ssize_t count = read(fd, buffer.data(), buffer.size());
  close(fd);
  return count > 0 ? std::string(buffer.data(), static_cast<std::size_t>(count)) : std::string();
}

}  // namespace

void NoticeCentre::post(std::string_view name, std::string_view payload) const noexcept {
  try {
    if (!isPlainName(name)) throw std::system_error(EINVAL, std::generic_category(), "notice name");
    makeDirectory(directory_);
    const std::filesystem::path final = directory_ / std::string(name);
    // A hidden temporary, renamed over the notice: a watcher reads either
    // the old or the new payload, never a partial one.
    const std::filesystem::path temporary =
        directory_ / ("." + std::string(name) + "." + std::to_string(std::random_device{}()));
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open notice");
    const ssize_t written = write(fd, payload.data(), payload.size());
    const int writeError = errno;
    close(fd);
    if (written != static_cast<ssize_t>(payload.size())) {
      unlink(temporary.c_str());
      throw std::system_error(written < 0 ? writeError : EIO, std::generic_category(), "write notice");
    }
    if (rename(temporary.c_str(), final.c_str()) != 0) {
      const int renameError = errno;
      unlink(temporary.c_str());
      throw std::system_error(renameError, std::generic_category(), "rename notice");
    }
  } catch (const std::exception& error) {
    log().error("Notice not posted: %s", error.what());
  }
}

NoticeWatch::NoticeWatch(const NoticeCentre& centre, std::string name, std::function<void(std::string)> onNotice)
    : directory_(centre.directory()), name_(std::move(name)), onNotice_(std::move(onNotice)) {
  makeDirectory(directory_);
  inotify_ = posix::FileDescriptor(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify_.valid()) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  if (inotify_add_watch(inotify_.get(), directory_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
    throw std::system_error(errno, std::generic_category(), "inotify_add_watch");
  }
  wake_ = posix::FileDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

NoticeWatch::~NoticeWatch() {
  thread_.request_stop();
  const std::uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void NoticeWatch::run(std::stop_token stop) {
  alignas(inotify_event) std::array<char, 8192> buffer;
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log().error("Notice watch ended: poll failed (%d)", errno);
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t count = read(inotify_.get(), buffer.data(), buffer.size());
    if (count <= 0) continue;
    bool seen = false;
    for (ssize_t offset = 0; offset < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      if (event->len > 0 && name_ == event->name) seen = true;
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (!seen) continue;
    try {
      onNotice_(readPayload(directory_ / name_));
    } catch (const std::exception& error) {
      log().error("Notice handler failed: %s", error.what());
    }
  }
}

}  // namespace riduve
