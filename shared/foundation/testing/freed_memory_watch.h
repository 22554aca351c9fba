// Watches the memory a test program releases for secrets left in it.
//
// Include this header in exactly one file of a test program: it replaces
// the global allocation functions of the whole program. They only forward
// to malloc and free, except that while a FreedMemoryWatch is alive every
// block released through operator delete is searched for the watched byte
// strings first. The search allocates nothing and takes any thread's
// releases.
#pragma once

#include <malloc.h>
#include <string.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/secret.h"
#include "shared/foundation/base64.h"

namespace riduve::testing {

namespace freed_memory {

inline constexpr std::size_t kMaxNeedles = 32;

struct Watch {
  std::atomic<bool> active{false};
  std::array<std::string, kMaxNeedles> needles;
  std::size_t count = 0;
  std::array<std::atomic<int>, kMaxNeedles> hits{};
};

inline Watch& watch() {
  static Watch instance;
  return instance;
}

inline void inspect(const void* block, std::size_t size) noexcept {
  Watch& w = watch();
  if (block == nullptr || size == 0 || !w.active.load(std::memory_order_acquire)) return;
  for (std::size_t i = 0; i < w.count; ++i) {
    const std::string& needle = w.needles[i];
    if (::memmem(block, size, needle.data(), needle.size()) != nullptr) ++w.hits[i];
  }
}

inline void* allocate(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace freed_memory

// While alive, counts the released blocks that hold each needle. One watch
// at a time.
class FreedMemoryWatch {
 public:
  // `needles`: the byte strings to look for (at most kMaxNeedles, none
  // empty), each with a name for the report.
  //
  // The needles are copies of the secrets, so none may be released while a
  // watch is active, or it finds its own copy: what is left of `needles`
  // goes before this watch starts, and its needles, wiped, when it stops.
  // (A released string need not be whole to match: clearing a string
  // spoils its first byte only, and the escaped Base64 "\/..." of a key
  // whose Base64 starts with its only "/" still holds the plain Base64.)
  explicit FreedMemoryWatch(std::vector<std::pair<std::string, std::string>> needles) : names_() {
    auto& w = freed_memory::watch();
    w.count = std::min(needles.size(), freed_memory::kMaxNeedles);
    for (std::size_t i = 0; i < w.count; ++i) {
      names_.push_back(needles[i].first);
      w.needles[i] = std::move(needles[i].second);
      w.hits[i] = 0;
    }
    for (auto& [name, needle] : needles) release(needle);
    std::vector<std::pair<std::string, std::string>>().swap(needles);
    w.active.store(true, std::memory_order_release);
  }
  ~FreedMemoryWatch() { stop(); }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Ends the watch and releases its needles, wiped. Idempotent; found()
  // still answers after it.
  void stop() {
    auto& w = freed_memory::watch();
    w.active.store(false, std::memory_order_release);
    for (std::size_t i = 0; i < w.count; ++i) release(w.needles[i]);
  }

  // The names of the needles found in some released block, in the order
  // given.
  std::vector<std::string> found() const {
    std::vector<std::string> names;
    const auto& w = freed_memory::watch();
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (w.hits[i].load() > 0) names.push_back(names_[i]);
    }
    return names;
  }

 private:
  static void release(std::string& text) {
    crypto::wipe(text.data(), text.size());
    std::string().swap(text);
  }

  std::vector<std::string> names_;
};

// Appends the forms `secret` takes in memory to `needles`: its bytes, its
// Base64, and its Base64 with "/" escaped as the platform writer puts it.
inline void addSecretForms(std::vector<std::pair<std::string, std::string>>& needles, const std::string& name,
                           crypto::ByteView secret) {
  std::string base64 = base64Encode(secret);
  std::string escaped;
  escaped.reserve(2 * base64.size());  // grows without leaving partial copies behind
  for (char c : base64) escaped += c == '/' ? std::string_view("\\/") : std::string_view(&c, 1);
  const bool differs = escaped != base64;
  needles.emplace_back(name + " raw", std::string(secret.begin(), secret.end()));
  needles.emplace_back(name + " Base64", std::move(base64));
  if (differs) {
    needles.emplace_back(name + " escaped Base64", std::move(escaped));
  } else {
    crypto::wipe(escaped.data(), escaped.size());
  }
}

}  // namespace riduve::testing

void* operator new(std::size_t size) { return riduve::testing::freed_memory::allocate(size); }
void* operator new[](std::size_t size) { return riduve::testing::freed_memory::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { ::operator delete[](block); }
void operator delete(void* block) noexcept {
  riduve::testing::freed_memory::inspect(block, block != nullptr ? ::malloc_usable_size(block) : 0);
  std::free(block);
}
void operator delete[](void* block) noexcept {
  riduve::testing::freed_memory::inspect(block, block != nullptr ? ::malloc_usable_size(block) : 0);
  std::free(block);
}
void operator delete(void* block, std::size_t size) noexcept {
  riduve::testing::freed_memory::inspect(block, size);
  std::free(block);
}
void operator delete[](void* block, std::size_t size) noexcept {
  riduve::testing::freed_memory::inspect(block, size);
  std::free(block);
}
