/*
 * Maps each keychain item to a file and does the reading, replacing and removing with
 * descriptor-relative system calls. Every operation starts in locate(), which checks the names,
 * opens the root and walks down one directory at a time, handing back the open parent directory
 * and the file name. The operation then works on that descriptor, so a directory renamed meanwhile
 * does not redirect it. Failures leave through fail() as KeychainError, and Descriptor closes what
 * was opened on the way out.
 */
#include "platform/keychain/file_keychain.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/bundle/app_group.h"
#include "platform/crypto/random.h"

namespace riduve {
namespace {

using Code = KeychainError::Code;

// Owns one file descriptor and closes it once; -1 stands for none. The move constructor leaves -1
// behind, so the source's destructor does nothing.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swaps instead of closing: the descriptor held before goes to `other` and is closed when that
  // is destroyed.
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

[[noreturn]] void fail(Code code, const std::string& what, int error = 0) {
  if (error != 0) throw KeychainError(code, what + ": " + std::strerror(error), error);
  throw KeychainError(code, what);
}

void checkComponent(std::string_view name) {
  // A NUL has to be refused because c_str() would end the name there. Refusing a leading "."
  // covers "." and ".." and also keeps item names apart from the ".<name>.<random>.tmp" files.
  if (name.empty() || name.front() == '.' || name.find('\0') != std::string_view::npos || name.size() > 255) {
    fail(Code::refused, "not a plain name: \"" + std::string(name) + "\"");
  }
}

// The components below the root: group, service, then the account split at "/".
std::vector<std::string> componentsOf(const KeychainItem& item) {
  // These two become one component each. With a "/" inside, openat would take several steps at
  // once, and O_NOFOLLOW guards only the last of them.
  if (item.group.find('/') != std::string::npos || item.service.find('/') != std::string::npos) {
    fail(Code::refused, "group or service holds \"/\"");
  }
  std::vector<std::string> parts{item.group, item.service};
  std::size_t start = 0;
  // Empty pieces are kept so that the check below refuses them: "A/device" gives "A" and "device",
  // "A//device" gives an empty middle piece, and "" gives one empty piece.
  while (true) {
    std::size_t slash = item.account.find('/', start);
    parts.push_back(item.account.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const std::string& part : parts) checkComponent(part);
  return parts;
}

// Ours: owned by this user, no group or other bits, of the kind expected.
bool isPrivate(const struct stat& info, mode_t kind) {
  // The mask 077 covers the group and other bits: 0600 & 077 is 0 and passes, 0644 & 077 is 044
  // and does not.
  return (info.st_mode & S_IFMT) == kind && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

void syncDescriptor(int fd, const std::string& what) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) fail(Code::io, "fsync " + what, errno);
  }
}

// Opens the directory `name` in `parent` (creating it with 0700 when asked)
// and checks it. Nothing when it is missing and not to be created.
std::optional<Descriptor> openDirectory(int parent, const std::string& name, bool create) {
  if (create) {
    if (::mkdirat(parent, name.c_str(), 0700) == 0) {
      // The new entry lives in the parent, so the parent is synced for the directory to survive a
      // crash. A directory that already exists goes straight to the checks below.
      syncDescriptor(parent, "directory");
    } else if (errno != EEXIST) {
      fail(Code::io, "mkdir " + name, errno);
    }
  }
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && !create) return std::nullopt;
    if (errno == ELOOP || errno == ENOTDIR) fail(Code::refused, "not a directory: " + name);
    fail(Code::io, "open " + name, errno);
  }
  Descriptor directory(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail(Code::io, "fstat " + name, errno);
  // Checked on the open descriptor, so the directory inspected is the one later used, whatever
  // happens to its name.
  if (!isPrivate(info, S_IFDIR)) fail(Code::refused, "directory not private: " + name);
  return directory;
}

struct Location {
  Descriptor directory;  // the item's parent directory
  std::string name;      // the item's file name
};

// Walks from the root to the item's directory. Nothing when a directory on
// the way is missing and `create` is false.
std::optional<Location> locate(const std::filesystem::path& root, const KeychainItem& item, bool create) {
  std::vector<std::string> parts = componentsOf(item);
  // The names have passed by now, so a bad one is refused before the file system is touched. A
  // missing root is an io failure even when `create` is false; only missing directories below it
  // mean "no such item".
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) fail(Code::refused, "root not a directory");
    fail(Code::io, "open keychain root", errno);
  }
  Descriptor directory(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail(Code::io, "fstat keychain root", errno);
  if (!isPrivate(info, S_IFDIR)) fail(Code::refused, "keychain root not private");
  // Stops before the last part, which is the file name: for group, service, "A", "device" it opens
  // three directories. After the swap `next` holds the parent, which is closed at the end of each
  // round.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::optional<Descriptor> next = openDirectory(directory.get(), parts[i], create);
    if (!next) return std::nullopt;
    directory = std::move(*next);
  }
  return Location{std::move(directory), parts.back()};
}

// The status of the item's name, links not followed; nothing when absent.
std::optional<struct stat> statEntry(const Location& at) {
  struct stat info {};
  if (::fstatat(at.directory.get(), at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return info;
  if (errno == ENOENT) return std::nullopt;
  fail(Code::io, "stat " + at.name, errno);
}

void requireItemFile(const struct stat& info, const std::string& name) {
  if (!isPrivate(info, S_IFREG)) fail(Code::refused, "not a private file: " + name);
}

bool isTemporaryOf(std::string_view entry, const std::string& name) {
  const std::string prefix = "." + name + ".";
  // The length test demands at least one character between prefix and suffix: for "device" the
  // prefix has 8 characters, so an entry needs more than 12.
  return entry.size() > prefix.size() + 4 && entry.substr(0, prefix.size()) == prefix &&
         entry.substr(entry.size() - 4) == ".tmp";
}

// Removes ".<name>.<random>.tmp" files left by interrupted writes.
void removeTemporaries(const Location& at) {
  // Opens the directory anew because closedir() closes the descriptor given to fdopendir(), and
  // the one in `at` is still needed.
  int fd = ::openat(at.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(Code::io, "open directory", errno);
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    // Saved first, since close() may change errno.
    int error = errno;
    ::close(fd);
    fail(Code::io, "list directory", error);
  }
  // Names are collected before any is unlinked, so the directory does not change while it is being
  // listed.
  std::vector<std::string> leftovers;
  while (dirent* entry = ::readdir(listing)) {
    if (isTemporaryOf(entry->d_name, at.name)) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& leftover : leftovers) {
    if (::unlinkat(at.directory.get(), leftover.c_str(), 0) != 0 && errno != ENOENT) {
      fail(Code::io, "unlink " + leftover, errno);
    }
  }
}

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<std::filesystem::path> FileKeychain::defaultRoot() { return riduveDataDirectory(); }

std::optional<crypto::SecretBytes> FileKeychain::read(const KeychainItem& item) {
  std::optional<Location> at = locate(root_, item, false);
  if (!at) return std::nullopt;
  // O_NONBLOCK: a planted FIFO must not block the open; it is refused below.
  int fd = ::openat(at->directory.get(), at->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) fail(Code::refused, "link at " + at->name);
    fail(Code::io, "open " + at->name, errno);
  }
  Descriptor file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail(Code::io, "fstat " + at->name, errno);
  requireItemFile(info, at->name);
  if (static_cast<std::uint64_t>(info.st_size) > kMaxValueBytes) fail(Code::refused, "value too large");
  crypto::SecretBytes value(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  // A read may return fewer bytes than asked for, so it repeats until the size from fstat is
  // reached. A concurrent write() renames a new file into place and leaves the one open here as it
  // was.
  while (done < value.size()) {
    ssize_t n = ::read(fd, value.data() + done, value.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(Code::io, "read " + at->name, errno);
    if (n == 0) fail(Code::io, "file shrank while read: " + at->name);
    done += static_cast<std::size_t>(n);
  }
  return value;
}

void FileKeychain::write(const KeychainItem& item, crypto::ByteView value, KeychainAccessibility) {
  if (value.size() > kMaxValueBytes) fail(Code::refused, "value too large");
  std::optional<Location> at = locate(root_, item, true);
  // The rename below would silently replace a link or a foreign file, so whatever holds the name
  // is checked first.
  if (std::optional<struct stat> existing = statEntry(*at)) requireItemFile(*existing, at->name);

  crypto::Bytes suffix = crypto::random_bytes(8);
  std::string temporary = "." + at->name + ".";
  for (std::uint8_t byte : suffix) {
    // Each byte becomes two hex digits, high half first: 0xa7 gives "a7". Eight bytes make 16
    // digits, so the temporary name is 22 characters longer than the item's.
    temporary += "0123456789abcdef"[byte >> 4];
    temporary += "0123456789abcdef"[byte & 15];
  }
  temporary += ".tmp";
  int fd = ::openat(at->directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail(Code::io, "create " + temporary, errno);
  Descriptor file(fd);
  try {
    // The umask can take bits away from the mode given to openat; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) fail(Code::io, "chmod " + temporary, errno);
    std::size_t done = 0;
    while (done < value.size()) {
      ssize_t n = ::write(fd, value.data() + done, value.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail(Code::io, "write " + temporary, n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the item's name on an
    // incomplete file.
    syncDescriptor(fd, temporary);
    if (::renameat(at->directory.get(), temporary.c_str(), at->directory.get(), at->name.c_str()) != 0) {
      fail(Code::io, "rename " + temporary, errno);
    }
  } catch (...) {
    ::unlinkat(at->directory.get(), temporary.c_str(), 0);
    throw;
  }
  // Outside the try block because the temporary name is gone after the rename. A failure here is
  // still thrown, though the new value is already in place.
  syncDescriptor(at->directory.get(), "directory");
}

void FileKeychain::remove(const KeychainItem& item) {
  std::optional<Location> at = locate(root_, item, false);
  if (!at) return;
  if (std::optional<struct stat> existing = statEntry(*at)) {
    requireItemFile(*existing, at->name);
    if (::unlinkat(at->directory.get(), at->name.c_str(), 0) != 0 && errno != ENOENT) {
      fail(Code::io, "unlink " + at->name, errno);
    }
  }
  // Runs even when the item itself is absent, since a first write may have been interrupted before
  // its rename.
  removeTemporaries(*at);
  syncDescriptor(at->directory.get(), "directory");
}

bool FileKeychain::contains(const KeychainItem& item) const {
  std::optional<Location> at = locate(root_, item, false);
  // Looks only at the name, without requireItemFile(); the directories on the way are still
  // checked by locate().
  return at && statEntry(*at).has_value();
}

}  // namespace riduve
