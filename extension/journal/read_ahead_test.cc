#include "extension/journal/read_ahead.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <random>

#include "extension/content/range_testing.h"
#include "extension/journal/remote_adapters.h"
#include "platform/runtime/task.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kKernelRead = 131072;

// A version's plaintext served by a fetch that records what it was asked
// for; it fails while `failing` is set, and waits at a gate while closed.
class RecordingSource {
 public:
  explicit RecordingSource(std::uint64_t size, std::uint8_t seed = 1) : version_(versionOf(size, seed)) {
    plain_.resize(size);
    std::mt19937 random(seed);
    for (auto& byte : plain_) byte = static_cast<std::uint8_t>(random());
  }

  static NativeConfirmedVersion versionOf(std::uint64_t size, std::uint8_t seed) {
    return {crypto::Bytes(32, 0x11), crypto::Bytes(32, seed), crypto::Bytes(32, seed), size};
  }

  const NativeConfirmedVersion& version() const { return version_; }
  crypto::Bytes slice(std::uint64_t offset, std::uint64_t count) const {
    const auto end = std::min<std::uint64_t>(plain_.size(), offset + count);
    return crypto::Bytes(plain_.begin() + static_cast<std::ptrdiff_t>(offset),
                         plain_.begin() + static_cast<std::ptrdiff_t>(end));
  }

  NativeReadAhead::Fetch fetch() {
    return [this](std::uint64_t offset, std::size_t count) {
      std::unique_lock lock(mutex_);
      asked_.emplace_back(offset, count);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      if (failing_) throw NativeFailure::unavailable();
      return slice(offset, count);
    };
  }

  std::vector<std::pair<std::uint64_t, std::size_t>> asked() {
    const std::lock_guard lock(mutex_);
    return asked_;
  }
  void setFailing(bool failing) {
    const std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  void close() {
    const std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void waitForAsked(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return asked_.size() >= count; });
  }

 private:
  NativeConfirmedVersion version_;
  crypto::Bytes plain_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::uint64_t, std::size_t>> asked_;
  bool failing_ = false;
  bool open_ = true;
};

TEST(ReadAhead, ReadingAFileThroughFetchesEachByteOnceInLargeWindows) {
  // The kernel's reads, and the larger ones of a copy.
  for (const std::size_t readSize : {kKernelRead, std::size_t{1048576}, std::size_t{4194304}}) {
    SCOPED_TRACE(readSize);
    RecordingSource source(20 * 1024 * 1024 + 12345);
    NativeReadAhead readAhead;
    for (std::uint64_t offset = 0; offset < source.version().size; offset += readSize) {
      ASSERT_EQ(readAhead.read(source.version(), offset, readSize, source.fetch()), source.slice(offset, readSize))
          << offset;
    }
    const auto asked = source.asked();
    // The first read is passed on as it came; from the second on, the file
    // is fetched in windows of at least one piece, none beyond the largest,
    // back to back, so nothing is fetched twice and nothing past the end.
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0], std::make_pair(std::uint64_t{0}, readSize));
    std::uint64_t end = readSize;
    for (std::size_t i = 1; i < asked.size(); ++i) {
      EXPECT_EQ(asked[i].first, end) << i;
      EXPECT_LE(asked[i].second, NativeReadAhead::kLargestWindow) << i;
      if (i + 1 < asked.size()) {
        EXPECT_GE(asked[i].second, NativeReadAhead::kFirstWindow) << i;
      }
      end += asked[i].second;
    }
    EXPECT_EQ(end, source.version().size);
    EXPECT_LT(asked.size(), 10u);
  }
}

TEST(ReadAhead, ReadsThatDoNotContinueThePreviousOneFetchExactlyTheirRange) {
  RecordingSource source(8 * 1024 * 1024);
  NativeReadAhead readAhead;
  std::mt19937_64 random(3);
  std::vector<std::pair<std::uint64_t, std::size_t>> expected;
  for (int i = 0; i < 40; ++i) {
    const std::uint64_t offset = (random() % (source.version().size / 4096)) * 4096;
    expected.emplace_back(offset, 4096);
    ASSERT_EQ(readAhead.read(source.version(), offset, 4096, source.fetch()), source.slice(offset, 4096));
  }
  EXPECT_EQ(source.asked(), expected);
}

TEST(ReadAhead, ReadsOfNothingPastTheEndOrLargerThanAWindowArePassedOn) {
  constexpr std::uint64_t kSize = 1024 * 1024;
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 0}, {kSize, 10}, {0, NativeReadAhead::kLargestWindow + 1}, {4096, 8 * 1024 * 1024}};
  for (const auto& [offset, count] : cases) {
    SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(count));
    RecordingSource source(kSize);
    NativeReadAhead readAhead;
    // A read that the case continues, where there can be one.
    if (offset >= 4096) readAhead.read(source.version(), offset - 4096, 4096, source.fetch());
    readAhead.read(source.version(), offset, count, source.fetch());
    EXPECT_EQ(source.asked().back(), std::make_pair(offset, count));
  }
}

TEST(ReadAhead, AWindowAnswersOnlyItsOwnVersion) {
  RecordingSource first(4 * 1024 * 1024, 1);
  RecordingSource second(4 * 1024 * 1024, 2);  // the same file id, another version
  NativeReadAhead readAhead;
  readAhead.read(first.version(), 0, kKernelRead, first.fetch());
  readAhead.read(first.version(), kKernelRead, kKernelRead, first.fetch());  // reads a window ahead
  EXPECT_EQ(readAhead.read(second.version(), 2 * kKernelRead, kKernelRead, second.fetch()),
            second.slice(2 * kKernelRead, kKernelRead));
  EXPECT_EQ(second.asked(), (std::vector<std::pair<std::uint64_t, std::size_t>>{{2 * kKernelRead, kKernelRead}}));
  // The first version's window still answers it.
  EXPECT_EQ(readAhead.read(first.version(), 2 * kKernelRead, kKernelRead, first.fetch()),
            first.slice(2 * kKernelRead, kKernelRead));
  for (const auto& [offset, count] : first.asked()) EXPECT_NE(offset, 2 * kKernelRead);
}

TEST(ReadAhead, AReadInTheNewestWindowFetchesTheNextOneAhead) {
  RecordingSource source(16 * 1024 * 1024);
  NativeReadAhead readAhead;
  readAhead.read(source.version(), 0, kKernelRead, source.fetch());
  readAhead.read(source.version(), kKernelRead, kKernelRead, source.fetch());  // [128 KiB, 896 KiB)
  // The window fetch itself asks for the next one as soon as it ends.
  source.waitForAsked(3);
  const std::uint64_t windowEnd = kKernelRead + NativeReadAhead::kFirstWindow;
  EXPECT_EQ(source.asked()[2].first, windowEnd);
  // Reads up to the end of the next window ask for nothing more than the
  // window after it.
  for (std::uint64_t offset = 2 * kKernelRead; offset < windowEnd + 2 * NativeReadAhead::kFirstWindow;
       offset += kKernelRead) {
    ASSERT_EQ(readAhead.read(source.version(), offset, kKernelRead, source.fetch()), source.slice(offset, kKernelRead));
  }
  source.waitForAsked(4);
  readAhead.clear();
  const auto asked = source.asked();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[3].first, windowEnd + 2 * NativeReadAhead::kFirstWindow);
}

TEST(ReadAhead, ClearingDropsTheWindows) {
  RecordingSource source(4 * 1024 * 1024);
  NativeReadAhead readAhead;
  readAhead.read(source.version(), 0, kKernelRead, source.fetch());
  readAhead.read(source.version(), kKernelRead, kKernelRead, source.fetch());
  readAhead.clear();
  EXPECT_EQ(readAhead.read(source.version(), 2 * kKernelRead, kKernelRead, source.fetch()),
            source.slice(2 * kKernelRead, kKernelRead));
  EXPECT_EQ(source.asked().back(), std::make_pair(std::uint64_t{2 * kKernelRead}, kKernelRead));
}

TEST(ReadAhead, AFailedWindowReachesItsReadAndLeavesNothingBehind) {
  RecordingSource source(4 * 1024 * 1024);
  NativeReadAhead readAhead;
  readAhead.read(source.version(), 0, kKernelRead, source.fetch());
  source.setFailing(true);
  EXPECT_THROW(readAhead.read(source.version(), kKernelRead, kKernelRead, source.fetch()), NativeFailure);
  source.setFailing(false);
  const std::size_t before = source.asked().size();
  EXPECT_EQ(readAhead.read(source.version(), 2 * kKernelRead, kKernelRead, source.fetch()),
            source.slice(2 * kKernelRead, kKernelRead));
  ASSERT_GT(source.asked().size(), before);
  EXPECT_EQ(source.asked()[before].first, 2 * kKernelRead);
}

TEST(ReadAhead, AReadInAWindowBeingFetchedWaitsForIt) {
  RecordingSource source(4 * 1024 * 1024);
  NativeReadAhead readAhead;
  readAhead.read(source.version(), 0, kKernelRead, source.fetch());
  source.close();
  auto window = startTask([&] { return readAhead.read(source.version(), kKernelRead, kKernelRead, source.fetch()); });
  source.waitForAsked(2);
  auto inside = startTask([&] { return readAhead.read(source.version(), 3 * kKernelRead, kKernelRead, source.fetch()); });
  auto cancelled = startTask([&] { return readAhead.read(source.version(), 4 * kKernelRead, 100, source.fetch()); });
  cancelled.cancel();
  EXPECT_THROW(cancelled.wait(), Cancelled);
  source.open();
  EXPECT_EQ(window.wait(), source.slice(kKernelRead, kKernelRead));
  EXPECT_EQ(inside.wait(), source.slice(3 * kKernelRead, kKernelRead));
  // Nothing but the window (and the one after it) was asked for.
  for (const auto& [offset, count] : source.asked()) {
    EXPECT_TRUE(offset == 0 || offset == kKernelRead || offset == kKernelRead + NativeReadAhead::kFirstWindow)
        << offset;
  }
}

// Through the journal's reader over a real ranged reader: the kernel's
// 128 KiB reads of a remote file cost a few large ranged requests, and no
// ciphertext is requested twice.
TEST(ReadAhead, SequentialKernelReadsOfARemoteFileMakeFewLargeRequests) {
  const auto payload = testing::corePayload(13 * 1024 * 1024 + 777, 5, NativeProfile::randomBytes(32));
  const NativeCollection collection = testing::collectionOf({&payload}, NativeProfile::randomBytes(32));
  auto storage = std::make_shared<testing::MemoryRangeStorage>();
  storage->add(payload);
  NativeJournalRangeReader reader(std::make_shared<NativeRangeReader>(storage, 60s));

  std::size_t reads = 0;
  for (std::uint64_t offset = 0; offset < payload.plain.size(); offset += kKernelRead, ++reads) {
    ASSERT_EQ(reader.read(payload.version(), collection, offset, kKernelRead, std::nullopt, Uuid::random()),
              payload.slice(offset, std::min<std::uint64_t>(kKernelRead, payload.plain.size() - offset)))
        << offset;
  }
  // Each request carries 256 KiB or more on average (one per read would
  // carry 128 KiB).
  EXPECT_LE(storage->bytesServed(), payload.cipher.size());
  EXPECT_LE(storage->requests() * 262144, payload.cipher.size()) << storage->requests() << " requests for " << reads
                                                                  << " reads";

  // Dropped with the reader's cache: a read in the last window asks again.
  reader.reclaim();
  const std::uint64_t before = storage->requests();
  reader.read(payload.version(), collection, payload.plain.size() - 10, 10, std::nullopt, Uuid::random());
  EXPECT_GT(storage->requests(), before);
}

}  // namespace
}  // namespace riduve
