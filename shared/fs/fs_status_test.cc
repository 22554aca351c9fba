#include "shared/fs/fs_status.h"

#include <gtest/gtest.h>

#include <limits>

#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_failure.h"
#include "shared/fs/namespace_index.h"
#include "shared/fs/testing/namespace_fixture.h"

namespace riduve {
namespace {

using namespace riduve::testing::namespace_fixture;
using File = NativeFSStatus::File;

std::vector<std::string> idsOf(const std::vector<File>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

TEST(StatusFiles, ShowsVisibleFilesPendingFirst) {
  NativeFSNamespace index(riduve::testing::namespaceFixture());
  auto rows = NativeFSStatus::files(index, kOrphan, 0.5);
  EXPECT_EQ(idsOf(rows), (std::vector<std::string>{"fskit/13", "fskit/14", "fskit/15", "fskit/17", "fskit/4",
                                                   "fskit/5"}));
  EXPECT_EQ(rows[0].version, "local");
  EXPECT_EQ(rows[0].path, "B/A");
  EXPECT_EQ(rows[2].version, NativeProfile::hex(id(0x33)));
  EXPECT_EQ(rows[2].admitted, 0.5);
  EXPECT_TRUE(rows[3].deleting);
  EXPECT_TRUE(rows[3].pending);
  EXPECT_FALSE(rows[4].pending);
  EXPECT_EQ(rows[4].path, "Docs/Report.txt");
  for (const auto& row : rows) {
    if (row.id != "fskit/15") {
      EXPECT_FALSE(row.admitted) << row.id;
    }
  }
  for (const auto& row : NativeFSStatus::files(index, std::nullopt, 0.5)) EXPECT_FALSE(row.admitted);
}

TEST(StatusFiles, KeepsTheEightNewestAndClampsSizes) {
  NativeFSJournalRecords::State state;
  state.access.rootDirectoryID = kRoot;
  for (std::uint64_t i = 0; i < 10; ++i) {
    auto file = remoteFile(static_cast<std::uint8_t>(0x10 + 4 * i), kRoot, "f" + std::to_string(i));
    state.collection.entries.push_back(NativeCatalogEntry::file(file));
    auto e = published(entry(3 + i, file.name, 2), file);
    e.modified = static_cast<double>(i);
    state.entries.push_back(e);
  }
  state.entries[0].size = std::numeric_limits<std::uint64_t>::max();
  state.entries[0].content = NativeFSContentSnapshot{state.entries[0].size, std::nullopt};
  state.entries[0].generation = 4;
  auto rows = NativeFSStatus::files(NativeFSNamespace(state), std::nullopt, std::nullopt);
  EXPECT_EQ(idsOf(rows), (std::vector<std::string>{"fskit/3", "fskit/12", "fskit/11", "fskit/10", "fskit/9",
                                                   "fskit/8", "fskit/7", "fskit/6"}));
  EXPECT_EQ(rows[0].version, "pending-4");
  EXPECT_EQ(rows[0].size, std::numeric_limits<std::int64_t>::max());
}

TEST(StatusFiles, RowsRoundTripThroughJson) {
  File row{"fskit/3", "a", "d/a", "local", true, false, 7, std::nullopt};
  EXPECT_FALSE(row.toJson().contains("admitted"));
  EXPECT_EQ(File::fromJson(nlohmann::json::parse(row.toJson().dump())), row);
  row.admitted = 0.25;
  EXPECT_EQ(File::fromJson(nlohmann::json::parse(row.toJson().dump())), row);
  auto missing = nlohmann::json::parse(row.toJson().dump());
  missing.erase("deleting");
  EXPECT_THROW(File::fromJson(missing), NativeFailure);
}

}  // namespace
}  // namespace riduve
