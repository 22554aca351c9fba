// Building revisions: a catalog of 19,800 folders (about the most objects
// a reader loads) sealed from nothing, one rename in that catalog (every
// other page kept), and a content revision of one payload of
// RIDUVE_BENCH_BYTES bytes (by default the largest file, 1,000,000,000
// bytes; its preparation is not timed). Reports the objects sealed and the bytes written per revision.
// Operation directories go under RIDUVE_BENCH_DIR when set (a memory file
// system shows the builder without the disk's fsync latency), else the
// temporary directory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "extension/publication/catalog_revision.h"
#include "extension/publication/testing/revision_scene.h"
#include "shared/account/creation_frame.h"

namespace riduve {
namespace {

using Change = NativeCatalogRevision::Change;

std::uint64_t payloadBytes() {
  if (const char* text = std::getenv("RIDUVE_BENCH_BYTES")) return std::strtoull(text, nullptr, 10);
  return 1'000'000'000;
}

std::filesystem::path benchDirectory() {
  const char* text = std::getenv("RIDUVE_BENCH_DIR");
  return text ? std::filesystem::path(text) : std::filesystem::path();
}

struct Account {
  NativeKeys::Material material{crypto::Bytes(16, 0x21)};
  NativeBootstrap boot = NativeCrypto::bootstrap(material, 1'760'000'000);
  NativeDeviceAccess access = firstDeviceAccess(material);
  testing::RevisionScratch scratch{benchDirectory()};

  NativeCollection empty() {
    NativeCollection genesis;
    genesis.checkpoint = boot.checkpoint;
    const auto mutation = NativeCatalogRevision::prepare(Change::reset(), genesis, access, scratch.fresh("reset"));
    return NativeCollection::fromJson(mutation.expectedCollection);
  }
};

NativeCatalogRevision::PlacementMap folders(const Account& account, std::uint32_t count) {
  NativeCatalogRevision::PlacementMap map;
  for (std::uint32_t i = 0; i < count; ++i) {
    crypto::Bytes id(32, 0x11);
    for (int b = 0; b < 4; ++b) id[28 + b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
    map[id] = {account.access.rootDirectoryID, "folder " + std::to_string(i)};
  }
  return map;
}

void reportWritten(benchmark::State& state, const NativePreparedMutation& mutation) {
  std::uint64_t bytes = 0;
  for (const auto& url : mutation.immutableFiles) bytes += std::filesystem::file_size(testing::pathOfURL(url));
  state.counters["files"] = static_cast<double>(mutation.immutableFiles.size());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_FullCatalogFromNothing(benchmark::State& state) {
  Account account;
  const NativeCollection empty = account.empty();
  auto map = folders(account, static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    const auto mutation =
        NativeCatalogRevision::prepare(Change::placements({}, map), empty, account.access, account.scratch.fresh("full"));
    reportWritten(state, mutation);
  }
}
BENCHMARK(BM_FullCatalogFromNothing)->Arg(19800)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OneRenameInAFullCatalog(benchmark::State& state) {
  Account account;
  auto map = folders(account, static_cast<std::uint32_t>(state.range(0)));
  const auto filled = NativeCatalogRevision::prepare(Change::placements({}, map), account.empty(), account.access,
                                                     account.scratch.fresh("full"));
  const auto full = NativeCollection::fromJson(filled.expectedCollection);
  map.begin()->second.name = "renamed";
  for (auto _ : state) {
    const auto mutation =
        NativeCatalogRevision::prepare(Change::placements({}, map), full, account.access, account.scratch.fresh("rename"));
    reportWritten(state, mutation);
  }
}
BENCHMARK(BM_OneRenameInAFullCatalog)->Arg(19800)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ContentRevision(benchmark::State& state) {
  Account account;
  const NativeCollection empty = account.empty();
  crypto::Bytes content(payloadBytes());
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  const NativePreparedPayload payload = account.scratch.payload(content);
  content = {};
  for (auto _ : state) {
    const auto mutation = NativeCatalogRevision::prepare(
        Change::content(account.access.rootDirectoryID, "large", std::nullopt, payload), empty, account.access,
        account.scratch.fresh("content"));
    reportWritten(state, mutation);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadBytes()));
}
BENCHMARK(BM_ContentRevision)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace riduve
