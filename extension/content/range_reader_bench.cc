// Ranged reads of one payload of 256 MiB (RIDUVE_BENCH_BYTES overrides)
// through a range reader over storage held in memory, so that what is
// measured is the reader's own work: planning, cache lookups and
// decryption. Besides plaintext MB/s it reports the amplification
// (ciphertext fetched per plaintext byte returned) and the ciphertext
// requests per MiB returned, which the network would pay for. Times are
// wall-clock: each read runs on a worker thread of its own.
//   sequential_768KiB  reads of 768 KiB one after another from offset 0;
//   isolated_4KiB      4 KiB reads, each in a chunk not read before (the
//                      opening ciphertext stays cached), so every one
//                      fetches its chunk;
//   warm_4KiB          4 KiB reads within the first 16 MiB, read once
//                      before the measurement.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>

#include "extension/content/range_reader.h"
#include "extension/content/range_testing.h"

namespace riduve {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kChunk = 65536;

std::uint64_t totalBytes() {
  if (const char* text = std::getenv("RIDUVE_BENCH_BYTES")) return std::strtoull(text, nullptr, 10);
  return std::uint64_t{256} << 20;
}

const testing::RemotePayload& payload() {
  static const auto* made = new testing::RemotePayload(testing::corePayload(totalBytes(), 9, testing::idOf(0x0F, 9)));
  return *made;
}

enum class Pattern { sequential, isolated, warm };

void readRanges(benchmark::State& state, Pattern pattern, std::uint64_t length) {
  const testing::RemotePayload& file = payload();
  const std::uint64_t size = file.plain.size();
  auto storage = std::make_shared<testing::MemoryRangeStorage>();
  storage->add(file);
  const NativeCollection collection = testing::collectionOf({&file}, crypto::Bytes(40, 0x44));
  NativeRangeReader reader(storage, 60s);

  std::vector<std::uint64_t> chunks(size / kChunk);
  std::iota(chunks.begin(), chunks.end(), 0);
  std::shuffle(chunks.begin(), chunks.end(), std::mt19937_64(1));
  const std::uint64_t warmSpan = std::min<std::uint64_t>(size, 16 << 20);
  if (pattern == Pattern::warm) {
    for (std::uint64_t at = 0; at < warmSpan; at += 786432) reader.read(file.version(), collection, at, 786432);
  }
  // The opening ciphertext is fetched once before measuring.
  reader.read(file.version(), collection, 0, 0);
  const std::uint64_t requestsBefore = storage->requests();
  const std::uint64_t bytesBefore = storage->bytesServed();

  std::mt19937_64 random(2);
  std::uint64_t next = 0, returned = 0;
  std::size_t chunk = 0;
  for (auto _ : state) {
    std::uint64_t at = 0;
    switch (pattern) {
      case Pattern::sequential:
        at = next;
        next = next + length >= size ? 0 : next + length;
        break;
      case Pattern::isolated:
        at = chunks[chunk++ % chunks.size()] * kChunk;
        break;
      case Pattern::warm:
        at = random() % (warmSpan - length);
        break;
    }
    const crypto::Bytes bytes = reader.read(file.version(), collection, at, static_cast<std::int64_t>(length));
    returned += bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  const double mib = static_cast<double>(returned) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(returned));
  state.counters["amplification"] =
      static_cast<double>(storage->bytesServed() - bytesBefore) / static_cast<double>(std::max<std::uint64_t>(1, returned));
  state.counters["requests_per_MiB"] = static_cast<double>(storage->requests() - requestsBefore) / std::max(mib, 1e-9);
}

BENCHMARK_CAPTURE(readRanges, sequential_768KiB, Pattern::sequential, 786432)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(readRanges, isolated_4KiB, Pattern::isolated, 4096)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(readRanges, warm_4KiB, Pattern::warm, 4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace riduve
