/*
 * Parses one sample table and checks the decoded fields and the lookup by type and source path,
 * without reading the system's own table.
 */
#include "shared/fs/mount_table.h"

#include <gtest/gtest.h>

namespace riduve {
namespace {

// The doubled backslash leaves \040 in the text, the octal escape for a space. One source is a URL
// with %20 and a /./ step and another has a doubled slash, so their lookups succeed only after
// standardizing.
const char* kTable =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "45 27 0:40 / /home/u/My\\040Files rw,relatime shared:7 master:2 - fuse.riduve /s/A/fskit-resource.json rw\n"
    "46 27 0:41 / /home/u/Other rw - fuse.riduve /s/B/fskit-resource.json rw\n"
    "47 27 0:42 / /home/u/Url rw - fuse.riduve file:///s/C%20x/./fskit-resource.json rw\n"
    "48 27 0:43 / /home/u/Wrong rw - fuse.other /s/D/fskit-resource.json rw\n"
    "49 27 0:44 / /home/u/D rw - fuse.riduve /s//D/fskit-resource.json rw\n"
    "malformed line\n";

TEST(MountTable, FieldsAreReadWithTheirEscapesDecoded) {
  const std::vector<MountRecord> records = parseMountInfo(kTable);
  // Seven lines go in; the malformed last one is dropped without failing the others.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[1].type, "fuse.riduve");
  EXPECT_EQ(records[1].source, "/s/A/fskit-resource.json");
  EXPECT_EQ(records[1].mountPoint, "/home/u/My Files");
}

TEST(MountTable, AMountIsFoundByTypeAndStandardizedSource) {
  const std::vector<MountRecord> records = parseMountInfo(kTable);
  struct Case {
    const char* type;
    const char* resource;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"fuse.riduve", "/s/A/fskit-resource.json", "/home/u/My Files"},
      {"fuse.riduve", "/s/B/fskit-resource.json", "/home/u/Other"},
      {"fuse.riduve", "/s/C x/fskit-resource.json", "/home/u/Url"},
      {"fuse.riduve", "/s/D/fskit-resource.json", "/home/u/D"},  // not the mount of another type
      {"fuse.other", "/s/A/fskit-resource.json", std::nullopt},
      {"fuse.riduve", "/s/E/fskit-resource.json", std::nullopt},
  };
  // A failed expectation does not stop the loop, and the printed resource tells which row it was.
  for (const Case& c : cases) EXPECT_EQ(findMount(records, c.type, c.resource), c.expected) << c.resource;
}

}  // namespace
}  // namespace riduve
