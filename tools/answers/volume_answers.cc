/*
 * Turns one volume status into the sentences for the terminal and the detail line beside them.
 * Small builders each word one concern, such as files to act on, files open for writing or a
 * stalled request, and return an empty text when it does not apply. The exported functions choose
 * and order these, and append() drops the empty ones. otherChanges() counts the pending changes
 * that no named file accounts for, so that a change is not told twice. No state is kept between
 * calls.
 */
#include "tools/answers/volume_answers.h"

#include <algorithm>
#include <string_view>

#include "shared/foundation/core_services.h"

namespace riduve {

namespace {

// The result views one of the arguments, so callers pass literals and wrap it in std::string
// before joining it to other text.
std::string_view plural(std::size_t count, std::string_view one, std::string_view many) {
  return count == 1 ? one : many;
}

// Sentences, one after another.
void append(NamedText& text, const NamedText& sentence) {
  if (sentence.empty()) return;
  if (!text.empty()) text += " ";
  text += sentence;
}

// The failure word adds nothing to what the files it comes from say.
bool explainedByFiles(const NativeFSStatus& volume) {
  // An absent word equals none of the literals, so this is false without a failure. Each word is
  // matched only with its own group: "unavailable" beside a damaged file stays unexplained.
  const std::optional<std::string>& word = volume.failure;
  return (word == "local-space" && volume.waitingForSpace) || (word == "unavailable" && !volume.unconfirmed.empty()) ||
         (word == "capacity" && !volume.tooLarge.empty());
}

// The files the user must act on before their changes can be published,
// each group a sentence that says what to do; writing files apart.
NamedText filesToActOn(const NativeFSStatus& volume) {
  NamedText text;
  if (const auto& waiting = volume.waitingForSpace) {
    // Its local copy stays on this disk until it is published, so freeing
    // room outside it is what helps.
    NamedText room = NamedText::paths({waiting->path}) + " waits for room on this computer's disk";
    // Rounded up to megabytes of 1,000,000 bytes, so the figure is not below what is missing:
    // 21,000,000 gives 21 and 21,000,001 gives 22. With nothing missing the clause is left out.
    if (waiting->missingBytes > 0) {
      room += ": its upload needs about " + std::to_string((waiting->missingBytes + 999999) / 1000000) +
              " MB more free space";
    }
    append(text, room + " (its local copy stays until it is published). Free that much, by removing other files in "
                        "the volume or elsewhere on this disk, then run riduve-account sync.");
  }
  // Of the damaged files, those cut short by the volume's end, and those
  // whose writes were refused.
  std::vector<std::string> refused, stopped;
  // Walks damaged and only looks paths up in interrupted, so a path listed in interrupted alone is
  // not named here. With small.txt and copy.bin damaged and copy.bin interrupted, refused gets
  // small.txt and stopped gets copy.bin.
  for (const std::string& path : volume.damaged) {
    const bool interrupted = std::find(volume.interrupted.begin(), volume.interrupted.end(), path) !=
                             volume.interrupted.end();
    (interrupted ? stopped : refused).push_back(path);
  }
  if (!refused.empty()) {
    const std::size_t n = refused.size();
    const std::string it(plural(n, "it", "them"));
    append(text, std::string(plural(n, "A file", "Files")) + " not written whole on this computer (" +
                     std::string(plural(n, "its", "their")) +
                     " writes were refused, most often because its disk was full), so not published: " +
                     NamedText::paths(refused) + "; write " + it + " again or remove " + it + ".");
  }
  if (!stopped.empty()) {
    const std::size_t n = stopped.size();
    const std::string it(plural(n, "it", "them"));
    append(text, NamedText::paths(stopped) + std::string(plural(n, " was", " were")) +
                     " still being written when Riduve stopped, so " + std::string(plural(n, "it is", "they are")) +
                     " not published; write " + it + " again or remove " + it + ".");
  }
  if (!volume.tooLarge.empty()) {
    const std::size_t n = volume.tooLarge.size();
    const std::string it(plural(n, "it", "them"));
    append(text, std::string(plural(n, "A file", "Files")) + " too large to upload (more than " +
                     std::to_string(NativeCrypto::payloadLimits().fileAllowance) +
                     " bytes): " + NamedText::paths(volume.tooLarge) + "; remove " + it + " or make " + it +
                     " smaller.");
  }
  if (!volume.unconfirmed.empty()) {
    append(text, "The service has not said within a minute whether it saved " + NamedText::paths(volume.unconfirmed) +
                     "; the volume keeps asking: run riduve-account sync again later.");
  }
  return text;
}

// The files a program has open for writing, held back or appended to.
std::size_t openCount(const NativeFSStatus& volume) { return volume.writing.size() + volume.appending.size(); }

// The pending changes no answer names: neither of a file the user must
// act on nor of one a program has open.
std::int64_t otherChanges(const NativeFSStatus& volume) {
  // Interrupted files are left out of the sum because they are listed in damaged too and would
  // count twice. With pendingCount 4, none open, one file waiting and three damaged, 4 - 0 - 4
  // leaves 0.
  const auto named = static_cast<std::int64_t>((volume.waitingForSpace ? 1 : 0) + volume.damaged.size() +
                                               volume.tooLarge.size() + volume.unconfirmed.size());
  // Subtracts pendingOpen, not the number of open files: a published file being rewritten is open
  // without being a pending change. The floor of 0 keeps negative counts out of the sentences.
  return std::max<std::int64_t>(0, volume.pendingCount - volume.pendingOpen - named);
}

std::string changes(std::int64_t count) {
  return std::to_string(count) + (count == 1 ? " change" : " changes");
}

// After a sync that did its work: the changes it leaves that no file
// named explains were made while it ran.
NamedText madeWhileSyncing(const NativeFSStatus& volume) {
  const std::int64_t others = otherChanges(volume);
  if (others == 0) return {};
  const bool one = others == 1;
  return changes(others) + " made while the sync ran " + (one ? "is" : "are") +
         " not published yet (a sync publishes what was there when it began): run riduve-account sync again to "
         "publish " + (one ? "it." : "them.");
}

// The file lists of the detail line, each after "; ".
NamedText listed(const NativeFSStatus& volume) {
  NamedText text;
  if (const auto& waiting = volume.waitingForSpace) {
    // The exact byte count goes here, where the sentence rounds to megabytes, and it is written
    // even when 0.
    text += "; waiting for space: " + NamedText::paths({waiting->path}) + ", " +
            std::to_string(waiting->missingBytes) + " bytes more";
  }
  const auto list = [&](const char* what, const std::vector<std::string>& paths) {
    if (!paths.empty()) text += std::string("; ") + what + ": " + NamedText::paths(paths);
  };
  list("damaged", volume.damaged);
  list("interrupted", volume.interrupted);
  list("too large", volume.tooLarge);
  list("unconfirmed", volume.unconfirmed);
  list("writing", volume.writing);
  list("appending", volume.appending);
  return text;
}

}  // namespace

std::string failureReason(const std::string& word) {
  if (word == "capacity") {
    return "a file is over the storage quota: remove the file over the quota from the volume, or enlarge the "
           "storage, then run riduve-account sync again.";
  }
  if (word == "network") {
    return "the Riduve service cannot be reached: they are published once it is back (run riduve-account sync "
           "again then).";
  }
  if (word == "authentication") {
    return "the Riduve service no longer accepts this computer: run riduve-account remove-device, then "
           "riduve-account recover.";
  }
  if (word == "maintenance") return "the Riduve service is down for maintenance: run riduve-account sync later.";
  if (word == "local-space") return "this computer's disk is full: free some space, then run riduve-account sync.";
  if (word == "unavailable") {
    // What is left once the sync has tried again for as long as it waits:
    // a service that stays busy or keeps refusing, or an answer that fails
    // this computer's checks (which trying again does not mend).
    return "publishing them failed (unavailable): the Riduve service stayed busy or kept refusing them while the "
           "sync tried again, or one of its answers failed this computer's checks. Run riduve-account sync again "
           "in a few minutes; if it fails again, keep the detail line below for a report.";
  }
  // A word not handled above is quoted as it came, so it still yields an answer with a next step.
  return "publishing them failed (" + word + "): run riduve-account sync again.";
}

NamedText writingNote(const NativeFSStatus& volume) {
  NamedText note;
  if (!volume.writing.empty()) {
    note = NamedText::paths(volume.writing) +
           (volume.writing.size() == 1
                ? " is still open in a program that writes it: its new content goes out when that program closes it."
                : " are still open in programs that write them: the new content of each goes out when the program "
                  "writing it closes it.");
  }
  // The wording follows the size of its own list, not the total open: one file held back and one
  // appended to give two singular sentences.
  if (!volume.appending.empty()) {
    append(note, NamedText::paths(volume.appending) +
                     (volume.appending.size() == 1
                          ? " is open in a program that keeps writing to it: what it writes goes out at each sync "
                            "and when that program closes it."
                          : " are open in programs that keep writing to them: what each program writes goes out at "
                            "each sync and when it closes the file."));
  }
  return note;
}

NamedText stallNote(const NativeFSStatus& volume) {
  const auto& stalled = volume.stalled;
  if (!stalled) return {};
  const std::string pid = std::to_string(stalled->pid);
  std::string note = "A program has waited " + std::to_string(stalled->seconds) + " s for the volume to answer its " +
                     stalled->operation;
  if (stalled->requests > 1) note += " (" + std::to_string(stalled->requests) + " requests wait)";
  return note + ". If it has not ended within a minute, end the volume's process with kill -9 " + pid +
         ": the programs waiting on it are let go, and riduve-account mount mounts the volume again (writes no "
         "program had closed or synced are lost). Keep the riduve-fs log for a report.";
}

NamedText statusNote(const NativeFSStatus& volume) {
  // A failure word alone leaves this note empty: only a stall or named files fill it.
  NamedText note = stallNote(volume);
  append(note, filesToActOn(volume));
  append(note, writingNote(volume));
  return note;
}

std::optional<VolumeAnswer> syncAnswer(const NativeFSStatus& volume, const std::optional<SyncRefusal>& refusal) {
  const NamedText files = filesToActOn(volume);
  // Files to act on force an answer even without a refusal; otherwise it takes a refusal with
  // changes still pending. Open files or later changes alone give nothing here and are left to
  // syncNotes().
  if (files.empty() && (!refusal || volume.pendingCount == 0)) return std::nullopt;
  // A sync that did its work leaves the failure word to whatever failed
  // beside it (the retry task, say): only the files speak then.
  NamedText reasons;
  if (refusal && !volume.failure) {
    reasons = "the sync failed. " + refusal->sentence;
  } else if (refusal && !explainedByFiles(volume)) {
    // The branch above has taken the refusals without a word, so failure holds a value here. When
    // the files explain the word, reasons stays empty and the answer opens with the files.
    reasons = failureReason(*volume.failure);
  }
  append(reasons, files);
  append(reasons, writingNote(volume));
  // After a refusal the remaining changes may have been there before the sync began, so they are
  // not described as made while it ran.
  if (!refusal) append(reasons, madeWhileSyncing(volume));
  const std::int64_t pending = volume.pendingCount;
  NamedText detail = "pendingCount " + std::to_string(pending);
  if (volume.pendingOpen != 0) detail += "; pendingOpen " + std::to_string(volume.pendingOpen);
  // The failure word enters the detail only with a refusal, as in the sentence: a damaged a.txt,
  // pendingCount 1 and "unavailable" without a refusal give "pendingCount 1; damaged: a.txt".
  if (refusal) {
    if (volume.failure) detail += "; the volume's last failure: " + *volume.failure;
    detail += "; the sync: " + refusal->detail;
  }
  detail += listed(volume);
  return VolumeAnswer{std::to_string(pending) + (pending == 1 ? " change is" : " changes are") +
                          " still waiting to be published: " + reasons,
                      detail};
}

std::vector<NamedText> syncNotes(const NativeFSStatus& volume) {
  std::vector<NamedText> notes;
  // Elements of a braced list are const, so note is a copy and the move takes from that copy.
  for (NamedText note : {writingNote(volume), madeWhileSyncing(volume)}) {
    if (!note.empty()) notes.push_back(std::move(note));
  }
  return notes;
}

VolumeAnswer unmountRefusal(const NativeFSStatus& volume, const std::string& refused) {
  NamedText reasons;
  if (volume.failure && !explainedByFiles(volume)) reasons = failureReason(*volume.failure);
  append(reasons, filesToActOn(volume));
  // The changes no file names: a failure word speaks for them.
  const std::int64_t others = volume.failure ? 0 : otherChanges(volume);
  const std::size_t open = openCount(volume);
  NamedText detail = refused;
  if (volume.failure) detail += "; the volume's last failure: " + *volume.failure;
  detail += listed(volume);
  // Getting here means no failure word and no file to act on: an unexplained word would have
  // filled reasons, and an explained one comes with its file. When others is 0 the sentence says
  // just "changes", not "0 changes".
  if (reasons.empty() && open == 0) {
    const std::string them(plural(static_cast<std::size_t>(others), "it", "them"));
    return {"The volume stays mounted: it has " + (others == 0 ? std::string("changes") : changes(others)) +
                " not yet published. Run riduve-account sync to publish " + (others == 0 ? "them" : them) +
                ", then unmount again.",
            detail};
  }
  if (others != 0) {
    // The argument is built before append() adds to reasons, so " more" appears only after an
    // earlier sentence. With pendingCount 3, pendingOpen 1 and no file to act on, this reads "It
    // has 2 changes not yet published: riduve-account sync publishes them."
    append(reasons, "It has " + changes(others) + (reasons.empty() ? "" : " more") +
                        " not yet published: riduve-account sync publishes " +
                        std::string(plural(static_cast<std::size_t>(others), "it.", "them.")));
  }
  append(reasons, writingNote(volume));
  // The count covers both open lists: one appended log gives "Close it", two written files and a
  // log give "Close them".
  if (open != 0) {
    return {"The volume stays mounted: " + reasons + " Close " + std::string(plural(open, "it", "them")) +
                ", run riduve-account sync, then unmount again.",
            detail};
  }
  return {"The volume stays mounted: " + reasons + " Once the changes are published, unmount again.", detail};
}

NamedText unmountBusy(const NativeFSStatus& volume) {
  const std::size_t open = openCount(volume);
  // Pending counts play no part, since a paused program can keep the volume busy with nothing
  // pending. An empty result means the status lists no open file to name.
  if (open == 0) return {};
  return "The volume stays mounted: " + writingNote(volume) + " Close " + std::string(plural(open, "it", "them")) +
         ", then unmount again.";
}

}  // namespace riduve
