// Loading a large collection from a local development service: a catalog of
// `folders` folders and `files` files, read cold (no cache in memory or on
// disk: every object is one transfer read) and warm (the client's memory
// table: no transfer). Counters: objects, and the storage requests one load
// made.
//
// The catalog reader admits at most 20,000 objects, the root directory
// record and pages included; a file costs two (its record and its
// manifest), so 9,000 files and 1,000 folders (19,000 records and
// manifests, 72 leaf pages, one inner page and the root) is about the
// largest catalog an account can hold. Its sealed objects (about 7 MB) do
// not fit the metadata cache's 4 MiB memory table, so its warm load still
// reads most objects; the 100-folder, 900-file catalog (about 0.8 MB) loads
// warm without any transfer.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "shared/storage/storage_client.h"
#include "shared/storage/testing/storage_service.h"

namespace riduve {
namespace {

using riduve::testing::StorageService;

struct Loaded {
  std::unique_ptr<StorageService> service;
  NativeCheckpoint checkpoint;
};

Loaded& catalog(std::uint32_t folders, std::uint32_t files) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, Loaded> built;
  auto& slot = built[{folders, files}];
  if (slot.service) return slot;
  slot.service = std::make_unique<StorageService>();
  auto writer = slot.service->writer();
  const auto root = writer->rootDirectoryID();
  std::vector<testing::FolderSpec> folderSpecs;
  std::vector<testing::FileSpec> fileSpecs;
  for (std::uint32_t n = 0; n < folders; ++n) {
    folderSpecs.push_back({testing::idOf(4, n), crypto::Bytes(root.begin(), root.end()), "f" + std::to_string(n)});
  }
  for (std::uint32_t n = 0; n < files; ++n) {
    fileSpecs.push_back({testing::idOf(5, n), testing::idOf(4, n % folders), "n" + std::to_string(n), 4096});
  }
  writer->writeTree(folderSpecs, fileSpecs);
  slot.checkpoint = slot.service->publish(*writer);
  slot.service->takeStorageLog();
  return slot;
}

void LoadCollectionCold(benchmark::State& state) {
  auto& loaded = catalog(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  std::size_t requests = 0, objects = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(loaded.service->installation().directory() / "metadata-ciphertext");
    auto client = loaded.service->deviceClient();
    loaded.service->takeStorageLog();
    state.ResumeTiming();
    const auto collection = client->loadCollection(loaded.checkpoint);
    state.PauseTiming();
    objects = collection.metadata.size();
    requests = loaded.service->takeStorageLog().size();
    client.reset();
    state.ResumeTiming();
  }
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(LoadCollectionCold)->Args({100, 900})->Args({1000, 9000})->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void LoadCollectionWarm(benchmark::State& state) {
  auto& loaded = catalog(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  auto client = loaded.service->deviceClient();
  client->loadCollection(loaded.checkpoint);
  loaded.service->takeStorageLog();
  std::size_t objects = 0;
  for (auto _ : state) {
    const auto collection = client->loadCollection(loaded.checkpoint);
    objects = collection.metadata.size();
  }
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["requests"] = static_cast<double>(loaded.service->takeStorageLog().size());
}
BENCHMARK(LoadCollectionWarm)->Args({100, 900})->Args({1000, 9000})->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace riduve
