// Partial files: where whole-payload decryption writes before the result
// gets its final name. A partial file is named ".riduve-partial-<pid>-<n>",
// with the writer's process id and a per-process counter, so that a later
// clean-up can tell files of ended processes from files still being written.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "core/safe_fs.h"

namespace riduve::core::decrypt {

constexpr std::string_view kPartialPrefix = ".riduve-partial-";

struct PartialFile {
  std::string name;
  fs::FileDescriptor descriptor;
};

// Creates a new partial file (write-only, exclusive, mode 0600) in
// `directory`, moving on to the next counter value while names are taken.
// Throws IoError for any other failure.
PartialFile create_partial_file(const fs::HeldDirectory& directory);

// Gives the partial file its final name, never replacing an existing one
// (EEXIST then). Throws IoError; the partial file keeps its name on failure.
void publish_partial(const fs::HeldDirectory& directory, std::string_view partial, std::string_view final_name);

// Removes the partial files in `directory` whose writer process has ended and
// that are regular files of the calling user. Reports nothing.
void scan_partials(const fs::HeldDirectory& directory) noexcept;

// The partial name for (pid, counter) — exposed for tests.
std::string partial_name(long pid, std::uint64_t counter);

}  // namespace riduve::core::decrypt
