/*
 * Exercises the comparison of mount-table readings directly with built records, then the timed
 * watch on a scratch table file. The watch tests rewrite that file and move a manual clock
 * forward, which sets off each reading, so no test waits in real time. Reports collect in one list
 * whose length and contents show both what was reported and what was kept quiet. The table has to
 * be written before the clock moves past a tick, since a reading sees only what the file holds
 * then.
 */
#include "app/status/mount_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace riduve {
namespace {

namespace fs = std::filesystem;
using Points = std::vector<fs::path>;

// The arguments put the point first so that type and source can default; the record itself takes
// type, source, point.
MountRecord mountAt(const char* point, const char* type = "ext4", const char* source = "/dev/sda1") {
  return MountRecord{type, source, point};
}

TEST(MountChanges, ReportsEachPointThatDiffersFromTheLastReadingOnce) {
  const std::vector<MountRecord> base = {mountAt("/"), mountAt("/home/u/Riduve", "fuse.riduve", "a")};
  struct Case {
    const char* what;
    std::vector<MountRecord> next;
    Points changed;
  };
  // In the same-point case the entries with sources "a" and "b" both differ, but they sort next to
  // each other and give one path.
  const Case cases[] = {
      {"unchanged", base, {}},
      {"the same mounts in another order", {base[1], base[0]}, {}},
      {"one mounted", {base[0], base[1], mountAt("/media/usb", "vfat", "/dev/sdb1")}, {"/media/usb"}},
      {"one unmounted", {base[0]}, {"/home/u/Riduve"}},
      {"another volume at the same point", {base[0], mountAt("/home/u/Riduve", "fuse.riduve", "b")}, {"/home/u/Riduve"}},
      {"one gone, two new", {mountAt("/b"), mountAt("/a"), base[0]}, {"/a", "/b", "/home/u/Riduve"}},
  };
  for (const auto& c : cases) {
    RiduveMountChanges changes;
    EXPECT_EQ(changes.observe(base), Points{}) << c.what << ": the first reading only sets what is known";
    EXPECT_EQ(changes.observe(c.next), c.changed) << c.what;
    EXPECT_EQ(changes.observe(c.next), Points{}) << c.what << ": compared with the reading before only";
  }
}

class MountWatchTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(directory); }
  static fs::path makeDirectory() {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/mount-watch-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
  }
  // The temporary stream closes at the end of the statement, so the whole text is in the file
  // before the clock is advanced.
  void writeTable(const std::string& text) { std::ofstream(table, std::ios::trunc) << text; }

  const fs::path directory = makeDirectory();
  const fs::path table = directory / "mountinfo";
  ManualClock clock;
  std::vector<Points> calls;  // written on the timer thread while the test waits in advance()
};

constexpr const char* kRootLine = "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n";

TEST_F(MountWatchTest, ReadsEverySecondAndReportsWhatChanged) {
  writeTable(kRootLine);
  RiduveMountWatch watch(clock, table, [&](const Points& changed) { calls.push_back(changed); });
  clock.advance(std::chrono::milliseconds(999));
  // The mount table writes a space as octal \040; the report must carry the decoded name.
  writeTable(std::string(kRootLine) + "40 22 0:40 / /home/u/My\\040Files rw - fuse.riduve x rw\n");
  EXPECT_TRUE(calls.empty()) << "not read before its second";
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(calls, std::vector<Points>{{"/home/u/My Files"}});
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(calls.size(), 1u) << "an unchanged table reports nothing";

  // A table that cannot be read is skipped; the next good one is compared
  // with the last good one.
  fs::remove(table);
  clock.advance(std::chrono::seconds(1));
  writeTable("");  // lists nothing: unusable too
  clock.advance(std::chrono::seconds(1));
  // Had the empty table counted as a reading, both mounts would have been reported as gone here.
  EXPECT_EQ(calls.size(), 1u);
  writeTable(kRootLine);
  clock.advance(std::chrono::seconds(1));
  // The second report is the unmount, measured against the two-mount reading from before the
  // failures.
  EXPECT_EQ(calls, (std::vector<Points>{{"/home/u/My Files"}, {"/home/u/My Files"}}));
}

TEST_F(MountWatchTest, AnUnreadableFirstTableLeavesTheFirstGoodReadingAsTheStart) {
  // The table file does not exist yet, so the constructor's reading fails and the first tick sets
  // the start.
  RiduveMountWatch watch(clock, table, [&](const Points& changed) { calls.push_back(changed); });
  writeTable(kRootLine);
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(calls.empty());
  writeTable(std::string(kRootLine) + "40 22 0:40 / /mnt rw - fuse.riduve x rw\n");
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(calls, std::vector<Points>{{"/mnt"}});
}

TEST_F(MountWatchTest, StopsWhenDestroyed) {
  writeTable(kRootLine);
  {
    RiduveMountWatch watch(clock, table, [&](const Points& changed) { calls.push_back(changed); });
  }
  writeTable(std::string(kRootLine) + "40 22 0:40 / /mnt rw - fuse.riduve x rw\n");
  clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace riduve
