// Helpers shared by the core's tests (not part of the library).
#pragma once

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/core_error.h"
#include "core/create_session.h"
#include "core/records.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secret.h"
#include "platform/crypto/sha256.h"
#include "platform/fs/testing/whole_file.h"

namespace riduve::testing {

inline std::string hex(crypto::ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

inline crypto::Bytes sha(crypto::ByteView bytes) {
  const crypto::Digest d = crypto::sha256(bytes);
  return crypto::Bytes(d.begin(), d.end());
}

inline crypto::Bytes read_file(const std::filesystem::path& path) {
  return wholeFile<crypto::Bytes>(path);
}

inline void write_file(const std::filesystem::path& path, crypto::ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Deterministic filler so failures reproduce.
inline crypto::Bytes pattern(std::size_t size, std::uint32_t seed = 1) {
  crypto::Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Where the tests' scratch folders go: a memory file system where the
// machine has one with room to spare, else the system's temporary
// directory. The payload tests write and sync tens of megabytes each, and
// what they check is bytes, layouts and refusals, never the disk: on a disk
// that other work keeps busy, every sync of a part would wait behind it.
inline const std::string& scratch_base() {
  static const std::string base = [] {
    struct statfs memory {};
    if (::statfs("/dev/shm", &memory) == 0 && memory.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK | X_OK) == 0 &&
        static_cast<std::uint64_t>(memory.f_bavail) * memory.f_bsize >= (std::uint64_t{1} << 30)) {
      return std::filesystem::canonical("/dev/shm").string();
    }
    return std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
  }();
  return base;
}

// A fresh directory under scratch_base(), removed with everything in it
// when the test ends. Its path has no symbolic links, so the core's
// no-follow walk accepts it.
class TempDir {
 public:
  TempDir() {
    std::string templ = scratch_base() + "/riduve-core-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The names in `dir`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Creates a payload of `plain` in `directory` through a session, appending in
// pieces of `piece` bytes.
inline CreatedPayload create_payload(const std::string& directory, const crypto::Bytes& plain,
                                     std::size_t piece = 1 << 20) {
  auto session = CreateSession::begin(plain.size(), directory);
  for (std::size_t at = 0; at < plain.size(); at += piece) {
    const std::size_t n = std::min(piece, plain.size() - at);
    session->append(crypto::Bytes(plain.begin() + static_cast<std::ptrdiff_t>(at),
                                  plain.begin() + static_cast<std::ptrdiff_t>(at + n)));
  }
  return session->finish(sha(plain));
}

// The bytes of every part file of a payload, in order.
inline std::vector<crypto::Bytes> load_parts(const std::vector<PayloadPart>& parts) {
  std::vector<crypto::Bytes> files;
  for (const PayloadPart& part : parts) files.push_back(read_file(part.path));
  return files;
}

// The ciphertext of `extents`, cut from the part files' bytes.
inline std::vector<CipherPart> fetch(const std::vector<crypto::Bytes>& files, const std::vector<PartExtent>& extents) {
  std::vector<CipherPart> parts;
  for (const PartExtent& e : extents) {
    const crypto::Bytes& file = files.at(e.part);
    parts.push_back(CipherPart{e.part, e.offset,
                               crypto::Bytes(file.begin() + static_cast<std::ptrdiff_t>(e.offset),
                                             file.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length))});
  }
  return parts;
}

// Expects `body` to throw exactly `expected`.
#define EXPECT_CORE_ERROR(body, expected)                                                  \
  do {                                                                                     \
    try {                                                                                  \
      body;                                                                                \
      ADD_FAILURE() << "no CoreError, expected \"" << ::riduve::CoreError(expected).what() \
                    << "\"";                                                               \
    } catch (const ::riduve::CoreError& error) {                                           \
      EXPECT_EQ(error, ::riduve::CoreError(expected))                                      \
          << "got \"" << error.what() << "\", expected \""                                 \
          << ::riduve::CoreError(expected).what() << "\"";                                 \
    }                                                                                      \
  } while (0)

}  // namespace riduve::testing
