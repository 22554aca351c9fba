// A ranged read that fails part-way leaves no plaintext in the memory it
// frees: neither the chunks opened before the failure nor the
// unauthenticated bytes of the chunk that failed.
//
// The test watches the release of the read's output buffer through the
// global allocation functions, which this file replaces for the whole test
// program: they only forward to malloc and free, except that the release of
// a block of the watched size is inspected first.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/core_testing.h"
#include "core/payload_layout.h"
#include "core/payload_reader.h"

namespace {

std::atomic<std::size_t> watched_size{0};
std::atomic<int> released_unwiped{0};
std::atomic<int> released_wiped{0};

void inspect(void* block, std::size_t size) noexcept {
  if (block == nullptr || size == 0 || size != watched_size.load()) return;
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) {
      ++released_unwiped;
      return;
    }
  }
  ++released_wiped;
}

void* allocate(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t size) noexcept {
  inspect(block, size);
  std::free(block);
}
void operator delete[](void* block, std::size_t size) noexcept {
  inspect(block, size);
  std::free(block);
}

namespace riduve {
namespace {

using Code = CoreError::Code;

TEST(PayloadReaderWipe, FailedReadWipesItsOutput) {
  testing::TempDir dir;
  const crypto::Bytes plain = testing::pattern(300'000, 5);
  const CreatedPayload payload = testing::create_payload(dir.str(), plain);
  const std::vector<crypto::Bytes> files = testing::load_parts(payload.parts);
  const std::uint64_t prefix = payload_layout(plain.size(), payload.descriptor.cipherSize).prefixLength;
  // A length no other buffer of the read has: chunk 0 whole, part of chunk 1.
  constexpr std::uint64_t kLength = 100'003;

  const struct {
    const char* name;
    std::uint64_t damaged;  // file position of the flipped byte
  } cases[] = {
      {"second chunk damaged: the first one's plaintext was written", prefix + kCipherChunkSize + 10},
      {"first chunk damaged: it was opened in place", prefix + 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = PayloadReader::open(payload.descriptor,
                                      testing::fetch(files, open_extents(plain.size(), payload.descriptor.cipherSize)));
    std::vector<CipherPart> fetched = testing::fetch(files, reader->plan(0, kLength));
    ASSERT_EQ(fetched.size(), 1u);
    fetched[0].bytes[c.damaged - fetched[0].offset] ^= 1;
    released_unwiped = 0;
    released_wiped = 0;
    watched_size = kLength;
    EXPECT_CORE_ERROR(reader->read(0, kLength, std::move(fetched)), Code::DecryptionFailed);
    watched_size = 0;
    EXPECT_EQ(released_unwiped.load(), 0);
    EXPECT_EQ(released_wiped.load(), 1);
  }
}

}  // namespace
}  // namespace riduve
