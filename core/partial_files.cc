/*
 * Creates, publishes and cleans up the temporary files of decryption. The process id and counter
 * in a name make it unique among running writers, and the clean-up reads the id back to ask
 * whether the writer still lives. Everything works relative to the held directory descriptor, so a
 * moved directory does not redirect it.
 */
#include "core/partial_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "core/core_error.h"
#include "core/utf8.h"

namespace riduve::core::decrypt {
namespace {

// Shared by all threads of the process; fetch_add() hands each attempt its own value.
std::atomic<std::uint64_t> counter{0};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The writer's process id of a partial name, or 0 when the name is not one.
pid_t writer_of(std::string_view name) {
  if (!name.starts_with(kPartialPrefix)) return 0;
  const std::string_view rest = name.substr(kPartialPrefix.size());
  if (!core::valid_utf8(rest)) return 0;
  // Splits at the first dash: "123-4" gives process 123, while "12-3-4" is refused because "3-4"
  // is not all digits.
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return 0;
  const std::string_view pid = rest.substr(0, dash);
  if (!all_digits(pid) || !all_digits(rest.substr(dash + 1))) return 0;
  std::uint64_t value = 0;
  for (char c : pid) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so a long run of digits is refused before `value` can wrap.
    if (value > INT32_MAX) return 0;
  }
  return static_cast<pid_t>(value);
}

}  // namespace

std::string partial_name(long pid, std::uint64_t value) {
  return std::string(kPartialPrefix) + std::to_string(pid) + "-" + std::to_string(value);
}

PartialFile create_partial_file(const fs::HeldDirectory& directory) {
  for (;;) {
    const std::string name = partial_name(static_cast<long>(::getpid()), counter.fetch_add(1));
    try {
      fs::FileDescriptor fd = fs::open_file_at(directory.descriptor.get(), name, O_WRONLY | O_CREAT | O_EXCL);
      return PartialFile{name, std::move(fd)};
    } catch (const IoError& error) {
      // Only a taken name is retried, such as one left by an ended process that had the same id.
      if (error.error_number() != EEXIST) throw;
    }
  }
}

void publish_partial(const fs::HeldDirectory& directory, std::string_view partial, std::string_view final_name) {
  const std::string from(partial), to(final_name);
  // c_str() would end at an embedded NUL and rename a different, shorter name.
  if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) throw IoError::without_errno();
  const int dir = directory.descriptor.get();
  // The kernel checks and renames in one step, so no file can appear at the final name in between.
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) != 0) throw IoError::from_errno(errno);
}

void scan_partials(const fs::HeldDirectory& directory) noexcept {
  try {
    // Listed through the held descriptor (reopened readable), so the listing
    // is of the directory that was opened, wherever its path points now.
    fs::FileDescriptor listing = fs::open_file_at(directory.descriptor.get(), ".", O_RDONLY | O_DIRECTORY);
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) return;
    // Released only after fdopendir() succeeded; on the early return above, `listing` still closes
    // the descriptor.
    static_cast<void>(listing.release());  // closedir closes it
    // Names are collected first, so that the directory is not changed while it is being read.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);

    const uid_t user = ::getuid();
    for (const std::string& name : names) {
      const pid_t pid = writer_of(name);
      // Also skips a written id of 0, which kill() would take as the caller's own process group.
      if (pid <= 0) continue;
      // Only an ended writer's files go; another user's running process
      // (EPERM) and this process keep theirs.
      if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
      // A failure on one file does not stop the clean-up of the others.
      try {
        const struct stat status = fs::stat_at(directory.descriptor.get(), name);
        if (!S_ISREG(status.st_mode) || status.st_uid != user) continue;
        fs::remove_if_same(directory, name, status.st_dev, status.st_ino);
      } catch (const IoError&) {
      }
    }
  } catch (...) {
  }
}

}  // namespace riduve::core::decrypt
