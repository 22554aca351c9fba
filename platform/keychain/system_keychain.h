// Which keychain this machine offers, chosen once per user of it (an
// installation, say) and logged:
//   1. the file keychain when it already holds one of `items`, so that
//      items never split between two stores as the desktop session comes
//      and goes;
//   2. otherwise the session's Secret Service when it has a default
//      collection; a locked collection is still chosen (its operations then
//      fail as locked until the user unlocks it) for the same reason;
//   3. otherwise the file keychain under FileKeychain::defaultRoot().
#pragma once

#include <memory>
#include <vector>

#include "platform/keychain/keychain.h"

namespace riduve {

// Throws KeychainError io when the file keychain is needed and there is no
// data directory for it, and the file keychain's failures of contains().
std::shared_ptr<Keychain> systemKeychain(const std::vector<KeychainItem>& items);

}  // namespace riduve
