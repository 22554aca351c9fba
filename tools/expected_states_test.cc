/*
 * Drives ExpectedStates through the calls that stand for a program's opens, cuts, writes, closes
 * and syncs, then asks it which contents a crash may leave and which may be published. Many cases
 * sit in tables of AfterCrash rows, and expectAfterCrash plays a row's operations on a state built
 * afresh by the row's start. The other tests step through longer histories by hand and query the
 * state along the way. No crash is staged: the order of the calls is the history, and an open with
 * no later release stands for one that has not ended. Contents are passed whole, as the file reads
 * after the step.
 */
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
  // The string is the whole file after the write; the two numbers are the offset and length of the
  // bytes written. "previous text" is 13 bytes, so this write covers the file, and rows that
  // append to it start at offset 13.
  states.changed("previous text", 0, 13);
  states.closedWriter("previous text");
  states.released("previous text");
  states.published("previous text");
  return states;
}

// A file just made by an open that writes.
ExpectedStates newFile() { return ExpectedStates("", true); }

// One row asks one question, so a history that must allow one content and refuse another appears
// twice with the same operations.
struct AfterCrash {
  const char* what;
  std::function<void(ExpectedStates&)> operations;
  // The bytes supposedly read back after the crash. Content with NUL bytes has to be built with an
  // explicit length, since a plain literal would stop at the first one.
  std::string found;
  bool damaged;
  // The answer expected for found and damaged together: the same bytes can be fine when named
  // damaged and wrong when claimed whole.
  bool acceptable;
  // Rows that end before this member get the published file; the others name a start of their own,
  // such as newFile.
  std::function<ExpectedStates()> start = publishedPrevious;
};

// Failures are reported with EXPECT_EQ, so the remaining rows still run, and the row's title tells
// which one went wrong.
void expectAfterCrash(const std::vector<AfterCrash>& cases) {
  for (const AfterCrash& c : cases) {
    ExpectedStates states = c.start();
    c.operations(states);
    // The third argument stands for being past what all files together gather. Table rows leave it
    // false, so what they accept has to follow from the file's own history.
    EXPECT_EQ(states.mayHoldAfterCrash(c.found, c.damaged, false), c.acceptable) << c.what;
  }
}

// A program's save in place (a truncating open, a write, the close), the
// release of its open sent.
void released(ExpectedStates& s, const std::string& content) {
  s.opened(true);
  // The true goes with a cut made by the open itself; cuts through a descriptor that is already
  // open leave it out.
  s.cut("", true);
  // For empty content this reports a write of length zero at offset 0, and the save is then just
  // the cut and its close.
  s.changed(content, 0, content.size());
  s.closedWriter(content);
  // This calls the member of the same name, which takes the release of the open; it does not
  // recurse into this helper.
  s.released(content);
}

TEST(ExpectedStatesAfterACrash, KeepTheVersionARewriteReplacesUntilItsEnd) {
  // One byte more than a file gathers, so a single write of it is enough to make an installation
  // ahead of the close, with one byte left over.
  const std::string large(ExpectedStates::kFileGathering + 1, 'L');
  // A new file saved, then, before the release that ends its save was
  // taken in, opened, appended to, synced, cut, written and closed.
  const auto joinedSave = [](ExpectedStates& s) {
    released(s, "first save");
    s.opened(true);
    s.changed("first save, more", 10, 6);
    // The first flag says the sync succeeded, the second that the file is still named as being
    // written. The save therefore has not ended, yet its 16 bytes went in ahead.
    s.syncRan("first save, more", true, true);
    s.cut("first save, m");
    // Overwrites the first five bytes after the sync. The row that finds "first" in lower case is
    // still acceptable, because the sync had already put the earlier bytes in.
    s.changed("FIRST save, m", 0, 5);
    s.closedWriter("FIRST save, m");
  };
  const std::vector<AfterCrash> cases = {
      {"a rewrite held open: the version it had", [](ExpectedStates& s) {
         s.opened(true);
         // Cutting to nothing is what turns the writes that follow into a rewrite: the 13 bytes
         // that were there stay the version to fall back on until the rewrite ends.
         s.cut("");
         s.changed("new", 0, 3);
       }, "previous text", false, true},
      {"a rewrite held open: its cut, though a duplicate was closed", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         // A close without a release: another descriptor of the same open remains, so the rewrite
         // goes on and "new" cannot yet be found whole.
         s.closedWriter("new");
       }, "new", false, false},
      {"a rewrite held open: a beginning of it, named damaged", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
       }, "ne", true, false},
      {"a rewrite past what a file gathers: its first 8 MiB, named damaged", [&](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         // The length is kFileGathering + 1, so the first installation ends one byte short of the
         // file. That prefix is what the row finds, and it has to be named damaged.
         s.changed(large, 0, large.size());
       }, large.substr(0, ExpectedStates::kFileGathering), true, true},
      {"a rewrite fsynced: what the fsync returned for", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         // With the flag left out the fsync counts as a writer's: it ends the rewrite, so "new" is
         // durable and, as a later row checks, "previous text" is gone.
         s.synced("new");
       }, "new", false, true},
      {"a rewrite fsynced by a reader: the version it had", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         // The false marks an fsync through a descriptor that only reads. It does not end a
         // writer's rewrite, so the old version stays possible and the next row refuses the new
         // one.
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
         // Appended bytes replace no version, so even a reader's fsync makes them durable: 13
         // bytes kept plus 6 added are found whole.
         s.synced("previous text, more", false);
       }, "previous text, more", false, true},
      {"a rewrite fsynced: not the version it had", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         s.synced("new");
       }, "previous text", false, false},
      // Written again before that end was taken in, the file joins the save
      // or, emptied and never published, starts a new file's writes: a size
      // change by path joins them, and their refusal leaves it empty.
      {"a save that emptied the file, written and resized by path before its end was taken in: empty",
       [](ExpectedStates& s) {
         released(s, "");
         s.opened(true);
         s.changed("new words", 0, 9);
         s.truncatedByPath("new wor");
       }, "", true, true},
      {"a rewrite's last close, its end perhaps not yet taken in: the new version", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         s.closedWriter("new");
         // The release is sent but nothing yet shows it taken in, so both outcomes are open: this
         // row accepts "new" and the next, after the same calls, accepts "previous text".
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
         // Going from 13 bytes to 4 drops content the open found, so this counts as a rewrite, and
         // the close without a release does not make "prev" acceptable.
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
         // This fsync settles "kept" as the version that later saves replace. The two saves after
         // it are closed but not released, so neither has surely ended and "kept" must still be
         // allowed.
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
         // The length 15 keeps the two trailing zeros: 13 bytes of text plus 2. Growing drops
         // nothing the open found, so the close alone is enough for this content.
         s.cut(std::string("previous text\0\0", 15));
         s.closedWriter(std::string("previous text\0\0", 15));
       }, std::string("previous text\0\0", 15), false, true},
      {"a size change by path during a rewrite joins it: the version it had, whole", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new text", 0, 8);
         // The path change cuts the rewrite's 8 bytes to 4 and belongs to that rewrite. Until the
         // rewrite ends, the old version therefore comes back at its full 13 bytes.
         s.truncatedByPath("new ");
       }, "previous text", false, true},
      {"a size change by path during a rewrite: not made on the version it had", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new text", 0, 8);
         // Cutting the old version to the same 4 bytes would give "prev". That is refused, because
         // the size change was made on the rewrite and not on what it replaces.
         s.truncatedByPath("new ");
       }, "prev", false, false},
      {"a size change by path: made on the version it had", [](ExpectedStates& s) {
         s.opened(true);
         // With no writes pending there is nothing to join, so the size change stands by itself:
         // "prev" is acceptable at once and, in the next row, "previous text" no longer is, though
         // nothing was closed or synced.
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
         // The close answered for 19 bytes; this later write adds 9 more at offset 19 and is still
         // pending. A crash may lose it without touching what the close covered.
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
         // The cut leaves 16 bytes, which is less than the 19 that were fsynced but more than the
         // 13 the open found. The open's size is the one that counts, so this is no rewrite.
         s.cut("previous text, m");
         s.closedWriter("previous text, m");
       }, "previous text, m", false, true},
      {"appended bytes fsynced, then cut below what the open found: a rewrite", [](ExpectedStates& s) {
         s.opened(true);
         s.changed("previous text, more", 13, 6);
         s.synced("previous text, more", true);
         // Four bytes is below the 13 the open found, so the same history now becomes a rewrite,
         // and a close without a release is not enough for "prev".
         s.cut("prev");
         s.closedWriter("prev");
       }, "prev", false, false},
      {"a cut below what the cutting open found, over another open's appended bytes: perhaps a rewrite",
       [](ExpectedStates& s) {
         s.opened(true);
         s.changed("previous text, more", 13, 6);
         s.closedWriter("previous text, more");
         // The returned value records what this second open found, here 19 bytes. Handing it to
         // cut lets the cut to 16 be judged against 19; measured against the first open's 13 it
         // would not look like a rewrite.
         const ExpectedStates::Held begun = s.opened(true);
         s.cut("previous text, m", false, begun);
         s.changed("previous text, mX", 16, 1);
         s.closedWriter("previous text, mX");
       }, "previous text, more", false, true},
      {"appended bytes: a beginning of them, named damaged", [](ExpectedStates& s) {
         s.opened(true);
         // A crash may leave part of the 6 appended bytes but has to keep the 13 that were there.
         // "previous text, m" at 16 bytes passes, while the next row's 8-byte "previous" does not.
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
         // The size change applies to the installed 13 bytes, as the appended ones are still
         // pending. Reaching 16 from there takes three zeros, and those zeros are what a crash may
         // show, without damage.
         s.truncatedByPath("previous text, m");
       }, std::string("previous text\0\0\0", 16), false, true},
      {"writes in place, a size change by path: made on those an upload installed, named damaged",
       [](ExpectedStates& s) {
         s.opened(true);
         s.changed("PREVIOUS text", 0, 8);
         s.changed("PREVIOUS text, more", 13, 6);
         // The 20 bytes are 19 of text and one zero. A crash may keep the first write and lose the
         // append, which leaves 13 bytes of "PREVIOUS text" and 7 zeros up to the size set.
         s.truncatedByPath(std::string("PREVIOUS text, more\0", 20));
         s.changed(std::string("PREVIOUS text, MORE\0", 20), 15, 4);
       }, std::string("PREVIOUS text\0\0\0\0\0\0\0", 20), true, true},
      {"a rewrite's writes, a size change by path: still never its beginning", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new text", 0, 8);
         s.changed("new text, more", 8, 6);
         // The rewrite's first 8 bytes plus 3 zeros would match the new size of 11. It is refused
         // even when named damaged, because a small rewrite puts in nothing ahead of its end.
         s.truncatedByPath("new text, m");
       }, std::string("new text\0\0\0", 11), true, false},
      {"writes in place, a size change by path: never bytes nobody wrote", [](ExpectedStates& s) {
         s.opened(true);
         s.changed("PREVIOUS text", 0, 8);
         // Two zeros bring 13 bytes to 15. The found content has the right length but ends in an
         // "x" that no write contained, and naming it damaged does not excuse that.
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
         // A sync that succeeds settles the released rewrite, so the fallback to the old version
         // is closed. The next row differs in the flags: a failed sync that still names the file
         // written settles nothing.
         s.syncRan("new", true);
       }, "previous text", false, false},
      {"a rewrite released, then a sync that failed still naming it written: perhaps the version it had",
       [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         s.closedWriter("new");
         s.released("new");
         s.syncRan("new", false, true);
       }, "previous text", false, true},
      {"a rewrite held open, a sync: the version it had", [](ExpectedStates& s) {
         s.opened(true);
         s.cut("");
         s.changed("new", 0, 3);
         // The rewrite has not been released, so the sync cannot end it, and the version it
         // replaces is still what a crash may bring back.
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
         // The sync had put in the 19-byte version, but this close answers for the 16-byte one
         // that followed, so the earlier content is no longer a possible outcome.
         s.closedWriter("PREVIOUS text, m");
       }, "previous text, more", false, false},
      // The release that ends a rewrite reaches the volume after the
      // program's close, when it pleases; once a status or a sync shows it
      // taken in, what the rewrite replaced is gone.
      {"a rewrite released, a sync that failed but names it no longer written: not the version it had",
       [](ExpectedStates& s) {
         released(s, "new");
         // What counts is the flag that the file is no longer written, not whether the sync
         // succeeded.
         s.syncRan("new", false);
       }, "previous text", false, false},
      {"a rewrite released, a status that names it no longer written: not the version it had",
       [](ExpectedStates& s) {
         released(s, "new");
         s.statusSeen("new", false);
       }, "previous text", false, false},
      {"a rewrite released, a status that names it still written: perhaps the version it had",
       [](ExpectedStates& s) {
         released(s, "new");
         s.statusSeen("new", true);
       }, "previous text", false, true},
      {"a rewrite released, another writer open, a sync that names it no longer written: not the version it had",
       [](ExpectedStates& s) {
         released(s, "new");
         s.opened(true);
         s.syncRan("new", true, false);
       }, "previous text", false, false},
      {"a rewrite released, then a writer's fsync, which ends the rewrite itself: not the version it had",
       [](ExpectedStates& s) {
         released(s, "new");
         s.opened(true);
         // The writer's fsync ends the rewrite without waiting for the release; with false, as in
         // the reader's row that follows, the old version would stay possible.
         s.synced("new", true);
       }, "previous text", false, false},
      {"a rewrite released, then a reader's fsync, which leaves it to its release: perhaps the version it had",
       [](ExpectedStates& s) {
         released(s, "new");
         s.opened(false);
         s.synced("new", false);
       }, "previous text", false, true},
      {"a rewrite released, then an open that may have joined it, appended and closed: perhaps the version it had",
       [](ExpectedStates& s) {
         released(s, "new");
         s.opened(true);
         s.changed("new, more", 3, 6);
         // The release may not have been taken in when this open came, so the append may be part
         // of the same rewrite. Its close without a release then leaves the old version possible.
         s.closedWriter("new, more");
       }, "previous text", false, true},
      {"a rewrite released, a size change by path joins it: the version it had, whole", [](ExpectedStates& s) {
         released(s, "new");
         s.truncatedByPath("ne");
       }, "previous text", false, true},
      {"a rewrite released, a size change by path joins it: never made on the version it had",
       [](ExpectedStates& s) {
         released(s, "new");
         s.truncatedByPath("pr");
       }, "pr", false, false},
      {"a rewrite released, a size change by path: made on the new version", [](ExpectedStates& s) {
         released(s, "new");
         s.truncatedByPath("ne");
       }, "ne", false, true},
      {"a new file's first save released: perhaps still empty", [](ExpectedStates& s) {
         // For a new file the empty content plays the part "previous text" plays elsewhere: it is
         // the fallback until something shows the release taken in.
         released(s, "first save");
       }, "", false, true, newFile},
      {"a new file's first save released, a sync that failed but names it no longer written: not empty",
       [](ExpectedStates& s) {
         released(s, "first save");
         s.syncRan("first save", false);
       }, "", false, false, newFile},
      {"a new file's first save released, a status that names it no longer written: not empty",
       [](ExpectedStates& s) {
         released(s, "first save");
         s.opened(false);
         s.statusSeen("first save", false);
       }, "", false, false, newFile},
      // A new file's writes go in ahead as they come (a sync, an upload):
      // an open that joined its save before the release was taken in
      // leaves them unfinished at its close.
      {"a new file saved, then appended to by an open that may have joined its save and closed: a beginning of "
       "the save", joinedSave, "first", true, true, newFile},
      {"... and a beginning of what it appended before the sync", joinedSave, "first save, mo", true, true, newFile},
      {"... but not once a status shows that release taken in", [](ExpectedStates& s) {
         released(s, "first save");
         s.opened(true);
         s.changed("first save, more", 10, 6);
         s.cut("first save, m");
         s.closedWriter("first save, m");
         // The status names the file as no longer written, so the first save has ended and its
         // beginnings stop being possible. Without this line the history resembles joinedSave,
         // where "first" is accepted.
         s.statusSeen("first save, m", false);
       }, "first", true, false, newFile},
      {"a new file's first save released, a reader's fsync: perhaps still empty", [](ExpectedStates& s) {
         released(s, "first save");
         s.opened(false);
         s.synced("first save", false);
       }, "", false, true, newFile},
  };
  expectAfterCrash(cases);
}

// A crash leaves of writes installed ahead of their end a beginning: the
// bytes of the version the file kept, then pages written, in file order,
// as far as the installations ahead went.
TEST(ExpectedStatesAfterACrash, LeaveOnlyABeginningTheInstallationsAheadMade) {
  const std::uint64_t gathering = ExpectedStates::kFileGathering;
  // One page past the gathering size, so the first installation leaves a remainder. Found contents
  // one byte shorter and one byte longer than that installation can then both be refused.
  const std::string large(gathering + 4096, 'L');
  const std::string capped(ExpectedStates::kFileCap + 4096, 'C');
  const std::string kept = "previous" + large;
  // By reference: the cases are copied, and the contents are large.
  const auto rewrite = [](const std::string& content) {
    // The returned function refers to the caller's string, so a row that stores it needs a string
    // living until expectAfterCrash has run; a temporary would be gone by then.
    return [&content](ExpectedStates& s) {
      s.opened(true);
      s.cut("", true);
      s.changed(content, 0, content.size());
    };
  };
  // Zeros a size change set ahead of the writes, in pages none of them
  // touched, then a write.
  const std::string zeros(8192, '\0');
  const auto pastZeros = [&](ExpectedStates& s) {
    s.opened(true);
    // The zeros fill exactly two pages of 4096 bytes, and the write at 8192 begins in the third,
    // so no write shares a page with them.
    s.cut(zeros);
    s.changed(zeros + "later", 8192, 5);
  };
  // Eleven bytes of text and 8181 zeros make 8192, two pages. The text touches just the first,
  // which leaves the second as zeros that came from the size change alone.
  const std::string words = "first words" + std::string(8192 - 11, '\0');
  const std::string newText = "new text";
  const std::vector<AfterCrash> cases = {
      {"a rewrite past 8 MiB: never a byte of it", rewrite(large), "L", true, false},
      {"a rewrite past 8 MiB: never less than its first installation", rewrite(large),
       large.substr(0, gathering - 1), true, false},
      {"a rewrite past 8 MiB: never more than its first installation", rewrite(large),
       large.substr(0, gathering + 1), true, false},
      {"a rewrite past 8 MiB, then a sync: what followed the first installation", [&](ExpectedStates& s) {
         rewrite(large)(s);
         // The sync puts in the rest of the rewrite as well, so a prefix one byte past the first
         // installation, refused two rows earlier, becomes possible.
         s.syncRan(large, true, true);
       }, large.substr(0, gathering + 1), true, true},
      {"a rewrite past what a file gathers at most: any beginning", rewrite(capped), "C", true, true},
      // The installation at the cap carries the cut with the bytes that
      // continue it: the cut alone is no beginning of a save that replaced
      // a version, unless a gap followed it.
      {"a rewrite past what a file gathers at most: never the emptied file alone", rewrite(capped), "", true,
       false},
      {"a rewrite past what a file gathers at most from a cut it kept: never that cut alone",
       [&](ExpectedStates& s) {
         s.opened(true);
         s.cut("p");
         s.changed("p" + capped, 1, capped.size());
       }, "p", true, false},
      {"a rewrite past what a file gathers at most, a gap after its cut: the cut alone", [&](ExpectedStates& s) {
         s.opened(true);
         s.cut("", true);
         // The write starts two pages in, so it does not continue the cut at offset 0. That gap is
         // the difference from the plain capped rewrite, where the empty file is refused.
         s.changed(std::string(8192, '\0') + capped, 8192, capped.size());
       }, "", true, true},
      {"a rewrite past 8 MiB from where a cut kept the version: 8 MiB of its bytes from there",
       [&](ExpectedStates& s) {
         s.opened(true);
         s.cut("previous");
         // The cut kept 8 bytes and the gathered amount counts from there, so the prefix found is
         // 8 plus kFileGathering bytes long, not kFileGathering.
         s.changed(kept, 8, large.size());
       }, kept.substr(0, 8 + gathering), true, true},
      {"a rewrite of a file it emptied before: any beginning", [&](ExpectedStates& s) {
         released(s, "");
         // The fsync settles the empty file as the current version. The rewrite after it has no
         // bytes to protect, so even a small one may leave a beginning such as "new".
         s.synced("", true);
         rewrite(newText)(s);
       }, "new", true, true},
      {"a new file: never zeros a size change set ahead of its writes, then its later bytes", pastZeros,
       zeros + "la", true, false, newFile},
      {"a new file: never the zeros alone a size change set ahead of its writes", pastZeros, zeros, true, false,
       newFile},
      {"a new file: zeros in a page a write touched are the write's", [](ExpectedStates& s) {
         s.opened(true);
         s.cut(std::string(100, '\0'));
         // The write at offset 100 falls in the same 4096-byte page as the zeros before it, so
         // they go in with the write and a beginning may run past them.
         s.changed(std::string(100, '\0') + "later", 100, 5);
       }, std::string(100, '\0') + "la", true, true, newFile},
      {"a new file grown by path past its first words: their beginning", [&](ExpectedStates& s) {
         s.opened(true);
         s.changed("first words", 0, 11);
         s.truncatedByPath(words);
         s.changed(words + "later", words.size(), 5);
       }, "first words", true, true, newFile},
      {"a new file grown by path past its first words: never the zeros it set, then later bytes",
       [&](ExpectedStates& s) {
         s.opened(true);
         s.changed("first words", 0, 11);
         s.truncatedByPath(words);
         // The write at 8192 leaves the second page untouched. A beginning can stop after the 11
         // bytes of text, but it cannot run through those zeros into "l".
         s.changed(words + "later", words.size(), 5);
       }, words + "l", true, false, newFile},
  };
  expectAfterCrash(cases);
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
  // The same bytes are written three times, yet they are to be counted once.
  for (int k = 0; k < 3; ++k) states.changed(half, 0, half.size());
  states.changed(half + "x", half.size(), 1);
  // Half the gathering size for the repeated range, plus a whole page for the single byte after
  // it.
  EXPECT_EQ(states.gathered(), half.size() + 4096);
  EXPECT_FALSE(states.mayHoldAfterCrash(half.substr(0, 100), true, false));
  // The state is the one that just refused this prefix. Only the third argument differs, which
  // shows that the file's own amount is not the sole reason for an installation ahead.
  EXPECT_TRUE(states.mayHoldAfterCrash(half.substr(0, 100), true, true)) << "past what all files gather";
  EXPECT_FALSE(states.mayHoldAfterCrash("", true, true)) << "past what all files gather: never the cut alone";
  states.cut("hh");
  // Two bytes remain after the cut, and they still count as one full page.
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
  // The open, write and close repeat the steps from the start of the test, but now after an
  // fsynced empty file. Both the empty file and the whole "again" are acceptable this time.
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
  // Cuts 13 bytes to 12, keeping one of the two exclamation marks. The second write may be missing
  // after a crash, so both the 12-byte and the 11-byte content are possible.
  grown.truncatedByPath("first words!");
  EXPECT_TRUE(grown.mayHoldAfterCrash("first words!", true, false));
  EXPECT_TRUE(grown.mayHoldAfterCrash("first words", true, false));
  // The zero the size change adds is none of the writes: installed on the
  // first words, a crash cuts it away.
  EXPECT_FALSE(grown.mayHoldAfterCrash(std::string("first words\0", 12), true, false));
  EXPECT_FALSE(grown.mayHoldAfterCrash(std::string("first words?", 12), true, false));

  // Made by an open that only reads, then resized by path: no writer
  // gathers anything the size change could join.
  ExpectedStates resized("", true);
  resized.opened(false);
  // The five zeros are acceptable whole and undamaged, with no close or fsync after the size
  // change.
  resized.truncatedByPath(std::string(5, '\0'));
  EXPECT_TRUE(resized.mayHoldAfterCrash(std::string(5, '\0'), false, false));
}

// A file left damaged, written into and closed (the close answers for all
// of it), then written in place again: a refusal or a crash leaves what
// went in ahead of their end (the pages the kernel sent, in its order)
// over that version, never shorter, never zeros where a write was dropped;
// a rewrite leaves no version it replaced partly written over.
TEST(ExpectedStatesAfterACrash, LeaveTheVersionPartlyWrittenOver) {
  const std::string page(4096, 'v');
  const std::string version = page + page + page;
  // Takes the content by value, so the caller's string is unchanged and calls can be nested to
  // overwrite several pages.
  const auto over = [](std::string content, std::size_t at, char byte) {
    content.replace(at, 4096, 4096, byte);
    return content;
  };
  const auto answeredFor = [version] {
    ExpectedStates states = publishedPrevious();
    states.recovered(version.substr(0, 100), true);
    states.opened(true);
    // Only 100 bytes were recovered, so the write covers the other 12188 of the three pages. The
    // close and release that follow make the full length the floor for later crashes.
    states.changed(version, 100, version.size() - 100);
    states.closedWriter(version);
    states.released(version);
    return states;
  };
  const auto writesInPlace = [&](ExpectedStates& s) {
    s.opened(true);
    s.changed(over(version, 0, 'a'), 0, 4096);
    // The content includes the first write, as it is the whole file at that point. The middle page
    // stays untouched, and the rows accept either outer page alone, so the order of the writes
    // does not matter.
    s.changed(over(over(version, 0, 'a'), 8192, 'c'), 8192, 4096);
  };
  const std::vector<AfterCrash> cases = {
      {"the first write in, the second not", writesInPlace, over(version, 0, 'a'), true, true, answeredFor},
      {"the second write in, the first not", writesInPlace, over(version, 8192, 'c'), true, true, answeredFor},
      {"never zeros where a write was dropped", writesInPlace, over(version, 0, '\0'), true, false, answeredFor},
      {"never shorter than what its close answered for", writesInPlace, over(version, 0, 'a').substr(0, 8192),
       true, false, answeredFor},
      {"a file not damaged before: the second write in, the first not", writesInPlace, over(version, 8192, 'c'),
       true, true,
       [version] {
         ExpectedStates states = publishedPrevious();
         states.recovered(version, false);
         return states;
       }},
      {"a rewrite: never the version it replaced partly written over",
       [&](ExpectedStates& s) {
         s.opened(true);
         s.cut("", true);
         s.changed(over(version, 8192, 'c'), 0, version.size());
       },
       over(version, 0, 'a'), true, false, answeredFor},
  };
  expectAfterCrash(cases);
}

TEST(ExpectedStatesOnTheAccount, NeverACutRewriteButWhatMayHaveGoneOut) {
  ExpectedStates states = publishedPrevious();
  states.opened(true);
  states.cut("");
  states.changed("new", 0, 3);
  // Closed but not released: "new" may not go out yet, while the version being replaced still may.
  states.closedWriter("new");
  EXPECT_TRUE(states.mayBePublished("previous text", true));
  EXPECT_FALSE(states.mayBePublished("new", true));
  EXPECT_FALSE(states.mayBePublished("", true));
  EXPECT_FALSE(states.mayBeUnpublished());
  states.released("new");
  // The second argument is true while a writer holds the file and false once it has let go, so
  // after the release the question is put with false.
  EXPECT_TRUE(states.mayBePublished("new", false));

  ExpectedStates appended = publishedPrevious();
  appended.opened(true);
  appended.changed("previous text and more", 13, 9);
  // The write brings the file to 22 bytes. A 17-byte beginning is allowed while the writer holds
  // it, but not the 8-byte "previous", which is shorter than the 13 bytes already published.
  EXPECT_TRUE(appended.mayBePublished("previous text and", true)) << "appended bytes while the writer holds it";
  EXPECT_FALSE(appended.mayBePublished("previous", true));
  EXPECT_FALSE(appended.mayBePublished("previous text and", false));

  EXPECT_TRUE(ExpectedStates("", true).mayBeUnpublished());

  // A file renamed over another goes out as the account's record of that
  // one: as a new file where the account has none.
  for (const bool movedOut : {false, true}) {
    for (const bool replacedOut : {false, true}) {
      ExpectedStates moved = movedOut ? publishedPrevious() : ExpectedStates("", true);
      const ExpectedStates replaced = replacedOut ? publishedPrevious() : ExpectedStates("", true);
      moved.tookOver(replaced);
      // The result may be unpublished unless both files had been published. If either had not, the
      // answer is true, including when only the moved file had been.
      EXPECT_EQ(moved.mayBeUnpublished(), !movedOut || !replacedOut) << movedOut << replacedOut;
    }
  }

  // A file a crash left damaged goes out only once written anew: written
  // into, grown and closed it stays damaged; emptied and saved, it goes.
  ExpectedStates damaged = publishedPrevious();
  damaged.recovered("prev", true);
  EXPECT_FALSE(damaged.mayBePublished("prev", false));
  // The damage is confined to what the crash left: the version published earlier still counts as
  // one the account may hold.
  EXPECT_TRUE(damaged.mayBePublished("previous text", false));
  const std::string grown("prev\0\0\0\0", 8);
  // The "X" sits at offset 6, matching the one-byte write reported below, with zeros on both sides
  // of it that came from growing the file.
  const std::string written("prev\0\0X\0", 8);
  damaged.opened(true);
  damaged.cut(grown);
  damaged.changed(written, 6, 1);
  damaged.closedWriter(written);
  damaged.released(written);
  EXPECT_FALSE(damaged.mayBePublished(written, false));
  EXPECT_TRUE(damaged.mayHoldAfterCrash(written, true, false)) << "what its close answered for";
  EXPECT_FALSE(damaged.mayHoldAfterCrash("prev", true, false)) << "cut back to the beginning it held";
  damaged.opened(true);
  // Cutting to nothing drops the damaged bytes, which the grow and write before it had kept. That
  // is what lets "anew" be published after its release.
  damaged.cut("", true);
  damaged.changed("anew", 0, 4);
  damaged.closedWriter("anew");
  damaged.released("anew");
  EXPECT_TRUE(damaged.mayBePublished("anew", false));
}

}  // namespace
}  // namespace riduve::tools
