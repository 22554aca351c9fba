// stat(2) with a bound on the wait. A FUSE mount whose daemon lives but
// does not answer holds every request to it for as long as it does not;
// asked from a child process, such a request holds only the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace riduve::posix {

// Opens a process descriptor of `process` (pidfd_open), which becomes
// readable when the process ends, or returns -1 with errno set when the
// system refuses one (an older kernel, a strict seccomp filter).
int openProcessDescriptor(pid_t process);

// Asks stat(2) about `path` from a child process and waits at most `limit`
// for its answer: through a process descriptor of the child when one can be
// had, else by looking for the child's end every few milliseconds. Returns
// 0 when the child answered and sets `answer` to 0 (the path was found) or
// to stat's errno; ETIMEDOUT when no answer came within the limit (the
// child is then killed, and reaped in the background once it ends: one
// whose request a FUSE daemon took and never answers cannot end before the
// mount answers or goes); ECHILD when the child's end cannot be read (it
// was killed by someone else); otherwise the errno of the failing fork.
// Blocks the calling thread for at most about `limit`.
int statWithin(const std::filesystem::path& path, std::chrono::milliseconds limit, int& answer);

}  // namespace riduve::posix
