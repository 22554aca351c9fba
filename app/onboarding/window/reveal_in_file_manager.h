// Shows files or folders selected in the desktop's file manager: one
// FileManager1.ShowItems call on the session bus, or, where no file
// manager answers it, xdg-open of each item's parent folder.
#pragma once

#include <filesystem>
#include <vector>

namespace riduve {

void revealInFileManager(const std::vector<std::filesystem::path>& items);

}  // namespace riduve
