#include "core/prefetch_source.h"

#include <gtest/gtest.h>

#include "core/core_error.h"
#include "core/core_testing.h"

namespace riduve::core {
namespace {

// Yields `bytes` in reads of at most `step`, then fails (when `fails`) or
// ends.
class ScriptedSource final : public ByteSource {
 public:
  ScriptedSource(crypto::Bytes bytes, std::size_t step, bool fails)
      : bytes_(std::move(bytes)), step_(step), fails_(fails) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    if (at_ == bytes_.size()) {
      if (fails_) throw IoError::carrying(CoreError(CoreError::Code::SourceChanged));
      return 0;
    }
    const std::size_t n = std::min({out.size(), step_, bytes_.size() - at_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }

 private:
  crypto::Bytes bytes_;
  std::size_t step_;
  bool fails_;
  std::size_t at_ = 0;
};

// Every byte the source gave before failing arrives, in order, and only then
// the failure; an ending source ends, and keeps ending.
TEST(PrefetchSource, DeliversBytesThenTheEndOrTheFailure) {
  const struct {
    std::size_t size, step, block;
    bool fails;
  } cases[] = {
      {0, 1, 16, false}, {0, 1, 16, true},     {100, 7, 16, false},  {100, 7, 16, true},
      {96, 16, 16, true}, {5000, 1000, 64, false}, {5000, 3, 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << "/" << c.step << "/" << c.block << (c.fails ? " fails" : ""));
    const crypto::Bytes bytes = riduve::testing::pattern(c.size);
    ScriptedSource inner(bytes, c.step, c.fails);
    PrefetchSource ahead(inner, c.block, 2);
    crypto::Bytes got;
    bool failed = false;
    try {
      std::uint8_t buffer[37];
      for (std::size_t n; (n = ahead.read(buffer)) > 0;) got.insert(got.end(), buffer, buffer + n);
    } catch (const IoError& error) {
      failed = true;
      EXPECT_EQ(from_io_error(error), CoreError(CoreError::Code::SourceChanged));
    }
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(failed, c.fails);
    if (!c.fails) {
      std::uint8_t probe;
      EXPECT_EQ(ahead.read({&probe, 1}), 0u);
    }
  }
}

// A failure of the reading thread itself, here a block it cannot allocate,
// reaches the consumer instead of ending the process.
TEST(PrefetchSource, ReportsAFailureOfTheReadingThread) {
  ScriptedSource inner(riduve::testing::pattern(10), 10, false);
  const std::size_t too_large = static_cast<std::size_t>(PTRDIFF_MAX) + 1;
  PrefetchSource ahead(inner, too_large, 2);
  std::uint8_t byte;
  EXPECT_THROW(ahead.read({&byte, 1}), std::length_error);
}

// A consumer that stops early must not hang the reading thread.
TEST(PrefetchSource, StopsWhenDroppedEarly) {
  ScriptedSource inner(riduve::testing::pattern(1 << 20), 100, false);
  PrefetchSource ahead(inner, 1024, 2);
  std::uint8_t byte;
  EXPECT_EQ(ahead.read({&byte, 1}), 1u);
}

}  // namespace
}  // namespace riduve::core
