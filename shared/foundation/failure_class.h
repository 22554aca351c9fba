// What a failure says about trying again: the one answer that the upload
// (is the attempt's fate still open?), the background work (how loud is a
// retried failure?), the capped file read (is this the file's fault or the
// system's?) and the mutation commit (is this a verdict on the attempt?)
// all take from here, so they never disagree.
//
//   passing        a condition of this computer or the service that clears
//                  by itself, soon, with nobody acting: the system out of
//                  descriptors, memory or buffers (EMFILE, ENFILE, ENOMEM,
//                  ENOBUFS, bad_alloc), an entry that changed while it was
//                  read (EAGAIN), the service busy, a view of the account it
//                  has moved past or a competing change (NativeFailure
//                  unavailable, conflict), an upload the service closed.
//   answerUnknown  a request whose effect is not known: the answer was lost
//                  on the way (any transport failure), the service could
//                  not answer for itself (HTTP 5xx), or was asked and could
//                  not tell (uncertain, NativeStorageFailure uncertain or
//                  transport). Asking again settles it.
//   final          trying again the same way fails the same way until
//                  somebody acts: a refusal (authentication, capacity,
//                  maintenance), another HTTP status, a check that fired, a
//                  file that cannot be read (EIO) or any other errno, a
//                  full disk (ENOSPC), and every failure of a type not
//                  named here.
//
// Apart from its class, a failure is refused or not: the service or the
// account answered the request with one of their words for standing in its
// way, so that somebody (the user, the account) blocks it rather than
// anything broke: storage capacity, busy, maintenance or authentication;
// NativeFailure invalidInput, conflict or providerDisabled. No other
// failure is, an HTTP status included. The usage data's outcomes
// (operation_outcome.h) are this reading.
//
// Cancellation is no failure and has no class (passing, should it be asked).
// A failure is read by its own type; what it wraps (nested) is not looked
// at. Pure functions; any thread.
#pragma once

#include <exception>
#include <string_view>

namespace riduve {

enum class FailureClass { passing, answerUnknown, final };

// What the type of a failure tells, read once.
struct FailureReading {
  FailureClass retry = FailureClass::final;
  bool cancelled = false;  // the task was cancelled (retry: passing)
  bool refused = false;
};

// The reading of `failure` (not empty).
FailureReading readFailure(const std::exception_ptr& failure);
// Its class: readFailure(failure).retry.
FailureClass failureClass(const std::exception_ptr& failure);
// The class of a failed system call's errno: passing for EMFILE, ENFILE,
// ENOMEM, ENOBUFS, EAGAIN and EINTR; final for every other value.
FailureClass errnoClass(int code);

// "passing", "answer unknown", "final".
std::string_view to_string(FailureClass value);

}  // namespace riduve
