// Questions to the file system with a bound on the wait. A FUSE mount
// whose daemon lives but does not answer (stopped, or wedged) holds every
// request to it for as long as it does not, uninterruptibly once the
// daemon took it; asked from a child process, such a request holds only
// the child. A thread would not do: one held in such a request keeps its
// process from ending, Ctrl-C included, until the mount answers or goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/fs/file_descriptor.h"

namespace riduve::posix {

// Opens a process descriptor of `process` (pidfd_open), which becomes
// readable when the process ends, or returns -1 with errno set when the
// system refuses one (an older kernel, a strict seccomp filter).
int openProcessDescriptor(pid_t process);

// One question asked from a child process, whose answer is waited for as
// long as the asker chooses, in one wait or several.
class BoundedAsk {
 public:
  // Runs in the child, which holds none of the caller's descriptors:
  // async-signal-safe calls only (another thread of the caller may have
  // held a lock at the fork). Returns 0 or an errno below 255.
  using Question = std::function<int()>;

  // Forks the child that asks; throws std::system_error with the errno of
  // a fork that failed.
  explicit BoundedAsk(const Question& question);
  // A child that has not answered is killed, and reaped in the background
  // once it ends: one whose request a FUSE daemon took and never answers
  // cannot end before the mount answers or goes.
  ~BoundedAsk();
  BoundedAsk(const BoundedAsk&) = delete;
  BoundedAsk& operator=(const BoundedAsk&) = delete;

  // Waits at most about `limit` for the answer (0 or the question's
  // errno; ECHILD when the child's end cannot be read: someone else killed
  // it): through a process descriptor of the child when one can be had,
  // else by looking for the child's end every few milliseconds. Nothing
  // when none came yet; a later call may still get it.
  std::optional<int> answerWithin(std::chrono::milliseconds limit);

 private:
  pid_t child_ = -1;
  FileDescriptor process_;
  std::optional<int> answer_;
};

// Asks stat(2) about `path` through a BoundedAsk and waits at most `limit`.
// Returns 0 when the child answered and sets `answer` to 0 (the path was
// found) or to stat's errno; ETIMEDOUT when no answer came within the
// limit; ECHILD when the child's end cannot be read; otherwise the errno
// of the failing fork.
int statWithin(const std::filesystem::path& path, std::chrono::milliseconds limit, int& answer);

}  // namespace riduve::posix
