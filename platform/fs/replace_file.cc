/*
 * Replaces and reads small files whole, and finds the configuration folder. replaceFile takes a
 * random name from randomHex, fills and syncs a temporary file in the target's own directory, and
 * only then renames it into place. A failure before or at the rename leaves the target as it was.
 */
#include "platform/fs/replace_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/fs/directories.h"
#include "platform/fs/file_descriptor.h"

namespace riduve::posix {

std::string randomHex(std::size_t count) {
  std::vector<unsigned char> random(count);
  std::size_t filled = 0;
  while (filled < count) {
    // One call may deliver fewer bytes than asked, so the loop goes on from what is filled.
    const ssize_t n = ::getrandom(random.data() + filled, count - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    filled += static_cast<std::size_t>(n);
  }
  std::string text;
  for (unsigned char byte : random) {
    // Two digits and the terminating zero; byte 10 becomes "0a".
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    text += hex;
  }
  return text;
}

int replaceFile(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                std::string_view temporaryPrefix) {
  if (holdsZeroByte(file.native()) || holdsZeroByte(temporaryPrefix)) return EINVAL;
  const std::string suffix = randomHex(8);
  if (suffix.empty()) return EIO;
  const std::filesystem::path directory = file.parent_path();
  const std::filesystem::path temporary = directory / (std::string(temporaryPrefix) + suffix);
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  // With O_EXCL a name already taken fails here, before the unlink below could remove a file this
  // call did not make.
  if (!fd.valid()) return errno;
  int code = 0;
  for (std::size_t done = 0; code == 0 && done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      code = n < 0 ? errno : EIO;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // The data is synced before the rename; otherwise a crash could leave the final name on
  // incomplete content.
  if (code == 0 && ::fsync(fd.get()) != 0) code = errno;
  fd.reset();
  if (code == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temporary.c_str());
    return code;
  }
  // The rename has already happened, so an error from here means the new bytes are in place but
  // the directory sync failed. A bare file name has an empty parent, hence ".".
  return syncDirectory(directory.empty() ? std::filesystem::path(".") : directory);
}

std::optional<std::string> readOwnedFile(const std::filesystem::path& file, std::size_t limit) {
  if (holdsZeroByte(file.native())) return std::nullopt;
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // Checking the open descriptor and not the path ensures that the file examined is the one read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<std::uintmax_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[16384];
  // The size is checked again because the file may grow: with a limit of 10, an eleventh byte ends
  // the loop without a result.
  while (bytes.size() <= limit) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;  // grew past the limit while read
}

std::optional<std::filesystem::path> configurationHome() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::filesystem::path(config);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / ".config";
}

}  // namespace riduve::posix
