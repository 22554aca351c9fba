#include "tools/answers/volume_answers.h"

#include <gtest/gtest.h>

#include <functional>

namespace riduve {
namespace {

// A volume on a full disk: a file waits for room, two were refused, one
// was cut short by a crash.
NativeFSStatus fullDisk() {
  NativeFSStatus volume;
  volume.pendingCount = 4;
  volume.failure = "local-space";
  volume.waitingForSpace = NativeFSStatus::SpaceWait{"waiting.bin", 21'000'000};
  volume.damaged = {"small.txt", "Docs/small 2.txt", "copy.bin"};
  volume.interrupted = {"copy.bin"};
  return volume;
}

const SyncRefusal kNoRoom{"This computer's disk is full.", "control command: No space left on device"};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every answer names on the terminal each file it is about, and no log
// line ever holds a name: the log counts them.
TEST(VolumeAnswers, TheTerminalShowsEveryFileTheLogOnlyHowMany) {
  struct Case {
    const char* what;
    std::function<NativeFSStatus()> volume;
    std::function<std::vector<NamedText>(const NativeFSStatus&)> answer;
  };
  const auto both = [](const VolumeAnswer& answer) { return std::vector<NamedText>{answer.sentence, answer.detail}; };
  const Case cases[] = {
      {"sync on a full disk", fullDisk, [&](const NativeFSStatus& v) { return both(*syncAnswer(v, kNoRoom)); }},
      {"unmount on a full disk", fullDisk,
       [&](const NativeFSStatus& v) { return both(unmountRefusal(v, "NativeSignOutError pendingChanges")); }},
      {"unmount while files are written and a log appended to",
       [] {
         NativeFSStatus v;
         v.pendingCount = 2;
         v.pendingOpen = 2;
         v.writing = {"report.txt", "new.txt"};
         v.appending = {"service.log"};
         return v;
       },
       [&](const NativeFSStatus& v) {
         return std::vector<NamedText>{unmountRefusal(v, "r").sentence, unmountRefusal(v, "r").detail,
                                       unmountBusy(v)};
       }},
      {"a file too large and an upload not confirmed",
       [] {
         NativeFSStatus v;
         v.pendingCount = 2;
         v.failure = "capacity";
         v.tooLarge = {"huge.img"};
         v.unconfirmed = {"ledger.txt"};
         return v;
       },
       [&](const NativeFSStatus& v) { return both(*syncAnswer(v, kNoRoom)); }},
      {"status on a full disk", fullDisk, [](const NativeFSStatus& v) { return std::vector{statusNote(v)}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NativeFSStatus volume = c.volume();
    std::vector<std::string> paths = volume.damaged;
    for (const auto* list : {&volume.tooLarge, &volume.unconfirmed, &volume.writing, &volume.appending}) {
      paths.insert(paths.end(), list->begin(), list->end());
    }
    if (volume.waitingForSpace) paths.push_back(volume.waitingForSpace->path);
    const std::vector<NamedText> texts = c.answer(volume);
    for (const std::string& path : paths) {
      EXPECT_TRUE(has(texts.front().shown(), path)) << path << " not named: " << texts.front().shown();
      for (const NamedText& text : texts) EXPECT_FALSE(has(text.logged(), path)) << text.logged();
    }
  }
}

// On a full disk the sync names the file waiting for room and the damaged
// ones alike, each with what to do, and blames nothing else: the failure
// word is what the waiting file says.
TEST(VolumeAnswers, ASyncOnAFullDiskNamesEveryFileToActOn) {
  const VolumeAnswer answer = syncAnswer(fullDisk(), kNoRoom).value();
  EXPECT_EQ(answer.sentence.shown(),
            "4 changes are still waiting to be published: waiting.bin waits for room on this computer's disk: its "
            "upload needs about 21 MB more free space (its local copy stays until it is published). Free that much, "
            "by removing other files in the volume or elsewhere on this disk, then run riduve-account sync. Files "
            "not written whole on this computer (their writes were refused, most often because its disk was full), "
            "so not published: small.txt, Docs/small 2.txt; write them again or remove them. copy.bin was still "
            "being written when Riduve stopped, so it is not published; write it again or remove it.");
  EXPECT_EQ(answer.detail.logged(),
            "pendingCount 4; the volume's last failure: local-space; the sync: control command: No space left on "
            "device; waiting for space: 1 file, 21000000 bytes more; damaged: 3 files; interrupted: 1 file");
}

// unmount names the damaged and interrupted files and what to do, rather
// than sending the user to a sync that cannot publish them; with nothing
// to name it says what is left. A failure word the status still reports
// is said, with what to do.
TEST(VolumeAnswers, AnUnmountRefusedForChangesNamesWhatToDo) {
  NativeFSStatus damaged;
  damaged.pendingCount = 2;
  damaged.damaged = {"a.txt", "b.txt"};
  damaged.interrupted = {"b.txt"};
  const std::string sentence = unmountRefusal(damaged, "refused").sentence.shown();
  EXPECT_EQ(sentence,
            "The volume stays mounted: A file not written whole on this computer (its writes were refused, most "
            "often because its disk was full), so not published: a.txt; write it again or remove it. b.txt was still "
            "being written when Riduve stopped, so it is not published; write it again or remove it. Once the "
            "changes are published, unmount again.");

  NativeFSStatus plain;
  plain.pendingCount = 3;
  EXPECT_EQ(unmountRefusal(plain, "refused").sentence.shown(),
            "The volume stays mounted: it has 3 changes not yet published. Run riduve-account sync to publish them, "
            "then unmount again.");
  plain.failure = "network";
  const VolumeAnswer offline = unmountRefusal(plain, "refused");
  EXPECT_TRUE(has(offline.sentence.shown(), "The volume stays mounted: the Riduve service cannot be reached"));
  EXPECT_EQ(offline.detail.shown(), "refused; the volume's last failure: network");
}

// A sync that did its work answers nothing more, whatever the failure word
// says meanwhile (the retry task failing on a file its program keeps
// changing is no fault of the service's): what is pending was changed
// while it ran, or is being written, and the notes say so. Only files the
// user must act on make it an answer.
TEST(VolumeAnswers, ASyncThatDidItsWorkBlamesNobody) {
  struct Case {
    const char* what;
    std::int64_t pending;
    std::int64_t pendingOpen;
    std::optional<std::string> failure;
    std::vector<std::string> writing;
    std::vector<std::string> appending;
    std::vector<std::string> notes;
  };
  const std::string changed =
      "1 change made while the sync ran is not published yet (a sync publishes what was there when it began): run "
      "riduve-account sync again to publish it.";
  const std::string held =
      "report.txt is still open in a program that writes it: its new content goes out when that program closes it.";
  const std::string log =
      "service.log is open in a program that keeps writing to it: what it writes goes out at each sync and when "
      "that program closes it.";
  const Case cases[] = {
      {"all published", 0, 0, std::nullopt, {}, {}, {}},
      {"a file changed again", 1, 0, "unavailable", {}, {}, {changed}},
      {"a published file being rewritten", 0, 0, std::nullopt, {"report.txt"}, {}, {held}},
      {"a new file being written", 1, 1, std::nullopt, {"report.txt"}, {}, {held}},
      // The rewritten file is no pending change: the one beside it was
      // made while the sync ran, whatever the number of files open.
      {"a published file being rewritten and another changed", 1, 0, std::nullopt, {"report.txt"}, {}, {held, changed}},
      {"two files being written and two changed",
       4,
       2,
       std::nullopt,
       {"a.txt", "b.txt"},
       {},
       {"a.txt, b.txt are still open in programs that write them: the new content of each goes out when the "
        "program writing it closes it.",
        "2 changes made while the sync ran are not published yet (a sync publishes what was there when it began): "
        "run riduve-account sync again to publish them."}},
      // A log its program keeps appending to is pending again at once: it
      // is named, not counted as changed while the sync ran.
      {"a log appended to meanwhile", 1, 1, std::nullopt, {}, {"service.log"}, {log}},
      {"a log and a rewrite", 1, 1, std::nullopt, {"report.txt"}, {"service.log"}, {held + " " + log}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NativeFSStatus volume;
    volume.pendingCount = c.pending;
    volume.pendingOpen = c.pendingOpen;
    volume.failure = c.failure;
    volume.writing = c.writing;
    volume.appending = c.appending;
    EXPECT_FALSE(syncAnswer(volume, std::nullopt).has_value());
    std::vector<std::string> notes;
    for (const NamedText& note : syncNotes(volume)) notes.push_back(note.shown());
    EXPECT_EQ(notes, c.notes);
  }

  NativeFSStatus damaged;
  damaged.pendingCount = 1;
  damaged.failure = "unavailable";
  damaged.damaged = {"a.txt"};
  const VolumeAnswer answer = syncAnswer(damaged, std::nullopt).value();
  EXPECT_FALSE(has(answer.sentence.shown(), "unavailable")) << answer.sentence.shown();
  EXPECT_EQ(answer.detail.shown(), "pendingCount 1; damaged: a.txt");
}

// A failed sync says why: the failure word when the files do not say it,
// its own failure without a word; with nothing pending and no file to act
// on there is nothing to answer.
TEST(VolumeAnswers, AFailedSyncSaysWhy) {
  struct Case {
    const char* what;
    std::optional<std::string> failure;
    std::vector<std::string> unconfirmed;
    const char* starts;
  };
  const Case cases[] = {
      {"unreachable", "network", {},
       "2 changes are still waiting to be published: the Riduve service cannot be reached"},
      {"no word", std::nullopt, {}, "2 changes are still waiting to be published: the sync failed. This computer's"},
      {"an answer owed", "unavailable", {"ledger.txt"},
       "2 changes are still waiting to be published: The service has not said within a minute whether it saved "
       "ledger.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NativeFSStatus volume;
    volume.pendingCount = 2;
    volume.failure = c.failure;
    volume.unconfirmed = c.unconfirmed;
    const std::string sentence = syncAnswer(volume, kNoRoom).value().sentence.shown();
    EXPECT_TRUE(sentence.starts_with(c.starts)) << sentence;
    EXPECT_FALSE(has(sentence, "publishing them failed")) << sentence;
  }
  NativeFSStatus nothing;
  nothing.failure = "network";
  EXPECT_FALSE(syncAnswer(nothing, kNoRoom).has_value());
}

// A sync that did its work and leaves a file for the user counts what it
// names: the file, and the change made beside it while it ran.
TEST(VolumeAnswers, ASyncCountsTheChangesItNames) {
  NativeFSStatus crashed;
  crashed.pendingCount = 2;
  crashed.damaged = {"copy.bin"};
  crashed.interrupted = {"copy.bin"};
  EXPECT_EQ(syncAnswer(crashed, std::nullopt).value().sentence.shown(),
            "2 changes are still waiting to be published: copy.bin was still being written when Riduve stopped, so "
            "it is not published; write it again or remove it. 1 change made while the sync ran is not published "
            "yet (a sync publishes what was there when it began): run riduve-account sync again to publish it.");
  crashed.pendingCount = 1;
  EXPECT_FALSE(has(syncAnswer(crashed, std::nullopt).value().sentence.shown(), "made while the sync ran"));
}

// The status's note names the files to act on, as a sync does, and the
// files open for writing; nothing for a volume with none.
TEST(VolumeAnswers, TheStatusNotesEveryFileToActOnOrHeldOpen) {
  EXPECT_TRUE(statusNote(NativeFSStatus()).empty());
  NativeFSStatus volume = fullDisk();
  volume.appending = {"service.log"};
  const std::string note = statusNote(volume).shown();
  EXPECT_TRUE(note.starts_with("waiting.bin waits for room on this computer's disk")) << note;
  EXPECT_TRUE(has(note, "so not published: small.txt, Docs/small 2.txt; write them again or remove them.")) << note;
  EXPECT_TRUE(note.ends_with("service.log is open in a program that keeps writing to it: what it writes goes out at "
                             "each sync and when that program closes it."))
      << note;
}

// A request of the volume that waits too long comes first in the status's
// note: how long, and how to let the waiting programs go.
TEST(VolumeAnswers, TheStatusSaysWhatToDoAboutARequestThatWaitsTooLong) {
  NativeFSStatus volume;
  volume.stalled = NativeFSStatus::Stall{"lookup", 75, 1, 4242};
  EXPECT_EQ(statusNote(volume).shown(),
            "A program has waited 75 s for the volume to answer its lookup. If it has not ended within a minute, end "
            "the volume's process with kill -9 4242: the programs waiting on it are let go, and riduve-account mount "
            "mounts the volume again (writes no program had closed or synced are lost). Keep the riduve-fs log for a "
            "report.");
  volume.stalled->requests = 6;
  volume.damaged = {"copy.bin"};
  const std::string note = statusNote(volume).shown();
  EXPECT_TRUE(note.starts_with("A program has waited 75 s for the volume to answer its lookup (6 requests wait).")) << note;
  EXPECT_TRUE(has(note, "copy.bin; write it again or remove it.")) << note;
}

// A program that keeps a log open keeps the volume mounted: the unmount
// names the file and its program's open, with changes a sync publishes
// counted apart, whether the program writes (changes pending) or is
// paused (the system finds the volume busy).
TEST(VolumeAnswers, AnUnmountNamesTheFileAProgramKeepsWriting) {
  NativeFSStatus volume;
  volume.pendingCount = 3;
  volume.pendingOpen = 1;
  volume.appending = {"service.log"};
  const std::string log =
      "service.log is open in a program that keeps writing to it: what it writes goes out at each sync and when "
      "that program closes it.";
  EXPECT_EQ(unmountRefusal(volume, "refused").sentence.shown(),
            "The volume stays mounted: It has 2 changes not yet published: riduve-account sync publishes them. " +
                log + " Close it, run riduve-account sync, then unmount again.");
  volume.pendingCount = 1;
  EXPECT_EQ(unmountRefusal(volume, "refused").sentence.shown(),
            "The volume stays mounted: " + log + " Close it, run riduve-account sync, then unmount again.");
  volume.pendingCount = volume.pendingOpen = 0;
  EXPECT_EQ(unmountBusy(volume).shown(), "The volume stays mounted: " + log + " Close it, then unmount again.");
  EXPECT_TRUE(unmountBusy(NativeFSStatus()).empty());
}

}  // namespace
}  // namespace riduve
