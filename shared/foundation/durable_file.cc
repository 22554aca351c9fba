#include "shared/foundation/durable_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/directories.h"
#include "platform/fs/file_descriptor.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/uuid.h"

namespace riduve::NativeProfile {

namespace {

std::function<void(int)>& readFileHook() {
  static std::function<void(int)> hook;
  return hook;
}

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
  if (posix::holdsZeroByte(path.native())) throw NativeFailure::validation("NativeProfile", 146);
  // Non-blocking, so a FIFO or device at the path cannot hold the open
  // before the regular-file check refuses it; reads of a regular file are
  // not affected.
  posix::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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
  if (int error = posix::syncDirectory(directory); error != 0) throw PosixError(error, "sync directory");
}

void createFile(crypto::ByteView bytes, const std::filesystem::path& path) {
  if (posix::holdsZeroByte(path.native())) throw PosixError(EINVAL, "open");
  auto directory = path.parent_path();
  if (directory.empty()) directory = ".";
  // Appended piecewise: g++ 12 at -O3 misreads "." + text + "..." (-Wrestrict).
  std::string name = ".";
  name += Uuid::random().text();
  name += ".preparing";
  TemporaryName temporary(directory / name);
  posix::FileDescriptor fd(::open(temporary.path().c_str(),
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
