// Test support: every item below a directory with its type and content, to
// show that an operation left a tree byte for byte as it was.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/fs/testing/whole_file.h"

namespace riduve::testing {

// Relative path → "dir", "link:<target>" or "file:<bytes>".
inline std::map<std::string, std::string> treeSnapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> items;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const auto relative = std::filesystem::relative(item.path(), root).string();
    if (item.is_symlink()) {
      items[relative] = "link:" + std::filesystem::read_symlink(item.path()).string();
    } else if (item.is_directory()) {
      items[relative] = "dir";
    } else {
      items[relative] = "file:" + wholeFile(item.path());
    }
  }
  return items;
}

}  // namespace riduve::testing
