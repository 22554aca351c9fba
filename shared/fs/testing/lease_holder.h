// Test support: another process holding a journal's writer lease, and the
// check that an operation refused as "pending changes".
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "shared/account/sign_out_error.h"
#include "shared/fs/journal_store.h"

namespace riduve::testing {

// A forked child that takes the lease of `journal` and holds it until this
// object is destroyed; construction returns once the child holds it (or
// failed to: held() false).
class LeaseHolder {
 public:
  explicit LeaseHolder(const std::filesystem::path& journal) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe");
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork");
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      try {
        NativeFSJournalStore::Lease lease(journal, false);
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        // Returns when the parent closes its end.
        if (::read(done[0], &byte, 1) < 0) ::_exit(1);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char byte = 0;
    held_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~LeaseHolder() {
    ::close(done_);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  bool held() const { return held_; }

 private:
  pid_t child_ = -1;
  int done_ = -1;
  bool held_ = false;
};

inline bool refusesAsPending(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const NativeSignOutError& error) {
    return error.value() == NativeSignOutError::Case::pendingChanges;
  }
  return false;
}

}  // namespace riduve::testing
