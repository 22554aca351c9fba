// The path check over chains of folders held in a table.
#include "extension/publication/path_check.h"

#include <gtest/gtest.h>

#include <map>

#include "shared/foundation/account_records.h"
#include "shared/storage/testing/catalog_writer.h"

namespace riduve {
namespace {

using NativeCatalog::PathCheck;
using riduve::testing::idOf;

// Serves folders from a table and counts the requests, so a test can tell an answer reached
// without any lookup.
struct Folders {
  std::map<crypto::Bytes, std::pair<crypto::Bytes, std::string>, BytesOrder> table;
  int lookups = 0;

  // The returned function captures `this`, so the object must outlive it. Misses are counted too,
  // since the count rises before the search.
  NativeCatalog::FolderLookup lookup() {
    return [this](crypto::ByteView id) -> std::optional<std::pair<crypto::Bytes, std::string>> {
      ++lookups;
      const auto found = table.find(crypto::Bytes(id.begin(), id.end()));
      if (found == table.end()) return std::nullopt;
      return found->second;
    };
  }
};

const crypto::Bytes kCheckRoot = idOf(0xee, 0);

// Folder n (1..depth) lies in folder n - 1; folder 1 in the root. Returns
// the id of the deepest folder.
crypto::Bytes chain(Folders& folders, std::uint32_t depth, const std::string& name = "f") {
  crypto::Bytes parent = kCheckRoot;
  // Each pass leaves its own id as the parent for the next. A depth of 0 adds nothing and returns
  // the root's id.
  for (std::uint32_t n = 1; n <= depth; ++n) {
    folders.table[idOf(1, n)] = {parent, name};
    parent = idOf(1, n);
  }
  return parent;
}

TEST(PathCheckTest, ParentIsTheRootNeedsNoLookup) {
  Folders folders;
  // The name alone fills the 4096 bytes and still passes, as no folder adds to the path.
  EXPECT_EQ(NativeCatalog::pathCheck(std::string(4096, 'a'), kCheckRoot, kCheckRoot, folders.lookup()), PathCheck::reachesRoot);
  EXPECT_EQ(folders.lookups, 0);
}

TEST(PathCheckTest, DepthAndLength) {
  struct Case {
    const char* name;
    std::uint32_t depth;
    std::size_t folderName;
    std::size_t itemName;
    PathCheck expected;
  };
  // Each pair of rows tests one limit alone. With 128 folders of one-byte names the path has only
  // 1 + 128 x 2 = 257 bytes, so depth decides; 16 folders are far from the depth limit, so length
  // decides.
  const Case cases[] = {
      {"127 folders", 127, 1, 1, PathCheck::reachesRoot},
      {"128 folders", 128, 1, 1, PathCheck::tooDeepOrLong},
      // 1 + 16 x 256 = 4097 bytes of path.
      {"path of 4097 bytes", 16, 255, 1, PathCheck::tooDeepOrLong},
      {"path of exactly 4096 bytes", 16, 255, 0, PathCheck::reachesRoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders folders;
    const crypto::Bytes parent = chain(folders, c.depth, std::string(c.folderName, 'd'));
    EXPECT_EQ(NativeCatalog::pathCheck(std::string(c.itemName, 'i'), parent, kCheckRoot, folders.lookup()), c.expected);
  }
}

TEST(PathCheckTest, CyclesAndMissingFolders) {
  Folders folders;
  // The walk visits folder 1, then 2, then 1 again, and stops at that repeat. The folder that is
  // its own parent below stops on its second visit.
  folders.table[idOf(1, 1)] = {idOf(1, 2), "a"};
  folders.table[idOf(1, 2)] = {idOf(1, 1), "b"};
  EXPECT_EQ(NativeCatalog::pathCheck("x", idOf(1, 1), kCheckRoot, folders.lookup()), PathCheck::cycle);

  Folders self;
  self.table[idOf(1, 1)] = {idOf(1, 1), "a"};
  EXPECT_EQ(NativeCatalog::pathCheck("x", idOf(1, 1), kCheckRoot, self.lookup()), PathCheck::cycle);

  Folders missing;
  // The gap shows up one step into the walk, where folder 1 names the absent 9, or at once, when
  // the item's own parent 7 is absent.
  missing.table[idOf(1, 1)] = {idOf(1, 9), "a"};
  EXPECT_EQ(NativeCatalog::pathCheck("x", idOf(1, 1), kCheckRoot, missing.lookup()), PathCheck::missingFolder);
  EXPECT_EQ(NativeCatalog::pathCheck("x", idOf(1, 7), kCheckRoot, missing.lookup()), PathCheck::missingFolder);
}

}  // namespace
}  // namespace riduve
