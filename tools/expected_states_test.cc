#include "tools/expected_states.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace riduve::tools {
namespace {

// A file published as "previous" (13 bytes), then a program's operations.
ExpectedStates publishedPrevious() {
  ExpectedStates states("", true);
  states.opened(true);
  states.changed("previous text", 0, 13);
  states.closedWriter("previous text");
  states.released("previous text");
  states.published("previous text");
  return states;
}

struct AfterCrash {
  const char* what;
  std::function<void(ExpectedStates&)> operations;
  std::string found;
  bool damaged;
  bool acceptable;
};

TEST(ExpectedStatesAfterACrash, KeepTheVersionARewriteReplacesUntilItsEnd) {
  const std::string large(ExpectedStates::kFileGathering + 1, 'L');
  const std::vector<AfterCrash> cases = {
      {"a rewrite held open: the version it had", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
       }, "previous text", false, true},
      {"a rewrite held open: its cut, though a duplicate was closed", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         s.closedWriter("new");
       }, "new", false, false},
      {"a rewrite held open: a beginning of it, named damaged", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
       }, "ne", true, false},
      {"a rewrite past what a file gathers: a beginning of it, named damaged", [&](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed(large, 0, large.size());
       }, large.substr(0, 100), true, true},
      {"a rewrite fsynced: what the fsync returned for", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         s.synced("new");
       }, "new", false, true},
      {"a rewrite fsynced by a reader: the version it had", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         s.synced("new", false);
       }, "previous text", false, true},
      {"a rewrite fsynced by a reader: not what the fsync returned for", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         s.synced("new", false);
       }, "new", false, false},
      {"bytes appended, fsynced by a reader: what the fsync returned for", [](ExpectedStates& s) {
         s.opened(true);
         s.changed("previous text, more", 13, 6);
         s.synced("previous text, more", false);
       }, "previous text, more", false, true},
      {"a rewrite fsynced: not the version it had", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         s.synced("new");
       }, "previous text", false, false},
      {"a rewrite's last close, its end perhaps not yet taken in: the new version", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         s.closedWriter("new");
         s.released("new");
       }, "new", false, true},
      {"a rewrite's last close, its end perhaps not yet taken in: the version it had", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         s.closedWriter("new");
         s.released("new");
       }, "previous text", false, true},
      {"a size change through a descriptor that cuts", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("prev");
         s.closedWriter("prev");
       }, "prev", false, false},
      {"two saves in a row beside a writer that emptied the file first: the version before both", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("", true);
         s.synced("", true);
         s.released("");
         s.opened(true);
         s.changed("kept", 0, 4);
         s.synced("kept", true);
         s.closedWriter("kept");
         s.opened(true);
         s.cut("", true);
         s.changed("first save", 0, 10);
         s.closedWriter("first save");
         s.opened(true);
         s.cut("", true);
         s.changed("second", 0, 6);
       }, "kept", false, true},
      {"a size change through a descriptor that grows is no rewrite", [](ExpectedStates& s) {
         s.opened(true);
         s.cut(std::string("previous text\0\0", 15));
         s.closedWriter(std::string("previous text\0\0", 15));
       }, std::string("previous text\0\0", 15), false, true},
      {"a size change by path during a rewrite joins it: the version it had, whole", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new text", 0, 8);
         s.truncatedByPath("new ");
       }, "previous text", false, true},
      {"a size change by path during a rewrite: not made on the version it had", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new text", 0, 8);
         s.truncatedByPath("new ");
       }, "prev", false, false},
      {"a size change by path: made on the version it had", [](ExpectedStates& s) {
         s.opened(true);
         s.truncatedByPath("prev");
       }, "prev", false, true},
      {"a size change by path: durable once it returned", [](ExpectedStates& s) {
         s.opened(true);
         s.truncatedByPath("prev");
       }, "previous text", false, false},
      {"a size change by path during a rewrite: not on the rewrite", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new text", 0, 8);
         s.truncatedByPath("new ");
       }, "new ", true, false},
      {"appended bytes, a duplicate closed: what that close returned for", [](ExpectedStates& s) {
         s.opened(true);
         s.changed("previous text, more", 13, 6);
         s.closedWriter("previous text, more");
         s.changed("previous text, more and more", 19, 9);
       }, "previous text, more", false, true},
      {"appended bytes, a duplicate closed: not the version before that close", [](ExpectedStates& s) {
         s.opened(true);
         s.changed("previous text, more", 13, 6);
         s.closedWriter("previous text, more");
       }, "previous text", false, false},
      {"appended bytes fsynced, then cut, the close: no rewrite, durable", [](ExpectedStates& s) {
         s.opened(true);
         s.changed("previous text, more", 13, 6);
         s.synced("previous text, more", true);
         s.cut("previous text, m");
         s.closedWriter("previous text, m");
       }, "previous text, m", false, true},
      {"appended bytes fsynced, then cut below what the open found: a rewrite", [](ExpectedStates& s) {
         s.opened(true);
         s.changed("previous text, more", 13, 6);
         s.synced("previous text, more", true);
         s.cut("prev");
         s.closedWriter("prev");
       }, "prev", false, false},
      {"appended bytes: a beginning of them, named damaged", [](ExpectedStates& s) {
         s.opened(true);
         s.changed("previous text, more", 13, 6);
       }, "previous text, m", true, true},
      {"appended bytes: a beginning shorter than the version it had", [](ExpectedStates& s) {
         s.opened(true);
         s.changed("previous text, more", 13, 6);
       }, "previous", true, false},
      {"a size change by path leaves writes not yet ended to their close", [](ExpectedStates& s) {
         s.opened(true);
         s.changed("previous text, more", 13, 6);
         s.truncatedByPath("previous text, m");
       }, "previous text, m", false, false},
      {"a size change by path, made on what was installed", [](ExpectedStates& s) {
         s.opened(true);
         s.changed("previous text, more", 13, 6);
         s.truncatedByPath("previous text, m");
       }, std::string("previous text\0\0\0", 16), false, true},
      {"writes in place, a size change by path: made on those an upload installed, named damaged",
       [](ExpectedStates& s) {
         s.opened(true);
         s.changed("PREVIOUS text", 0, 8);
         s.changed("PREVIOUS text, more", 13, 6);
         s.truncatedByPath(std::string("PREVIOUS text, more\0", 20));
         s.changed(std::string("PREVIOUS text, MORE\0", 20), 15, 4);
       }, std::string("PREVIOUS text\0\0\0\0\0\0\0", 20), true, true},
      {"a rewrite's writes, a size change by path: still never its beginning", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new text", 0, 8);
         s.changed("new text, more", 8, 6);
         s.truncatedByPath("new text, m");
       }, std::string("new text\0\0\0", 11), true, false},
      {"writes in place, a size change by path: never bytes nobody wrote", [](ExpectedStates& s) {
         s.opened(true);
         s.changed("PREVIOUS text", 0, 8);
         s.truncatedByPath(std::string("PREVIOUS text\0\0", 15));
       }, std::string("PREVIOUS text\0x", 15), true, false},
      {"a rewrite past what a file gathers: never empty where a version existed", [&](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed(large, 0, large.size());
       }, "", true, false},
      {"a rewrite released, then a sync: not the version it had", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         s.closedWriter("new");
         s.released("new");
         s.syncRan("new", true);
       }, "previous text", false, false},
      {"a rewrite released, then a sync that failed: perhaps the version it had", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         s.closedWriter("new");
         s.released("new");
         s.syncRan("new", false);
       }, "previous text", false, true},
      {"a rewrite held open, a sync: the version it had", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         s.syncRan("new", true);
       }, "previous text", false, true},
      {"bytes appended, a sync while open: what it installed", [](ExpectedStates& s) {
         s.opened(true);
         s.changed("previous text, more", 13, 6);
         s.syncRan("previous text, more", true);
       }, "previous text, more", false, true},
      {"a sync between writes, a cut no shorter than at the open: the close's version alone", [](ExpectedStates& s) {
         s.opened(true);
         s.changed("previous text, more", 13, 6);
         s.syncRan("previous text, more", true);
         s.cut("previous text, m");
         s.changed("PREVIOUS text, m", 0, 8);
         s.closedWriter("PREVIOUS text, m");
       }, "previous text, more", false, false},
  };
  for (const AfterCrash& c : cases) {
    ExpectedStates states = publishedPrevious();
    c.operations(states);
    EXPECT_EQ(states.mayHoldAfterCrash(c.found, c.damaged, false), c.acceptable) << c.what;
  }
}

// What the volume holds of a file's writes is what it was sent, a page
// at least at a time, each byte once however often it was written: a
// rewrite whose writes stay below what a file gathers is never installed
// ahead.
TEST(ExpectedStatesAfterACrash, CountWhatTheVolumeHoldsNotWhatWasWritten) {
  ExpectedStates states = publishedPrevious();
  states.opened(true);
  states.cut("");
  const std::string half(ExpectedStates::kFileGathering / 2, 'h');
  for (int k = 0; k < 3; ++k) states.changed(half, 0, half.size());
  states.changed(half + "x", half.size(), 1);
  EXPECT_EQ(states.gathered(), half.size() + 4096);
  EXPECT_FALSE(states.mayHoldAfterCrash(half.substr(0, 100), true, false));
  EXPECT_TRUE(states.mayHoldAfterCrash(half.substr(0, 100), true, true)) << "past what all files gather";
  states.cut("hh");
  EXPECT_EQ(states.gathered(), 4096u);
}

TEST(ExpectedStatesAfterACrash, LeaveANewFileEmptyOrABeginningNamedDamaged) {
  ExpectedStates states("", true);
  states.opened(true);
  states.changed("first words", 0, 11);
  states.closedWriter("first words");
  EXPECT_TRUE(states.mayHoldAfterCrash("", false, false));
  EXPECT_TRUE(states.mayHoldAfterCrash("first", true, false));
  EXPECT_FALSE(states.mayHoldAfterCrash("first words", false, false)) << "finished by a duplicate's close";
  EXPECT_FALSE(states.mayHoldAfterCrash("other", true, false));
  // An empty file that may never have been published starts a new file's
  // writes again at its next writing open.
  states.synced("");
  states.opened(true);
  states.changed("again", 0, 5);
  states.closedWriter("again");
  EXPECT_TRUE(states.mayHoldAfterCrash("", false, false));
  EXPECT_TRUE(states.mayHoldAfterCrash("again", false, false));

  // Its first writes installed ahead (an upload takes them), then a size
  // change by path: made on them.
  ExpectedStates grown("", true);
  grown.opened(true);
  grown.changed("first words", 0, 11);
  grown.changed("first words!!", 11, 2);
  grown.truncatedByPath("first words!");
  EXPECT_TRUE(grown.mayHoldAfterCrash(std::string("first words\0", 12), true, false));
  EXPECT_FALSE(grown.mayHoldAfterCrash(std::string("first words?", 12), true, false));

  // Made by an open that only reads, then resized by path: no writer
  // gathers anything the size change could join.
  ExpectedStates resized("", true);
  resized.opened(false);
  resized.truncatedByPath(std::string(5, '\0'));
  EXPECT_TRUE(resized.mayHoldAfterCrash(std::string(5, '\0'), false, false));
}

TEST(ExpectedStatesOnTheAccount, NeverACutRewriteButWhatMayHaveGoneOut) {
  ExpectedStates states = publishedPrevious();
  states.opened(true);
  states.cut("");
  states.changed("new", 0, 3);
  states.closedWriter("new");
  EXPECT_TRUE(states.mayBePublished("previous text", true));
  EXPECT_FALSE(states.mayBePublished("new", true));
  EXPECT_FALSE(states.mayBePublished("", true));
  EXPECT_FALSE(states.mayBeUnpublished());
  states.released("new");
  EXPECT_TRUE(states.mayBePublished("new", false));

  ExpectedStates appended = publishedPrevious();
  appended.opened(true);
  appended.changed("previous text and more", 13, 9);
  EXPECT_TRUE(appended.mayBePublished("previous text and", true)) << "appended bytes while the writer holds it";
  EXPECT_FALSE(appended.mayBePublished("previous", true));
  EXPECT_FALSE(appended.mayBePublished("previous text and", false));

  EXPECT_TRUE(ExpectedStates("", true).mayBeUnpublished());

  // A file a crash left damaged goes out only once written anew.
  ExpectedStates damaged = publishedPrevious();
  damaged.recovered("prev", true);
  EXPECT_FALSE(damaged.mayBePublished("prev", false));
  EXPECT_TRUE(damaged.mayBePublished("previous text", false));
}

}  // namespace
}  // namespace riduve::tools
