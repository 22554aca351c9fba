// The journal of storage request ids of one state directory.
//
// Every signed storage request carries a 16-byte id, and no two envelopes
// signed from one state directory carry the same one, across tasks,
// processes and crashes. An id is the 8 random bytes of "request-prefix"
// (drawn once per directory) followed by a big-endian counter that only
// grows. The counter is the name of a file in "requests" written durably
// before the id is handed out; the next counter is one above the highest
// name present. Allocations exclude each other with an exclusive flock on
// "requests.lock", polled every 10 ms for at most 35 s, and hold it for the
// allocation only. Within one process they first queue on a mutex per lock
// file (within the same 35 s), so that threads of one process hand the lock
// on without waiting out a poll.
//
// Two kinds of leftovers are cleaned up under the lock so that neither stops
// traffic nor piles up: a temporary "." + UUID + ".preparing" that a crash
// left in "requests" is removed (other dot names are skipped), and once the
// new counter's file is durable the lower counters are removed, so the
// directory holds one file between allocations.
//
// Failures, in order of the steps:
//   - "requests.lock" does not open: validation ("NativeStorageClient", kLockOpen);
//   - the lock stays busy for 35 s, or flock fails otherwise: unavailable;
//   - the task is cancelled while waiting or once the lock is taken:
//     Cancelled, with the lock released;
//   - "requests" cannot be created, opened or listed: PosixError;
//   - a name in "requests" that is not a canonical non-zero decimal
//     counter (and no dot name): invalidInput;
//   - the highest counter is 2^64 - 1: validation (kCounterExhausted);
//   - "request-prefix" missing and not writable: PosixError; not exactly
//     8 bytes, all zero, or unreadable: validation (the capped reader's, or
//     kPrefixShape);
//   - the counter's file cannot be written: PosixError.
// A failure leaves the journal as it was (a removed temporary aside).
#pragma once

#include <filesystem>

#include "platform/crypto/secret.h"
#include "platform/runtime/clock.h"

namespace riduve {

class NativeRequestJournal {
 public:
  static constexpr const char* kUnit = "NativeStorageClient";
  static constexpr unsigned kLockOpen = 2048;
  static constexpr unsigned kCounterExhausted = 2068;
  static constexpr unsigned kPrefixShape = 2071;

  // `stateDirectory` must exist; the journal's files are made on first use.
  explicit NativeRequestJournal(std::filesystem::path stateDirectory, Clock& clock = Clock::system());
  NativeRequestJournal(const NativeRequestJournal&) = delete;
  NativeRequestJournal& operator=(const NativeRequestJournal&) = delete;

  // A fresh 16-byte request id, recorded on disk. Blocks for the lock wait
  // and the durable write; safe to call from any thread and process.
  crypto::Bytes nextRequestID() const;

 private:
  std::filesystem::path directory_;
  Clock& clock_;
};

}  // namespace riduve
