// Test support: a file's whole content, read in large pieces. Reading it a
// character at a time (istreambuf_iterator) costs seconds a megabyte in the
// unoptimised, instrumented test builds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace riduve::testing {

// Empty when the file cannot be opened. `Bytes` is any contiguous container
// of bytes (std::string, crypto::Bytes).
template <typename Bytes = std::string>
Bytes wholeFile(const std::filesystem::path& path) {
  constexpr std::size_t kPiece = 1 << 16;
  std::ifstream in(path, std::ios::binary);
  Bytes bytes;
  while (in) {
    const std::size_t had = bytes.size();
    bytes.resize(had + kPiece);
    in.read(reinterpret_cast<char*>(bytes.data() + had), kPiece);
    bytes.resize(had + static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

}  // namespace riduve::testing
