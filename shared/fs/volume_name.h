// The volume's name, shown as the mounted volume's name and used as its
// mount point's name in the home directory.
#pragma once

#include <string>

#include "platform/bundle/bundle.h"

namespace riduve {

// The bundle's "RiduveVolumeName" when it is text, not empty, at most 64
// characters (grapheme clusters), and holds no "/", ":" or control
// character below 0x20; otherwise "RiduveInstallationName" when it is
// non-empty text; otherwise "Riduve".
std::string volumeName(const Bundle& bundle = *Bundle::main());

// Characters of `text` (UTF-8) as a reader counts them: grapheme clusters.
// Text that is not UTF-8 counts as longer than any limit.
std::size_t graphemeCount(const std::string& text);

}  // namespace riduve
