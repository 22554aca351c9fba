// Persistence cost of one small change (a 1-byte write, a touch, a rename)
// with 100, 1,000 and 4,900 files, and with 20,000 linked entries (the rest
// inside ".TemporaryItems"); sequential writing through the journal in
// 1 MiB calls (RIDUVE_BENCH_BYTES, default 1 GiB); and how long a read
// waits while a change of the largest state persists; creating a file with
// 4 KiB in it at the same sizes. Counters: bytes of the state on disk after
// the run, and the fsyncs (files and directories) one change or one 1 MiB
// write costs, as counted by the durable-file layer (with those the
// collector makes after the changes returned); and how long lookups wait
// while pruning removes a large deleted file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "extension/journal/journal.h"
#include "platform/runtime/task.h"
#include "shared/foundation/durable_file.h"
#include "shared/storage/testing/catalog_writer.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using Entry = NativeFSJournal::Entry;
using State = NativeFSJournal::State;

struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "riduve-journal-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Scratch() { fs::remove_all(path); }
  fs::path path;
};

struct Volume {
  // With `inFolder`, the files lie in a folder "copy" made before them,
  // as a copied folder's files do.
  explicit Volume(std::size_t files, std::size_t hidden = 0, bool inFolder = false) {
    writer.writeTree({}, {});
    NativeFSJournal::Context context{*Uuid::parse("6F1C8A52-3D4B-4E9A-8C21-5B7D9E0F1A2B"), writer.access().copy(),
                                     writer.read(), scratch.path / NativeFSJournalStore::kDirectoryName};
    journal = std::make_unique<NativeFSJournal>(std::move(context), NativeFSJournal::Hooks{});
    State state = journal->state();
    const auto add = [&](std::string name, std::uint64_t parent, bool folder) {
      Entry entry;
      entry.id = state.nextID++;
      entry.name = std::move(name);
      entry.parentID = parent;
      entry.linked = true;
      entry.mode = 0644;
      if (folder) {
        entry.folderID = crypto::Bytes(32, 0x7E);
      } else {
        entry.content = NativeFSContentSnapshot{};
      }
      state.entries.push_back(entry);
      return entry.id;
    };
    if (inFolder) folder = add("copy", NativeFSJournal::kRootID, true);
    for (std::size_t i = 0; i < files; ++i) add("file " + std::to_string(i) + ".txt", folder, false);
    if (hidden) {
      const auto temporary = add(".TemporaryItems", NativeFSJournal::kRootID, true);
      for (std::size_t i = 1; i < hidden; ++i) add("t" + std::to_string(i), temporary, false);
    }
    journal->persistState(std::move(state));
    first = journal->lookup("file 0.txt", folder).id;
  }

  std::uint64_t stateBytes(std::size_t* pages) const {
    std::uint64_t bytes = 0;
    *pages = 0;
    for (const auto& item : fs::directory_iterator(scratch.path / "fskit-journal" / "collection-pages")) {
      bytes += item.file_size();
      ++*pages;
    }
    return bytes;
  }

  Scratch scratch;
  testing::CatalogWriter writer;
  std::unique_ptr<NativeFSJournal> journal;
  std::uint64_t first = 0;
  std::uint64_t folder = NativeFSJournal::kRootID;
};

// `syncs`: the fsyncs of all timed iterations. The state's bytes are
// counted once the collector has removed what the changes left behind.
void report(benchmark::State& state, const Volume& volume, std::uint64_t syncs) {
  volume.journal->awaitCollection();
  std::size_t pages = 0;
  state.counters["state_bytes"] = static_cast<double>(volume.stateBytes(&pages));
  state.counters["fsyncs"] = static_cast<double>(syncs) /
                             static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

void SmallChange(benchmark::State& state, int kind) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const auto hidden = static_cast<std::size_t>(state.range(1));
  Volume volume(files, hidden);
  std::uint8_t byte = 0;
  bool renamed = false;
  const std::uint64_t syncs = NativeProfile::syncCount();
  for (auto _ : state) {
    switch (kind) {
      case 0:
        volume.journal->write(volume.first, 0, crypto::Bytes{++byte});
        break;
      case 1:
        volume.journal->setAttributes(volume.first, std::nullopt, std::chrono::system_clock::now());
        break;
      default:
        volume.journal->rename(volume.first, NativeFSJournal::kRootID, renamed ? "renamed" : "file 0.txt",
                               renamed ? "file 0.txt" : "renamed", NativeFSJournal::kRootID, std::nullopt);
        renamed = !renamed;
    }
  }
  // With the collector's syncs for these changes.
  volume.journal->awaitCollection();
  report(state, volume, NativeProfile::syncCount() - syncs);
}

void WriteOneByte(benchmark::State& state) { SmallChange(state, 0); }
void Touch(benchmark::State& state) { SmallChange(state, 1); }
void Rename(benchmark::State& state) { SmallChange(state, 2); }

#define SIZES Args({100, 0})->Args({1000, 0})->Args({4900, 0})->Args({4900, 15100})->Unit(benchmark::kMillisecond)
BENCHMARK(WriteOneByte)->SIZES;
BENCHMARK(Touch)->SIZES;
BENCHMARK(Rename)->SIZES;

// A new file with 4 KiB in it, as a copy makes one: create, then write,
// in the folder that holds the files copied before it. Each is removed
// again untimed, so the volume keeps its size.
void CreateFile(benchmark::State& state) {
  Volume volume(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)), true);
  const crypto::Bytes bytes(4096, 0x3C);
  std::uint64_t syncs = 0;
  for (auto _ : state) {
    const std::uint64_t before = NativeProfile::syncCount();
    const auto created = volume.journal->create("new", false, volume.folder, 0644);
    volume.journal->write(created.id, 0, bytes);
    syncs += NativeProfile::syncCount() - before;
    state.PauseTiming();
    volume.journal->remove(created.id, "new", volume.folder);
    volume.journal->pruneContentDirectories();
    state.ResumeTiming();
  }
  report(state, volume, syncs);
}
// Not with 20,000 linked entries: the volume is full there.
BENCHMARK(CreateFile)->Args({100, 0})->Args({1000, 0})->Args({4900, 0})->Unit(benchmark::kMillisecond);

void SequentialWrite(benchmark::State& state) {
  std::uint64_t total = std::uint64_t{1} << 30;
  if (const char* text = std::getenv("RIDUVE_BENCH_BYTES")) total = std::strtoull(text, nullptr, 10);
  const crypto::Bytes block(1 << 20, 0x5A);
  std::uint64_t syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Volume volume(1);
    state.ResumeTiming();
    const std::uint64_t before = NativeProfile::syncCount();
    for (std::uint64_t offset = 0; offset < total; offset += block.size()) {
      volume.journal->write(volume.first, static_cast<std::int64_t>(offset), block);
    }
    state.PauseTiming();
    volume.journal->awaitCollection();
    syncs += NativeProfile::syncCount() - before;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["fsyncs_per_write"] =
      static_cast<double>(syncs) / static_cast<double>(state.iterations() * (total / block.size()));
}
BENCHMARK(SequentialWrite)->Iterations(1)->Unit(benchmark::kSecond);

// A read of a local file waits for the mutex while a touch of the largest
// state persists; measured from the moment the touch began.
void ReadDuringPersist(benchmark::State& state) {
  Volume volume(4900, 15100);
  for (auto _ : state) {
    auto touching = startTask([&] {
      volume.journal->setAttributes(volume.first, std::nullopt, std::chrono::system_clock::now());
    });
    volume.journal->read(volume.first, 0, 1);
    touching.join();
  }
}
BENCHMARK(ReadDuringPersist)->Unit(benchmark::kMillisecond)->UseRealTime();

// How long a lookup waits while pruning removes the content of a deleted
// 64 MiB file (2,048 leaves) and the collector the pages of the changes
// before it: the 50th and 99th percentile and the longest, in ms, of the
// lookups made until pruning returns.
void LookupDuringPrune(benchmark::State& state) {
  Volume volume(4900);
  const crypto::Bytes block(1 << 20, 0x6B);
  std::vector<double> waits;
  for (auto _ : state) {
    state.PauseTiming();
    const auto created = volume.journal->create("large", false, NativeFSJournal::kRootID, 0644);
    for (std::int64_t offset = 0; offset < (64 << 20); offset += static_cast<std::int64_t>(block.size())) {
      volume.journal->write(created.id, offset, block);
    }
    volume.journal->remove(created.id, "large", NativeFSJournal::kRootID);
    state.ResumeTiming();
    std::atomic<bool> done = false;
    auto pruning = startTask([&] {
      volume.journal->pruneContentDirectories();
      done = true;
    });
    while (!done) {
      const auto start = std::chrono::steady_clock::now();
      volume.journal->lookup("file 0.txt", NativeFSJournal::kRootID);
      waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    pruning.join();
  }
  std::sort(waits.begin(), waits.end());
  const auto at = [&](double share) { return waits[static_cast<std::size_t>(share * static_cast<double>(waits.size() - 1))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = waits.back();
}
BENCHMARK(LookupDuringPrune)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace riduve
