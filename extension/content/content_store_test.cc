#include "extension/content/content_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "platform/runtime/task.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"
#include "shared/storage/testing/page_store_fixture.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using crypto::Bytes;
using Snapshot = NativeFSContentStore::Snapshot;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
constexpr std::uint64_t kChunk = NativeFSContentStore::kChunkSize;

Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::mt19937 random(seed);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random() | 1);
  return out;
}

int errnoOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const PosixError& error) {
    return error.errnoValue();
  }
  return 0;
}

class ContentStore : public riduve::testing::PageStoreDirectory {
 protected:
  void SetUp() override {
    PageStoreDirectory::SetUp();
    entry_ = makeDirectory("content-7");
    store_ = std::make_unique<NativeFSContentStore>(entry_, keys_, [this](std::string_view label) {
      if (label == "chunk-durable" && ++durable_ == failAtDurable_) throw std::runtime_error("stopped");
      if (label == "chunk-read") ++reads_;
    });
  }
  NativeFSContentStore& store() { return *store_; }

  std::set<std::string> files() const {
    auto list = names(store_->pageDirectory());
    return {list.begin(), list.end()};
  }
  // The page names that `snapshots` reach, walked with a page store of its own.
  std::set<std::string> reachable(const std::vector<Snapshot>& snapshots) const {
    NativeCollectionStore pages(entry_ / "chunks", keys_);
    std::set<std::string> out;
    std::function<void(const Bytes&)> walk = [&](const Bytes& id) {
      if (!out.insert(NativeProfile::hex(id)).second) return;
      auto page = pages.readPage(id);
      if (!page.children) return;
      for (const auto& child : *page.children) {
        if (!child.empty()) walk(child);
      }
    };
    for (const auto& snapshot : snapshots) {
      if (snapshot.root) walk(*snapshot.root);
    }
    return out;
  }

  // The name of the page at `level` (-1: the leaf) on the path to `chunk`.
  std::string pageName(const Snapshot& snapshot, std::uint64_t chunk, int level = -1) const {
    NativeCollectionStore pages(entry_ / "chunks", keys_);
    Bytes id = snapshot.root.value();
    for (int at = NativeFSContentStore::kIndexLevels - 1; at > level; --at) {
      id = pages.readPage(id).children.value().at((chunk >> (7 * at)) & 127);
    }
    return NativeProfile::hex(id);
  }
  // Changes one byte of the page file. Its bytes are ciphertext, so any
  // value written could be the one already there: the bits are inverted.
  void damage(const std::string& name) const {
    std::fstream file(store_->pageDirectory() / name, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(200);
    const int byte = file.get();
    ASSERT_NE(byte, std::char_traits<char>::eof());
    file.seekp(200);
    file.put(static_cast<char>(~byte));
  }
  // A store of its own, so nothing was decoded for it yet.
  void reopen() {
    store_ = std::make_unique<NativeFSContentStore>(entry_, keys_, [this](std::string_view label) {
      if (label == "chunk-read") ++reads_;
    });
  }

  NativeDeviceAccess keys_ = riduve::testing::pageStoreKeys();
  fs::path entry_;
  std::unique_ptr<NativeFSContentStore> store_;
  int durable_ = 0;
  int failAtDurable_ = 0;
  int reads_ = 0;
};

TEST_F(ContentStore, OpensChunksAndItsPageDirectory) {
  EXPECT_EQ(store().pageDirectory(), entry_ / "chunks" / "collection-pages");
  EXPECT_EQ(fs::status(entry_ / "chunks").permissions(), fs::perms::owner_all);
  EXPECT_TRUE(store().liveSnapshots().empty());
  store().pins[Uuid::random()] = Snapshot{3, std::nullopt};
  store().held = Snapshot{4, std::nullopt};
  EXPECT_EQ(store().liveSnapshots(), (std::vector<Snapshot>{{3, std::nullopt}, {4, std::nullopt}}));
  EXPECT_THROW(NativeFSContentStore(root_ / "missing", keys_, {}), PosixError);
}

// A store opened without a boundary to tell is told nothing, and works.
TEST_F(ContentStore, AStoreWithoutABoundaryWritesReadsAndSweeps) {
  NativeFSContentStore quiet(entry_, keys_, {});
  const auto snapshot = quiet.write(pattern(10, 3), 5, Snapshot{});
  EXPECT_EQ(quiet.read(snapshot, 5, 10), pattern(10, 3));
  quiet.collectChunks({snapshot});
  EXPECT_EQ(files(), reachable({snapshot}));
}

TEST_F(ContentStore, TenBytesAtFortyThousandMakeOneLeafAndSevenIndexPages) {
  auto data = pattern(10, 1);
  auto snapshot = store().write(data, 40000, Snapshot{});
  EXPECT_EQ(snapshot.size, 40010u);
  EXPECT_EQ(files().size(), 8u);
  EXPECT_EQ(durable_, 8);
  EXPECT_EQ(store().read(snapshot, 0, 40000), Bytes(40000));
  EXPECT_EQ(store().read(snapshot, 40000, 100), data);
  EXPECT_EQ(store().read(snapshot, 39995, 10), (Bytes{0, 0, 0, 0, 0, data[0], data[1], data[2], data[3], data[4]}));
  EXPECT_EQ(reachable({snapshot}), files());
  EXPECT_EQ(Snapshot::fromJson(nlohmann::json::parse(snapshot.toJson().dump())), snapshot);
  EXPECT_EQ(Snapshot{}.toJson().dump(), R"({"size":0})");
}

TEST_F(ContentStore, HolesCostNothing) {
  auto extended = store().truncate(Snapshot{}, 100000);
  EXPECT_EQ(extended, (Snapshot{100000, std::nullopt}));
  EXPECT_EQ(store().read(extended, 0, 200000), Bytes(100000));

  auto zeros = store().write(Bytes(70000), 5, Snapshot{});
  EXPECT_EQ(zeros, (Snapshot{70005, std::nullopt}));
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(reads_, 0);

  // Overwriting a whole chunk with zeros drops it from the new tree.
  auto two = store().write(pattern(2 * kChunk, 2), 0, Snapshot{});
  auto one = store().write(Bytes(kChunk), kChunk, two);
  EXPECT_EQ(reachable({one}).size(), 8u);
  EXPECT_EQ(store().read(one, kChunk, kChunk), Bytes(kChunk));
  auto first = pattern(2 * kChunk, 2);
  first.resize(kChunk);
  first.resize(2 * kChunk);
  EXPECT_EQ(store().read(one, 0, 2 * kChunk), first);
}

TEST_F(ContentStore, TransferLimitsAndEmptyWrites) {
  auto small = store().write(pattern(10, 3), 0, Snapshot{});
  EXPECT_EQ(store().write({}, 1000, small), small);
  EXPECT_EQ(errnoOf([&] { store().read(Snapshot{}, 0, NativeFSContentStore::kMaxTransfer + 1); }), EINVAL);
  EXPECT_TRUE(store().read(small, 10, 5).empty());
  EXPECT_TRUE(store().read(small, 11, 5).empty());
  EXPECT_EQ(store().read(small, 8, 5).size(), 2u);

  auto limit = pattern(NativeFSContentStore::kMaxTransfer, 4);
  auto big = store().write(limit, 5, Snapshot{});
  EXPECT_EQ(store().read(big, 5, NativeFSContentStore::kMaxTransfer), limit);
  limit.push_back(1);
  EXPECT_EQ(errnoOf([&] { store().write(limit, 0, Snapshot{}); }), EFBIG);
  EXPECT_EQ(errnoOf([&] { store().write(pattern(1, 5), -1, Snapshot{}); }), EFBIG);
  EXPECT_EQ(errnoOf([&] { store().write(pattern(10, 5), INT64_MAX - 9, Snapshot{}); }), EFBIG);
  EXPECT_EQ(errnoOf([&] { store().truncate(small, -1); }), EFBIG);

  auto last = store().write(pattern(10, 5), INT64_MAX - 10, Snapshot{});
  EXPECT_EQ(last.size, static_cast<std::uint64_t>(INT64_MAX));
  EXPECT_EQ(store().read(last, INT64_MAX - 10, 100), pattern(10, 5));
  EXPECT_EQ(store().read(last, INT64_MAX - 20, 10), Bytes(10));
}

TEST_F(ContentStore, ShrinkingZeroesWhatALaterExtensionShows) {
  auto data = pattern(70000, 6);
  auto full = store().write(data, 0, Snapshot{});
  auto cut = store().truncate(full, 40000);
  auto extended = store().truncate(cut, 70000);
  EXPECT_EQ(extended.root, cut.root);
  EXPECT_EQ(store().read(extended, 40000, 30000), Bytes(30000));
  EXPECT_EQ(store().read(extended, 0, 40000), Bytes(data.begin(), data.begin() + 40000));
  EXPECT_EQ(store().read(full, 0, 70000), data);
  EXPECT_EQ(store().truncate(full, 0), (Snapshot{0, std::nullopt}));
}

TEST_F(ContentStore, TruncatingToAChunkBoundaryKeepsTheLastLeaf) {
  auto full = store().write(pattern(3 * kChunk, 7), 0, Snapshot{});
  auto before = reachable({full});
  auto fresh = [&](const Snapshot& snapshot) {
    std::size_t count = 0;
    for (const auto& name : reachable({snapshot})) count += before.count(name) == 0;
    return count;
  };
  EXPECT_EQ(fresh(store().truncate(full, 2 * kChunk)), 7u);      // only the index path
  EXPECT_EQ(fresh(store().truncate(full, 2 * kChunk - 1)), 8u);  // and the cut leaf
}

TEST_F(ContentStore, ReleasingASnapshotFreesOnlyItsRewrittenPages) {
  auto old = store().write(pattern(3 * kChunk, 8), 0, Snapshot{});
  auto current = store().write(pattern(10, 9), kChunk + 5, old);
  auto kept = reachable({current});
  EXPECT_EQ(files().size(), kept.size() + 8);

  // A pinned or held copy of the old snapshot keeps all of it.
  store().held = old;
  store().collectGarbage(old, {current});
  EXPECT_EQ(files().size(), kept.size() + 8);
  store().held.reset();
  store().pins[Uuid::random()] = old;
  store().collectGarbage(old, {current});
  EXPECT_EQ(files().size(), kept.size() + 8);
  store().pins.clear();

  store().collectGarbage(old, {current});
  EXPECT_EQ(files(), kept);
  auto expected = pattern(3 * kChunk, 8);
  auto patch = pattern(10, 9);
  std::copy(patch.begin(), patch.end(), expected.begin() + kChunk + 5);
  EXPECT_EQ(store().read(current, 0, 3 * kChunk), expected);
  store().collectGarbage(Snapshot{5, std::nullopt}, {});
  EXPECT_EQ(files(), kept);
}

TEST_F(ContentStore, MarkAndSweepKeepsWhatIsReachableAndForeignNames) {
  auto first = store().write(pattern(2 * kChunk, 10), 0, Snapshot{});
  auto second = store().write(pattern(100, 11), 50, first);
  auto lost = store().write(pattern(100, 12), 1 << 30, Snapshot{});
  ASSERT_TRUE(lost.root);
  auto pages = store().pageDirectory();
  auto temporary = "." + Uuid::random().text() + ".preparing";
  for (auto name : {temporary, std::string(".not-a-uuid.preparing"), std::string("notes.txt"),
                    std::string(64, 'A')}) {
    std::ofstream(pages / name) << "x";
  }
  fs::create_directory(entry_ / "chunks" / "gc-marks");
  std::ofstream(entry_ / "chunks" / "gc-marks" / "junk") << "x";
  store().pins[Uuid::random()] = first;

  store().collectChunks({second});
  auto expected = reachable({first, second});
  expected.insert({".not-a-uuid.preparing", "notes.txt", std::string(64, 'A')});
  EXPECT_EQ(files(), expected);
  EXPECT_FALSE(fs::exists(entry_ / "chunks" / "gc-marks"));

  store().pins.clear();
  store().collectChunks({second});
  expected = reachable({second});
  expected.insert({".not-a-uuid.preparing", "notes.txt", std::string(64, 'A')});
  EXPECT_EQ(files(), expected);
}

// The pages of one write are one batch: each is synced before its name
// appears, one directory sync covers them all, and "chunk-durable" comes
// only once that sync is done.
TEST_F(ContentStore, AWriteSavesItsPagesAsOneBatchBeforeReportingThem) {
  auto base = store().write(pattern(3 * kChunk, 16), 0, Snapshot{});
  std::vector<std::string> steps;
  NativeProfile::setDurableStepHookForTesting(
      [&](std::string_view step, const fs::path&) { steps.emplace_back(step); });
  store_ = std::make_unique<NativeFSContentStore>(entry_, keys_, [&](std::string_view label) {
    if (label == "chunk-durable") steps.emplace_back(label);
  });
  const auto syncs = NativeProfile::syncCount();
  auto next = store().write(pattern(2 * kChunk - 1, 17), kChunk + 1, base);
  NativeProfile::setDurableStepHookForTesting(nullptr);

  // Two leaves and seven index pages: nine files and one directory sync.
  EXPECT_EQ(NativeProfile::syncCount() - syncs, 10u);
  const auto firstReport = std::find(steps.begin(), steps.end(), "chunk-durable");
  EXPECT_EQ(std::count(steps.begin(), firstReport, "file-synced"), 9);
  EXPECT_EQ(std::count(steps.begin(), firstReport, "linked"), 9);
  ASSERT_NE(firstReport, steps.begin());
  EXPECT_EQ(*(firstReport - 1), "directory-synced");
  EXPECT_EQ(std::count(firstReport, steps.end(), "chunk-durable"), 9);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "directory-synced"), 1);

  // Releasing what a survivor shares wholly unlinks nothing and syncs
  // nothing; releasing the old snapshot does both.
  const auto beforeRelease = NativeProfile::syncCount();
  store().collectGarbage(next, {next});
  EXPECT_EQ(NativeProfile::syncCount(), beforeRelease);
  store().collectGarbage(base, {next});
  EXPECT_EQ(NativeProfile::syncCount(), beforeRelease + 1);
  EXPECT_EQ(files(), reachable({next}));
}

// A write across many leaves under two level-0 index pages, every third
// chunk of it all zeros: each chunk reads back from its own place, and the
// zero chunks that replace stored leaves become holes with no page.
TEST_F(ContentStore, AWriteOfManyLeavesKeepsEachChunkInItsPlace) {
  constexpr std::size_t kChunks = NativeFSContentStore::kSlots + 2;
  const auto base = store().write(pattern(kChunks * kChunk, 30), 0, Snapshot{});
  Bytes data = pattern(kChunks * kChunk, 31);
  std::size_t stored = 0;
  for (std::size_t c = 0; c < kChunks; ++c) {
    if (c % 3 == 0) {
      std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(c * kChunk), kChunk, 0);
    } else {
      ++stored;
    }
  }

  const auto next = store().write(data, 0, base);
  EXPECT_EQ(store().read(next, 0, next.size), data);
  // The leaves of the chunks that are not zero, two level-0 index pages and
  // one page on each of the six levels above.
  EXPECT_EQ(reachable({next}).size(), stored + 2 + 6);
  store().collectGarbage(base, {next});
  EXPECT_EQ(files(), reachable({next}));
}

// Several extents written at once read as the same writes made one after
// another, and save each page on their paths once.
TEST_F(ContentStore, ExtentsWrittenTogetherSaveEachPageOnce) {
  const auto base = store().write(pattern(3 * kChunk, 20), 0, Snapshot{});
  const Bytes inFirst = pattern(10, 21);
  const Bytes acrossTwo = pattern(kChunk, 22);
  const Bytes far = pattern(1000, 23);
  const std::int64_t farOffset = 5 << 20;  // under another level-0 index page
  const std::vector<NativeFSContentStore::Extent> extents = {
      {5, inFirst}, {2 * kChunk - 100, acrossTwo}, {farOffset, far}};

  auto batch = store().newBatch();
  const auto together = store().write(extents, base, batch);
  // Leaves 0, 1, 2 and 160; two level-0 index pages; one page on each of
  // the six levels above.
  EXPECT_EQ(batch.size(), 12u);
  batch.commit();

  auto oneByOne = base;
  for (const auto& extent : extents) oneByOne = store().write(extent.data, extent.offset, oneByOne);
  EXPECT_EQ(together.size, oneByOne.size);
  EXPECT_EQ(store().read(together, 0, together.size), store().read(oneByOne, 0, oneByOne.size));

  struct Refused {
    const char* label;
    std::vector<NativeFSContentStore::Extent> extents;
    int expected;
  };
  const Bytes limit(NativeFSContentStore::kMaxTransfer / 2 + 1, 1);
  const std::vector<Refused> refused = {
      {"overlapping", {{0, inFirst}, {9, inFirst}}, EINVAL},
      {"out of order", {{100, inFirst}, {0, inFirst}}, EINVAL},
      {"above the transfer limit together", {{0, limit}, {static_cast<std::int64_t>(limit.size()), limit}}, EFBIG},
      {"negative offset", {{-1, inFirst}}, EFBIG},
  };
  for (const Refused& c : refused) {
    auto unused = store().newBatch();
    EXPECT_EQ(errnoOf([&] { store().write(c.extents, base, unused); }), c.expected) << c.label;
  }
  auto empty = store().newBatch();
  EXPECT_EQ(store().write(std::vector<NativeFSContentStore::Extent>{{1 << 20, {}}}, base, empty), base);
}

// What a write is counted to take of the disk is at least what its new page
// files take there, in whole blocks, and not much more: a chunk it reaches
// costs a page file of 43,796 bytes whatever the write puts in it.
TEST_F(ContentStore, WhatAWriteIsCountedToTakeIsWhatItsPagesTake) {
  using Extent = NativeFSContentStore::Extent;
  constexpr std::uint64_t kBlock = 4096;
  const auto onDisk = [&](const std::set<std::string>& before) {
    std::uint64_t bytes = 0;
    for (const auto& name : files()) {
      if (!before.contains(name)) {
        bytes += NativeProfile::roomOnDisk(fs::file_size(store().pageDirectory() / name), kBlock);
      }
    }
    return bytes;
  };
  const auto eightMiB = store().write(pattern(NativeFSContentStore::kMaxTransfer, 40), 0, Snapshot{});
  const Bytes small = pattern(4096, 41);
  const Bytes mebibyte = pattern(1 << 20, 42);
  const Bytes whole = pattern(NativeFSContentStore::kMaxTransfer, 43);
  std::vector<Extent> scattered;
  for (std::int64_t k = 0; k < 16; ++k) scattered.push_back({(k << 20) + 8192, small});
  struct Case {
    const char* label;
    Snapshot base;
    std::vector<Extent> extents;
  };
  const Case cases[] = {
      {"10 bytes into an empty file", {}, {{40000, crypto::ByteView(small).first(10)}}},
      {"1 MiB into an empty file", {}, {{0, mebibyte}}},
      {"4 KiB into a chunk beyond the content", eightMiB, {{20 << 20, small}}},
      {"4 KiB into 16 chunks of their own", {}, scattered},
      {"8 MiB over 8 MiB", eightMiB, {{0, whole}}},
  };
  for (const Case& c : cases) {
    const auto before = files();
    auto batch = store().newBatch();
    store().write(c.extents, c.base, batch);
    batch.commit();
    const std::uint64_t taken = onDisk(before);
    const std::uint64_t counted = NativeFSContentStore::writeBytes(c.extents, c.base.size, kBlock);
    EXPECT_LE(taken, counted) << c.label;
    EXPECT_LE(counted, taken + taken / 16) << c.label;
  }
  // 4 KiB in a new file: a leaf file of 43,796 bytes (11 blocks) and seven
  // small index pages.
  EXPECT_EQ(NativeCollectionStore::leafFileBytes(kChunk), 43796u);
  EXPECT_EQ(NativeFSContentStore::writeBytes(std::vector<Extent>{{0, small}}, 0, kBlock), (11 + 7) * kBlock);
}

// A sweep planned under the owner's lock and run after it, the kept
// snapshot pinned: pages saved after the plan stay, pages released
// meanwhile are passed over, and what was unreachable at the plan goes.
TEST_F(ContentStore, ASplitSweepSparesPagesSavedAfterItsPlan) {
  auto base = store().write(pattern(2 * kChunk, 18), 0, Snapshot{});
  auto lost = store().write(pattern(10, 19), 5 * kChunk, Snapshot{});
  auto swept = store().write(pattern(10, 22), 9 * kChunk, Snapshot{});
  const auto unreachable = reachable({lost, swept});
  const auto pin = Uuid::random();
  store().pins[pin] = base;
  auto plan = store().planSweep({base});

  auto newer = store().write(pattern(100, 20), kChunk, base);
  store().collectGarbage(lost, {newer});
  store().sweep(plan, {});
  store().pins.erase(pin);
  store().collectGarbage(base, {newer});

  EXPECT_EQ(files(), reachable({newer}));
  for (const auto& name : unreachable) EXPECT_FALSE(files().contains(name)) << name;
  auto expected = pattern(2 * kChunk, 18);
  auto patch = pattern(100, 20);
  std::copy(patch.begin(), patch.end(), expected.begin() + kChunk);
  EXPECT_EQ(store().read(newer, 0, 2 * kChunk), expected);
}

// A page file damaged on disk is refused when it is read, also through
// the page directory a read holds open.
TEST_F(ContentStore, ADamagedPageIsRefusedWhenRead) {
  auto snapshot = store().write(pattern(2 * kChunk, 21), 0, Snapshot{});
  std::string leaf;
  for (const auto& name : files()) {
    if (fs::file_size(store().pageDirectory() / name) > 30000) leaf = name;
  }
  ASSERT_FALSE(leaf.empty());
  damage(leaf);
  expectValidation([&] { store().read(snapshot, 0, 2 * kChunk); }, NativeCollectionStore::kUnit,
                   NativeCollectionStore::kPageFileChanged);
}

// Reads of many pages, by a fresh store and again, in one call or a
// sequence of calls (which reads ahead), return each chunk in its place,
// holes as zeros, clipped at the size; each call tells "chunk-read" for
// the pages it uses (seven index pages, then each leaf) and for no page
// it looks ahead at.
TEST_F(ContentStore, ReadsOfManyPagesReturnEachChunkInPlace) {
  const std::uint64_t size = 40 * kChunk - 123;
  auto model = pattern(size, 31);
  std::fill(model.begin() + 5 * kChunk, model.begin() + 6 * kChunk, 0);
  std::fill(model.begin() + 17 * kChunk, model.begin() + 19 * kChunk, 0);
  const auto snapshot = store().write(model, 0, Snapshot{});
  const auto slice = [&](std::uint64_t offset, std::uint64_t count) {
    const auto end = std::min(size, offset + count);
    return Bytes(model.begin() + static_cast<std::ptrdiff_t>(offset), model.begin() + static_cast<std::ptrdiff_t>(end));
  };
  const auto leavesIn = [&](std::uint64_t offset, std::uint64_t count) {
    int leaves = 0;
    for (std::uint64_t chunk = offset / kChunk; chunk <= (std::min(size, offset + count) - 1) / kChunk; ++chunk) {
      leaves += chunk != 5 && chunk != 17 && chunk != 18;
    }
    return leaves;
  };
  const auto readsAsExpected = [&](std::uint64_t offset, std::uint64_t count) {
    reads_ = 0;
    EXPECT_EQ(store().read(snapshot, offset, count), slice(offset, count)) << offset << " " << count;
    EXPECT_EQ(reads_, 7 + leavesIn(offset, count)) << offset << " " << count;
  };
  const std::pair<std::uint64_t, std::uint64_t> reads[] = {
      {0, size},
      {kChunk / 2 + 3, 1 << 20},
      {5 * kChunk - 10, 3 * kChunk},
      {17 * kChunk, 2 * kChunk},
      {39 * kChunk + 100, 10 * kChunk},
      {size - 1, 4096},
  };
  for (int pass = 0; pass < 2; ++pass) {
    reopen();
    for (const auto& [offset, count] : reads) {
      readsAsExpected(offset, count);
      readsAsExpected(offset, count);
    }
  }
  for (const std::uint64_t step : {std::uint64_t{128} << 10, std::uint64_t{5000}}) {
    reopen();
    for (std::uint64_t offset = 0; offset < size; offset += step) readsAsExpected(offset, step);
  }
}

// Decoded pages are never served for other content: a write, a truncation
// and an extension each read back their own bytes, and the old snapshot
// still reads as it was, also through a store opened later.
TEST_F(ContentStore, DecodedPagesAreNeverServedForChangedContent) {
  const auto before = store().write(pattern(3 * kChunk, 41), 0, Snapshot{});
  EXPECT_EQ(store().read(before, 0, 3 * kChunk), pattern(3 * kChunk, 41));
  const auto patch = pattern(2 * kChunk, 42);
  const auto after = store().write(patch, 100, before);
  auto expected = pattern(3 * kChunk, 41);
  std::copy(patch.begin(), patch.end(), expected.begin() + 100);
  EXPECT_EQ(store().read(after, 0, 3 * kChunk), expected);
  EXPECT_EQ(store().read(before, 0, 3 * kChunk), pattern(3 * kChunk, 41));

  const auto extended = store().truncate(store().truncate(after, kChunk / 2), 3 * kChunk);
  expected.resize(kChunk / 2);
  expected.resize(3 * kChunk, 0);
  EXPECT_EQ(store().read(extended, 0, 3 * kChunk), expected);
  reopen();
  EXPECT_EQ(store().read(after, kChunk / 2, 100), Bytes(patch.begin() + kChunk / 2 - 100, patch.begin() + kChunk / 2));
  EXPECT_EQ(store().read(before, 0, 3 * kChunk), pattern(3 * kChunk, 41));
}

// A damaged page is refused by every read that needs it, also when the
// pages around it were decoded, or read ahead by a sequential read; the
// reads around it still succeed.
TEST_F(ContentStore, ADamagedPageIsRefusedNextToDecodedPages) {
  // Two lowest index pages: chunks 0-127 and 128-129.
  const auto model = pattern(130 * kChunk, 51);
  const auto whole = store().write(model, 0, Snapshot{});
  const auto refused = [&](std::uint64_t offset, std::uint64_t count) {
    expectValidation([&] { store().read(whole, offset, count); }, NativeCollectionStore::kUnit,
                     NativeCollectionStore::kPageFileChanged);
  };
  const auto readsBack = [&](std::uint64_t offset, std::uint64_t count) {
    EXPECT_EQ(store().read(whole, offset, count), Bytes(model.begin() + static_cast<std::ptrdiff_t>(offset),
                                                        model.begin() + static_cast<std::ptrdiff_t>(offset + count)))
        << offset;
  };
  reopen();
  damage(pageName(whole, 20));
  const std::uint64_t step = 128 << 10;
  for (std::uint64_t offset = 0; offset < 40 * kChunk; offset += step) {
    if (offset / kChunk <= 20 && 20 < (offset + step) / kChunk) {
      refused(offset, step);
    } else {
      readsBack(offset, step);
    }
  }
  refused(20 * kChunk + 4096, 4096);
  refused(19 * kChunk, 2 * kChunk);

  // Damaged once its neighbours and the index pages above it were decoded.
  reopen();
  readsBack(30 * kChunk, 4096);
  damage(pageName(whole, 31));
  refused(30 * kChunk, 2 * kChunk);
  refused(31 * kChunk + 10, 10);
  // An index page damaged beside one decoded, under a decoded parent.
  damage(pageName(whole, 128, 0));
  refused(127 * kChunk, 2 * kChunk);
  refused(129 * kChunk, 10);
  readsBack(126 * kChunk, kChunk);
}

TEST_F(ContentStore, TheSweepRefusesEntriesItDidNotWrite) {
  auto kept = store().write(pattern(10, 13), 0, Snapshot{});
  auto page = std::string(64, 'b');
  fs::create_directory(store().pageDirectory() / page);
  expectValidation([&] { store().collectChunks({kept}); }, NativeFSContentStore::kUnit,
                   NativeFSContentStore::kSweepRefused);
  EXPECT_FALSE(fs::exists(entry_ / "chunks" / "gc-marks"));
  fs::remove(store().pageDirectory() / page);
  fs::create_symlink(entry_, store().pageDirectory() / page);
  expectValidation([&] { store().collectChunks({kept}); }, NativeFSContentStore::kUnit,
                   NativeFSContentStore::kSweepRefused);
  EXPECT_TRUE(fs::is_symlink(store().pageDirectory() / page));
  EXPECT_EQ(store().read(kept, 0, 10), pattern(10, 13));
}

TEST_F(ContentStore, PagesThatDoNotFitTheirPlaceAreRefused) {
  NativeCollectionStore pages(entry_ / "chunks", keys_);
  auto chainOver = [&](NativeCollectionStore::Page bottom) {
    auto id = plant(pages, keys_, bottom);
    for (int level = 0; level < 7; ++level) {
      std::vector<Bytes> children(128);
      children[0] = id;
      id = plant(pages, keys_, NativeCollectionStore::Page{std::nullopt, children});
    }
    return Snapshot{kChunk, id};
  };
  auto shortLeaf = chainOver(NativeCollectionStore::Page{Bytes(100, 1), std::nullopt});
  expectFailure([&] { store().read(shortLeaf, 0, 10); }, NativeFailure::Kind::invalidInput);
  expectFailure([&] { store().write(pattern(1, 1), 3, shortLeaf); }, NativeFailure::Kind::invalidInput);
  // Marking links leaves without reading them: the sweep keeps the bad
  // leaf, and reads still refuse it.
  store().collectChunks({shortLeaf});
  expectFailure([&] { store().read(shortLeaf, 0, 10); }, NativeFailure::Kind::invalidInput);

  auto narrowIndex = Snapshot{kChunk, plant(pages, keys_, NativeCollectionStore::Page{std::nullopt, std::vector<Bytes>(127)})};
  auto oddChild = Snapshot{kChunk, plant(pages, keys_, NativeCollectionStore::Page{std::nullopt, std::vector<Bytes>(128, Bytes(5))})};
  auto leafAsRoot = Snapshot{kChunk, plant(pages, keys_, NativeCollectionStore::Page{Bytes(kChunk, 1), std::nullopt})};
  for (const auto& bad : {narrowIndex, oddChild, leafAsRoot}) {
    expectFailure([&] { store().read(bad, 0, 10); }, NativeFailure::Kind::invalidInput);
    expectFailure([&] { store().truncate(bad, 10); }, NativeFailure::Kind::invalidInput);
    expectFailure([&] { store().collectGarbage(bad, {}); }, NativeFailure::Kind::invalidInput);
    expectFailure([&] { store().collectChunks({bad}); }, NativeFailure::Kind::invalidInput);
  }
}

TEST_F(ContentStore, ACrashAtAnyDurablePointLeavesOnlyReachablePagesAfterTheSweep) {
  auto base = store().write(pattern(3 * kChunk, 14), 0, Snapshot{});
  // A write over chunks 1 and 2 saves two leaves, then the index path: 9 pages.
  for (int n = 1; n <= 9; ++n) {
    failAtDurable_ = durable_ + n;
    EXPECT_THROW(store().write(pattern(2 * kChunk, 15), kChunk + 1, base), std::runtime_error) << n;
    failAtDurable_ = 0;
    std::ofstream(store().pageDirectory() / ("." + Uuid::random().text() + ".preparing")) << "partial";
    store().collectChunks({base});
    EXPECT_EQ(files(), reachable({base})) << n;
    EXPECT_FALSE(fs::exists(entry_ / "chunks" / "gc-marks"));
  }
  // A crash during marking leaves marks that the next run replaces.
  int readsLeft = 5;
  store_ = std::make_unique<NativeFSContentStore>(entry_, keys_, [&](std::string_view label) {
    if (label == "chunk-read" && readsLeft-- == 0) throw std::runtime_error("stopped");
  });
  auto before = files();
  EXPECT_THROW(store().collectChunks({base}), std::runtime_error);
  EXPECT_EQ(files(), before);
  readsLeft = 1000;
  store().collectChunks({base});
  EXPECT_EQ(files(), reachable({base}));
  EXPECT_EQ(store().read(base, 0, 3 * kChunk), pattern(3 * kChunk, 14));
}

TEST_F(ContentStore, ACancelledWriteStopsBeforeSavingAnything) {
  std::stop_source stop;
  stop.request_stop();
  TaskLocal<std::stop_token>::Scope scope(currentStopTokenLocal(), stop.get_token());
  EXPECT_THROW(store().write(pattern(10, 1), 0, Snapshot{}), Cancelled);
  EXPECT_TRUE(files().empty());
}

// Writes, truncations and reads at offsets up to 2^40 against a sparse model
// of the content, keeping a few old snapshots to check that nothing changes
// in place.
TEST_F(ContentStore, RandomizedOperationsMatchASparseModel) {
  struct Model {
    std::uint64_t size = 0;
    std::map<std::uint64_t, Bytes> chunks;  // absent: zeros

    Bytes read(std::uint64_t offset, std::uint64_t count) const {
      if (offset >= size) return {};
      Bytes out(std::min(size - offset, count));
      for (std::uint64_t i = 0; i < out.size(); ++i) {
        auto at = offset + i;
        auto it = chunks.find(at / kChunk);
        if (it != chunks.end()) out[i] = it->second[at % kChunk];
      }
      return out;
    }
    void write(const Bytes& data, std::uint64_t offset) {
      for (std::uint64_t i = 0; i < data.size(); ++i) {
        auto at = offset + i;
        auto& chunk = chunks[at / kChunk];
        if (chunk.empty()) chunk.assign(kChunk, 0);
        chunk[at % kChunk] = data[i];
      }
      size = std::max(size, offset + data.size());
    }
    void truncate(std::uint64_t newSize) {
      if (newSize >= size) {
        size = newSize;
        return;
      }
      for (auto it = chunks.begin(); it != chunks.end();) {
        auto start = it->first * kChunk;
        if (start >= newSize) {
          it = chunks.erase(it);
          continue;
        }
        if (start + kChunk > newSize) std::fill(it->second.begin() + (newSize - start), it->second.end(), 0);
        ++it;
      }
      size = newSize;
    }
  };

  std::mt19937_64 random(20261212);
  const std::uint64_t regions[] = {0, 1 << 20, (std::uint64_t{1} << 40) - 200000, std::uint64_t{1} << 33};
  auto offsetNear = [&] {
    auto region = regions[random() % 4];
    if (random() % 8 == 0) return random() % (std::uint64_t{1} << 40);
    return region + random() % 150000;
  };

  Model model;
  Snapshot snapshot;
  std::vector<std::pair<Snapshot, Model>> history;
  for (int step = 0; step < 150; ++step) {
    switch (random() % 10) {
      case 0:
      case 1:
      case 2:
      case 3: {
        auto length = 1 + random() % (random() % 4 == 0 ? 100000 : 3000);
        auto data = pattern(length, static_cast<std::uint32_t>(random()));
        if (random() % 5 == 0) std::fill(data.begin(), data.end(), 0);
        auto offset = offsetNear();
        snapshot = store().write(data, static_cast<std::int64_t>(offset), snapshot);
        model.write(data, offset);
        break;
      }
      case 4: {
        auto size = random() % 2 == 0 ? offsetNear() : model.size - std::min(model.size, random() % 70000);
        snapshot = store().truncate(snapshot, static_cast<std::int64_t>(size));
        model.truncate(size);
        break;
      }
      default: {
        auto offset = random() % 3 == 0 ? offsetNear() : model.size - std::min(model.size, random() % 80000);
        auto count = random() % 90000;
        ASSERT_EQ(store().read(snapshot, offset, count), model.read(offset, count)) << "step " << step;
      }
    }
    ASSERT_EQ(snapshot.size, model.size) << "step " << step;
    if (step % 30 == 0) history.emplace_back(snapshot, model);
  }
  for (const auto& [old, oldModel] : history) {
    for (auto region : regions) {
      ASSERT_EQ(store().read(old, region, 160000), oldModel.read(region, 160000));
    }
  }
  // Every model chunk holds non-zero bytes exactly where the tree has a leaf.
  for (const auto& [chunk, bytes] : model.chunks) {
    ASSERT_EQ(store().read(snapshot, chunk * kChunk, kChunk), model.read(chunk * kChunk, kChunk));
  }
  store().collectChunks({snapshot});
  EXPECT_EQ(files(), reachable({snapshot}));
  for (auto region : regions) {
    ASSERT_EQ(store().read(snapshot, region, 160000), model.read(region, 160000));
  }
}

}  // namespace
}  // namespace riduve
