// Small files of the user: atomic replacement (readers see the old bytes or
// the new ones, never a mix, and a crash leaves one of the two), a cautious
// whole read, and where configuration files live.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace riduve::posix {

// Writes `bytes` to a new file beside `file` (named `temporaryPrefix` plus
// 16 random hex digits, created exclusively without following links, with
// `mode` less the umask), syncs it, renames it over `file` and syncs the
// directory. A link, FIFO or file at `file` is replaced, never written
// through; a directory there fails (EISDIR or ENOTEMPTY). The temporary
// file never outlives the call. Returns 0 or the errno of the failing step
// (EINVAL for a path holding a zero byte).
int replaceFile(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                std::string_view temporaryPrefix);

// The whole content of `file` when it is a regular file of this user of at
// most `limit` bytes, opened without following a link and without waiting
// on a FIFO; nothing otherwise (a read error included).
std::optional<std::string> readOwnedFile(const std::filesystem::path& file, std::size_t limit);

// ${XDG_CONFIG_HOME}, or $HOME/.config when that is unset or not absolute;
// nothing when neither gives an absolute path.
std::optional<std::filesystem::path> configurationHome();

// `count` random bytes as lower-case hex, from the system generator.
// Returns an empty text when the generator fails.
std::string randomHex(std::size_t count);

}  // namespace riduve::posix
