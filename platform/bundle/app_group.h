// The app-group container: the directory that every program of one app
// group shares, ${XDG_DATA_HOME:-$HOME/.local/share}/Riduve/<group>.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace riduve {

// Returns the container of `group`, creating it (and any missing parent)
// with mode 0700 when it does not exist. Returns nothing when no container
// can be given: the group is not one plain path component, no data
// directory can be found, creation fails, or the container is not a real
// directory (a symbolic link is refused) owned by the current user with no
// group or other permission bits. An XDG_DATA_HOME that is empty or not an
// absolute path is ignored, as the XDG rules say.
std::optional<std::filesystem::path> appGroupContainer(std::string_view group);

// The directory the containers live in, ${XDG_DATA_HOME:-$HOME/.local/share}/Riduve,
// created and checked as a container is (the same refusals, for the
// directory itself).
std::optional<std::filesystem::path> riduveDataDirectory();

}  // namespace riduve
