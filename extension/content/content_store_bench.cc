// Sequential writing and reading of 1 GiB (RIDUVE_BENCH_BYTES overrides) in
// 128 KiB and 1 MiB calls, the way the volume hands writes and reads to the
// journal. Reports MB/s, the pages saved and the fsyncs (files and
// directories, as the durable-file layer counts them) per MiB written.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "extension/content/content_store.h"
#include "platform/crypto/random.h"
#include "shared/foundation/durable_file.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;

// The total must be a multiple of the call size, since every write is a whole call. With 1,000,000
// bytes and 128 KiB calls, eight calls store and read back 1,048,576 bytes, and the count check
// after the reads rejects the run.
std::uint64_t totalBytes() {
  if (const char* text = std::getenv("RIDUVE_BENCH_BYTES")) return std::strtoull(text, nullptr, 10);
  return std::uint64_t{1} << 30;
}

struct Scratch {
  Scratch() {
    // mkdtemp overwrites the six X's in place, so the string must be writable and is copied to the
    // path only afterwards.
    std::string pattern = (fs::temp_directory_path() / "riduve-content-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Scratch() { fs::remove_all(path); }
  fs::path path;
};

NativeDeviceAccess benchKeys() {
  NativeDeviceAccess access;
  access.identity.account = crypto::random_bytes(32);
  access.epochKey = crypto::random_secret(32);
  access.journalKey = crypto::random_secret(32);
  return access;
}

void SequentialWriteThenRead(benchmark::State& state) {
  const auto call = static_cast<std::uint64_t>(state.range(0));
  const auto total = totalBytes();
  crypto::Bytes data(call);
  std::mt19937_64 random(1);
  // Random bytes keep the chunks from being all zeros, which the store would turn into holes
  // without saving a page. The fixed seed repeats the same data in every run.
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  double writeSeconds = 0, readSeconds = 0, saves = 0, syncs = 0;
  for (auto _ : state) {
    // Declared before the store, so the directory is removed only after the store is destroyed.
    Scratch scratch;
    std::uint64_t durable = 0;
    auto keys = benchKeys();
    NativeFSContentStore store(scratch.path, keys, [&](std::string_view label) {
      if (label == "chunk-durable") ++durable;
    });
    NativeFSContentStore::Snapshot snapshot;
    // Taken after the store is opened, so syncs made while opening it are not counted.
    const auto syncsBefore = NativeProfile::syncCount();
    auto started = std::chrono::steady_clock::now();
    for (std::uint64_t offset = 0; offset < total; offset += call) {
      // Each write builds on the snapshot the previous one returned. Replaced pages are not
      // released here, so the page count includes index pages that later calls supersede.
      snapshot = store.write(data, static_cast<std::int64_t>(offset), snapshot);
    }
    auto written = std::chrono::steady_clock::now();
    syncs += static_cast<double>(NativeProfile::syncCount() - syncsBefore);
    std::uint64_t read = 0;
    for (std::uint64_t offset = 0; offset < total; offset += call) {
      // Only the sizes are summed; the bytes read are not compared with the data.
      read += store.read(snapshot, offset, call).size();
    }
    auto done = std::chrono::steady_clock::now();
    if (read != total) state.SkipWithError("short read");
    writeSeconds += std::chrono::duration<double>(written - started).count();
    readSeconds += std::chrono::duration<double>(done - written).count();
    saves += static_cast<double>(durable);
    // Covers writing and reading, but not key creation, opening the store or removing the
    // directory.
    state.SetIterationTime(std::chrono::duration<double>(done - started).count());
  }
  // The sums span all iterations, so the sizes are scaled alike. 1 GiB is 1024 MiB here and about
  // 1073.7 MB below.
  const double mebibytes = static_cast<double>(total) / (1 << 20) * static_cast<double>(state.iterations());
  const double megabytes = static_cast<double>(total) / 1e6 * static_cast<double>(state.iterations());
  state.counters["write_MB_per_s"] = megabytes / writeSeconds;
  state.counters["read_MB_per_s"] = megabytes / readSeconds;
  state.counters["fsyncs_per_MiB"] = syncs / mebibytes;
  state.counters["pages_per_MiB"] = saves / mebibytes;
}

BENCHMARK(SequentialWriteThenRead)
    ->Arg(128 << 10)
    ->Arg(1 << 20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace riduve
