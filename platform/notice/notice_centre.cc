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

constexpr std::uint32_t kWatchMask = IN_MOVED_TO | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_ONLYDIR;

// What is at a notice's name: a post (a regular file, read whole), nothing,
// or something no post leaves there (refused, and logged).
struct PostRead {
  enum class Kind { post, nothing, refused } kind = Kind::refused;
  struct stat status {};
  std::string payload;
};

PostRead readPost(const std::filesystem::path& path) {
  PostRead read;
  // Not waiting: a FIFO put at the name would otherwise hold the watch, and
  // its owner's destructor, until someone writes to it.
  const posix::FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      read.kind = PostRead::Kind::nothing;
    } else {
      log().error("Notice not read: open failed (%d)", errno);
    }
    return read;
  }
  if (fstat(fd.get(), &read.status) != 0 || !S_ISREG(read.status.st_mode)) {
    log().error("Notice not read: not a file");
    return read;
  }
  std::array<char, 4096> buffer;
  while (true) {
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      log().error("Notice not read: read failed (%d)", errno);
      return read;
    }
    if (count == 0) break;
    if (read.payload.size() + static_cast<std::size_t>(count) > NoticeWatch::kPayloadLimit) {
      log().error("Notice not read: payload over %zu bytes", NoticeWatch::kPayloadLimit);
      return read;
    }
    read.payload.append(buffer.data(), static_cast<std::size_t>(count));
  }
  read.kind = PostRead::Kind::post;
  return read;
}

}  // namespace

void NoticeCentre::post(std::string_view name, std::string_view payload) const noexcept {
  try {
    if (!isPlainName(name)) throw std::system_error(EINVAL, std::generic_category(), "notice name");
    if (payload.size() > NoticeWatch::kPayloadLimit)
      throw std::system_error(EMSGSIZE, std::generic_category(), "notice payload");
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
  if (!watchDirectory()) throw std::system_error(errno, std::generic_category(), "inotify_add_watch");
  // A post made before the watch is not delivered, even when a rescan finds
  // it first.
  struct stat status {};
  if (lstat((directory_ / name_).c_str(), &status) == 0 && S_ISREG(status.st_mode))
    last_ = Posted{status.st_dev, status.st_ino, status.st_ctim};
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

bool NoticeWatch::watchDirectory() {
  try {
    makeDirectory(directory_);
  } catch (const std::system_error& error) {
    errno = error.code().value();
    return false;
  }
  directoryWatch_ = inotify_add_watch(inotify_.get(), directory_.c_str(), kWatchMask);
  return directoryWatch_ >= 0;
}

void NoticeWatch::deliver(bool seen) {
  PostRead read = readPost(directory_ / name_);
  if (read.kind == PostRead::Kind::refused) return;
  if (read.kind == PostRead::Kind::post) {
    // Delivered already: a look after a lost watch found it before its own
    // event came, or it was read for an earlier event.
    const Posted posted{read.status.st_dev, read.status.st_ino, read.status.st_ctim};
    if (last_ && last_->device == posted.device && last_->inode == posted.inode &&
        last_->changed.tv_sec == posted.changed.tv_sec && last_->changed.tv_nsec == posted.changed.tv_nsec)
      return;
    last_ = posted;
  } else if (!seen) {
    return;
  }
  // A post seen but gone before it could be read still happened: it is
  // delivered without its payload.
  try {
    onNotice_(std::move(read.payload));
  } catch (const std::exception& error) {
    log().error("Notice handler failed: %s", error.what());
  }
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
    bool rescan = false;
    bool unwatched = false;
    for (ssize_t offset = 0; offset < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        // Events were dropped, a post of the name perhaps among them.
        rescan = true;
      } else if (event->wd != directoryWatch_) {
        continue;  // a watch given up before
      } else if ((event->mask & IN_IGNORED) != 0) {
        unwatched = true;  // the directory was removed, or its file system unmounted
      } else if ((event->mask & IN_MOVE_SELF) != 0) {
        // Posts go to the directory's path: the watch follows it there. Its
        // removal brings IN_IGNORED, which watches the path again.
        inotify_rm_watch(inotify_.get(), directoryWatch_);
      } else if (event->len > 0 && name_ == event->name) {
        seen = true;
      }
    }
    if (unwatched) {
      if (!watchDirectory()) {
        log().error("Notice watch ended: %s cannot be watched again (%d)", directory_.c_str(), errno);
        return;
      }
      // Posts made while nothing watched are found by looking.
      rescan = true;
    }
    if (seen || rescan) deliver(seen);
  }
}

}  // namespace riduve
