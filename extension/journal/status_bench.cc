// The cost of one status request while 4,000 small files wait to upload:
// the whole status, and the measuring of the journal directory's allocation
// alone, once walking every directory and once reusing the listings of the
// directories that did not change (the rest is building the report from the
// state), and a status after each persist of the state, which changes the
// journal directory itself.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "extension/journal/journal.h"
#include "shared/storage/testing/catalog_writer.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPendingFiles = 4000;

// A journal whose state holds `kPendingFiles` pending files, each with a
// content directory holding two small page files where a content store
// keeps its pages.
struct PendingVolume {
  PendingVolume() {
    std::string pattern = (fs::temp_directory_path() / "riduve-status-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    writer.writeTree({}, {});
    NativeFSJournal::Context context{*Uuid::parse("6F1C8A52-3D4B-4E9A-8C21-5B7D9E0F1A2B"), writer.access().copy(),
                                     writer.read(), root / NativeFSJournalStore::kDirectoryName};
    journal = std::make_unique<NativeFSJournal>(std::move(context), NativeFSJournal::Hooks{});
    auto state = journal->state();
    const std::string page(3000, 'p');
    for (std::size_t i = 0; i < kPendingFiles; ++i) {
      NativeFSJournal::Entry entry;
      entry.id = state.nextID++;
      entry.name = "file " + std::to_string(i) + ".txt";
      entry.parentID = NativeFSJournal::kRootID;
      entry.linked = true;
      entry.mode = 0644;
      entry.content = NativeFSContentSnapshot{};
      const auto content = root / NativeFSJournalStore::kDirectoryName / ("content-" + std::to_string(entry.id));
      const auto pages = content / "chunks" / "collection-pages";
      fs::create_directories(pages);
      std::ofstream(pages / "leaf") << page;
      std::ofstream(pages / "tree") << page;
      state.entries.push_back(std::move(entry));
    }
    journal->persistState(std::move(state));
  }
  ~PendingVolume() {
    journal.reset();
    fs::remove_all(root);
  }

  fs::path root;
  testing::CatalogWriter writer;
  std::unique_ptr<NativeFSJournal> journal;
};

void Status(benchmark::State& state) {
  PendingVolume volume;
  for (auto _ : state) benchmark::DoNotOptimize(volume.journal->status());
  state.counters["pending"] = static_cast<double>(volume.journal->status().pendingCount);
}
BENCHMARK(Status)->Unit(benchmark::kMillisecond);

void StatusAfterAPersist(benchmark::State& state) {
  PendingVolume volume;
  for (auto _ : state) {
    state.PauseTiming();
    auto next = volume.journal->state();
    next.entries.back().modified += 1;
    volume.journal->persistState(std::move(next));
    state.ResumeTiming();
    benchmark::DoNotOptimize(volume.journal->status());
  }
}
BENCHMARK(StatusAfterAPersist)->Unit(benchmark::kMillisecond);

void StatusAllocationWalk(benchmark::State& state) {
  PendingVolume volume;
  const NativeFSJournalStore store(volume.root / NativeFSJournalStore::kDirectoryName);
  for (auto _ : state) benchmark::DoNotOptimize(store.allocatedBytes());
}
BENCHMARK(StatusAllocationWalk)->Unit(benchmark::kMillisecond);

void StatusAllocationReusingListings(benchmark::State& state) {
  PendingVolume volume;
  const NativeFSJournalStore store(volume.root / NativeFSJournalStore::kDirectoryName);
  NativeFSJournalStore::AllocationCache cache;
  for (auto _ : state) benchmark::DoNotOptimize(store.allocatedBytes(cache));
}
BENCHMARK(StatusAllocationReusingListings)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace riduve
