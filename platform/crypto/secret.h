// Byte strings, secret buffers that wipe themselves, and constant-time
// comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace riduve::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites `size` bytes at `data` in a way the compiler cannot drop.
void wipe(void* data, std::size_t size);

// True when `a` and `b` have the same length and bytes. The time taken
// depends on the lengths only, never on where the bytes differ.
bool constant_time_equal(ByteView a, ByteView b);

// Views a string's bytes.
inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A byte buffer for keys and other secrets: move-only, wiped on release and
// on every reallocation. Never print or log one.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : data_(size) {}
  explicit SecretBytes(ByteView bytes) : data_(bytes.begin(), bytes.end()) {}
  ~SecretBytes() { clear(); }

  SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) { other.data_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // An explicit copy, for the rare owner that needs a second one.
  SecretBytes copy() const { return SecretBytes(view()); }

  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  ByteView view() const { return {data_.data(), data_.size()}; }
  std::span<std::uint8_t> span() { return {data_.data(), data_.size()}; }
  operator ByteView() const { return view(); }

  // Resizes, wiping the old storage when it moves.
  void resize(std::size_t size);
  // Wipes and empties.
  void clear();

 private:
  Bytes data_;
};

// An allocator that wipes every block before releasing it, for containers
// that hold secrets while they grow (text being written, a buffer being
// filled): the storage a reallocation leaves behind is wiped too.
template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T))); }
  void deallocate(T* block, std::size_t count) noexcept {
    wipe(block, count * sizeof(T));
    ::operator delete(block);
  }

  template <typename U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

// Text that holds secrets (a record written as JSON with its keys in
// Base64): wiped on release and on every reallocation. A copy into any other
// string type is a copy that is not wiped. Texts short enough to sit inside
// the object itself never reach the heap.
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline bool operator==(const SecretText& a, std::string_view b) { return std::string_view(a) == b; }

}  // namespace riduve::crypto
