#include "shared/foundation/durable_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/uuid.h"

namespace riduve::NativeProfile {

namespace {

std::function<void(int)>& readFileHook() {
  static std::function<void(int)> hook;
  return hook;
}

// Closes the descriptor when it leaves scope; the result of close is not a
// failure of the operations here (the data is synced before).
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Removes the temporary name on every exit, quietly.
class TemporaryName {
 public:
  explicit TemporaryName(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryName() { ::unlink(path_.c_str()); }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

bool sameStatus(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

crypto::Bytes readFile(const std::filesystem::path& path, std::size_t maxBytes) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw NativeFailure::validation("NativeProfile", 146);
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 0 ||
      static_cast<std::uint64_t>(before.st_size) > maxBytes) {
    throw NativeFailure::validation("NativeProfile", 148);
  }
  crypto::Bytes bytes(static_cast<std::size_t>(before.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw NativeFailure::validation("NativeProfile", 155);
    filled += static_cast<std::size_t>(got);
  }
  if (readFileHook()) readFileHook()(fd.get());
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || !sameStatus(before, after)) {
    throw NativeFailure::validation("NativeProfile", 158);
  }
  return bytes;
}

void syncDirectory(const std::filesystem::path& directory) {
  Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throwErrno("open");
  if (::fsync(fd.get()) != 0) throwErrno("fsync");
}

void createFile(crypto::ByteView bytes, const std::filesystem::path& path) {
  auto directory = path.parent_path();
  if (directory.empty()) directory = ".";
  // Appended piecewise: g++ 12 at -O3 misreads "." + text + "..." (-Wrestrict).
  std::string name = ".";
  name += Uuid::random().text();
  name += ".preparing";
  TemporaryName temporary(directory / name);
  Descriptor fd(::open(temporary.path().c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throwErrno("open");
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t put = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) throwErrno("write");
    if (put == 0) throw PosixError(EIO, "write");
    written += static_cast<std::size_t>(put);
  }
  if (::fsync(fd.get()) != 0) throwErrno("fsync");
  if (::link(temporary.path().c_str(), path.c_str()) != 0) throwErrno("link");
  syncDirectory(directory);
  fd.close();
}

bool isTemporaryName(std::string_view name) {
  constexpr std::string_view suffix = ".preparing";
  return name.size() == 1 + 36 + suffix.size() && name.front() == '.' && name.ends_with(suffix) &&
         Uuid::parse(name.substr(1, 36)).has_value();
}

crypto::Bytes randomBytes(std::size_t count) {
  crypto::Bytes bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw NativeFailure::validation("NativeProfile", 67);
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

void setReadFileHookForTesting(std::function<void(int)> hook) { readFileHook() = std::move(hook); }

}  // namespace riduve::NativeProfile
