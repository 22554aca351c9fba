// What every persisted change costs the journal: the whole state is stored
// again as fresh sealed pages (each page file written create-only, synced
// and linked, then the directory synced once for the whole tree). States of 1,000 to 40,000 published
// files, each with its catalog item, as the journal holds them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "shared/fs/journal_store.h"
#include "shared/storage/testing/page_store_fixture.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;

NativeFSJournalStore::State stateOf(std::size_t count) {
  NativeFSJournalStore::State state;
  state.run = Uuid::random();
  state.access = riduve::testing::pageStoreKeys();
  state.access.rootDirectoryID = crypto::random_bytes(32);
  for (std::size_t i = 0; i < count; ++i) {
    NativeRemoteFile file;
    file.version = {crypto::random_bytes(32), crypto::random_bytes(32), crypto::random_bytes(32), 1000 + i};
    file.name = "document-" + std::to_string(i) + ".txt";
    file.versionID = crypto::random_bytes(32);
    file.parentID = state.access.rootDirectoryID;
    file.manifestReference = {4, crypto::random_bytes(32), crypto::random_bytes(32), 700, crypto::random_bytes(32)};
    file.reference = {3, crypto::random_bytes(32), crypto::random_bytes(32), 400, crypto::random_bytes(32)};
    file.planDigest = crypto::random_bytes(32);
    state.collection.entries.push_back(NativeCatalogEntry::file(file));
    NativeFSJournalRecords::Entry entry;
    entry.id = 3 + i;
    entry.name = file.name;
    entry.size = file.version.size;
    entry.linked = true;
    entry.mode = 0644;
    entry.modified = 787000000.0 + static_cast<double>(i) / 7;
    entry.file = std::move(file);
    state.entries.push_back(std::move(entry));
  }
  state.nextID = 3 + count;
  return state;
}

void BM_StoreJournalState(benchmark::State& bench) {
  const auto count = static_cast<std::size_t>(bench.range(0));
  const auto state = stateOf(count);
  char pattern[] = "/tmp/riduve-bench-XXXXXX";
  fs::path root = ::mkdtemp(pattern);
  auto journal = root / NativeFSJournalStore::kDirectoryName;
  fs::create_directory(journal);
  fs::permissions(journal, fs::perms::owner_all, fs::perm_options::replace);
  NativeCollectionStore pages(journal, state.access);
  std::size_t stored = 0;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(NativeFSJournalStore::store(pages, state));
    ++stored;
  }
  const auto files = static_cast<double>(std::distance(fs::directory_iterator(pages.directory()), {}));
  bench.counters["json_bytes"] = static_cast<double>(state.encode().size());
  bench.counters["page_files"] = files / static_cast<double>(stored);
  // Each page file is synced, then the directory once per stored state.
  bench.counters["fsyncs"] = files / static_cast<double>(stored) + 1;
  fs::remove_all(root);
}
BENCHMARK(BM_StoreJournalState)->Arg(1000)->Arg(5000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace riduve
