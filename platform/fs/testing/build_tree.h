// Test support: where a test program finds the source tree and the build it
// belongs to. Both are found when the program runs, from its own path, so
// no path is compiled in and two clones of one commit compile to the same
// objects (a compiler cache shared between them hits).
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace riduve::testing {

// The build directory: the nearest directory above the running program
// that holds a CMakeCache.txt.
inline const std::filesystem::path& buildDirectory() {
  static const std::filesystem::path directory = [] {
    std::filesystem::path at = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    while (!std::filesystem::exists(at / "CMakeCache.txt")) {
      if (at == at.root_path()) throw std::runtime_error("the test program is not inside a CMake build");
      at = at.parent_path();
    }
    return at;
  }();
  return directory;
}

// The source tree that build was configured from.
inline const std::filesystem::path& sourceDirectory() {
  static const std::filesystem::path directory = [] {
    constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    std::ifstream cache(buildDirectory() / "CMakeCache.txt");
    for (std::string line; std::getline(cache, line);) {
      if (line.starts_with(kKey)) return std::filesystem::path(line.substr(kKey.size()));
    }
    throw std::runtime_error("the build's CMakeCache.txt names no source directory");
  }();
  return directory;
}

}  // namespace riduve::testing
