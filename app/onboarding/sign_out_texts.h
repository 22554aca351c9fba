// Texts of signing out that depend on what is pending.
#pragma once

#include <string>

namespace riduve {

// The warning shown before pending changes are given up because the service
// no longer accepts this computer: "1 unsynced change", "unsynced changes"
// for a count of 0 (not known), "<n> unsynced changes" otherwise, inside a
// fixed sentence.
std::string unsyncedLossWarning(long long count);

}  // namespace riduve
