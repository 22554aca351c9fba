// Test support: whole-file reads and writes and directory listings through
// ordinary POSIX calls, for tests that drive a mounted volume.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/testing/whole_file.h"

namespace riduve::fskit::testing {

// errno of a call that answers -1 on failure; 0 when it succeeded.
inline int errnoOf(long result) { return result >= 0 ? 0 : errno; }

inline void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string readFile(const std::string& path) {
  return riduve::testing::wholeFile(path);
}

// Up to 64 bytes from offset 0 of an open descriptor (pread, so the
// descriptor's own position and its cached pages stay in play); empty on
// failure.
inline std::string readStart(int fd) {
  std::string out(64, '\0');
  const ssize_t count = pread(fd, out.data(), out.size(), 0);
  out.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
  return out;
}

// The names readdir gives, "." and ".." included; empty when the directory
// cannot be opened.
inline std::set<std::string> listNames(const std::string& path) {
  std::set<std::string> names;
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return names;
  while (const dirent* entry = readdir(directory)) names.insert(entry->d_name);
  closedir(directory);
  return names;
}

}  // namespace riduve::fskit::testing
