// What riduve-account answers about the volume's changes that a sync
// leaves unpublished, or that keep the volume mounted: every file the user
// must act on, named, with what to do about it, beside a detail line for a
// developer. Built from the volume's status alone (NativeFSStatus, as its
// daemon reports it), as NamedText: the terminal shows the names, the log
// counts them.
//
// The files, each group in the status's order:
//   waitingForSpace  complete, but its upload has no room on this disk:
//                    free the bytes it lacks;
//   damaged          not written whole, its writes refused (a full disk):
//                    write it again or remove it;
//   interrupted      (of the damaged) still being written when the volume's
//                    process stopped: write it again or remove it;
//   tooLarge         larger than a file may be: remove it or shrink it;
//   unconfirmed      the service has not said whether it saved its upload:
//                    the volume keeps asking, sync again later;
//   writing          open in a program that writes it, its new content not
//                    gone out: it goes out when that program closes it;
//   appending        open in a program that keeps writing to it in place
//                    or at its end (a log): what it writes goes out at each
//                    sync and at the close.
// Counts count what they name: the pending changes of none of these files
// (pendingCount less the open files' pendingOpen and the files to act on)
// are said apart, as made while a sync ran, or as left for a sync.
// The volume's last failure word adds what the files do not say ("the
// Riduve service cannot be reached", ...); a word the files explain
// ("local-space" beside a file waiting for room, "unavailable" beside an
// unconfirmed upload, "capacity" beside a file too large) adds nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/fs/fs_status.h"
#include "tools/answers/named_text.h"

namespace riduve {

struct VolumeAnswer {
  NamedText sentence;  // what is left and what to do
  NamedText detail;    // the detail line: counts, the failure, the files
};

// The volume's sync's own failure, as the tool words it (the control
// command's refusal, a daemon that did not answer...).
struct SyncRefusal {
  NamedText sentence;
  NamedText detail;
};

// The answer of a sync whose volume then reports `volume`; nothing when the
// sync did what it does. A sync that did not fail published what was
// pending when it began: what is pending after it was changed while it ran
// or is being written (syncNotes), unless it waits for the user (a file
// waiting for room, damaged, too large, or an upload the service has not
// confirmed), and then the answer names those files. A sync that failed
// says why (the failure word, else its own failure), with the files the
// user must act on, unless nothing is pending and no file waits for the
// user.
std::optional<VolumeAnswer> syncAnswer(const NativeFSStatus& volume, const std::optional<SyncRefusal>& refusal);

// What a sync that did its work adds on the terminal: the files open for
// writing, and how many changes were made while it ran (left for the next
// sync). Empty when there is nothing to add.
std::vector<NamedText> syncNotes(const NativeFSStatus& volume);

// Why the volume stays mounted when it has changes not yet published;
// `refused` is the unmount's own refusal, for the detail line.
VolumeAnswer unmountRefusal(const NativeFSStatus& volume, const std::string& refused);

// The files a program still has open for writing and what becomes of
// them: a sentence for those held back and one for those appended to, or
// nothing when there are none.
NamedText writingNote(const NativeFSStatus& volume);

// A request of the volume that has waited too long (stalled): how long,
// and what to do; nothing when none has.
NamedText stallNote(const NativeFSStatus& volume);

// What the status notes on the terminal: stallNote(), then the files the
// user must act on, each group with what to do, then writingNote();
// nothing when there are none.
NamedText statusNote(const NativeFSStatus& volume);

// Why the volume stays mounted when the system refused to unmount it as
// busy (a program has something in it open): the files open for writing
// (held back or appended to), or nothing when there are none.
NamedText unmountBusy(const NativeFSStatus& volume);

// Why changes stay pending, from the volume's last failure word: what
// happened and what to do, starting in lower case.
std::string failureReason(const std::string& word);

}  // namespace riduve
