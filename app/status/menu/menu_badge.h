// The badge of the status item's icon, in rising precedence.
#pragma once

namespace riduve {

enum class RiduveMenuBadge { idle, syncing, warning, error, critical };

}  // namespace riduve
