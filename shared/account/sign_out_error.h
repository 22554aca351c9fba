// The refusals of sign-out and of the checks its collaborators run: the
// journal's clean checks and recovery, the volume's removal and the
// sign-out checkpoint.
#pragma once

#include <exception>

namespace riduve {

class NativeSignOutError : public std::exception {
 public:
  enum class Case {
    pendingChanges,    // the journal has changes not yet on the service, or its writer lease is held elsewhere
    removalUncertain,  // a volume of the installation is still mounted after its removal
    journalMissing,    // the state directory has no "fskit-journal"
  };

  explicit NativeSignOutError(Case value) : case_(value) {}

  Case value() const { return case_; }
  const char* what() const noexcept override {
    switch (case_) {
      case Case::pendingChanges: return "pendingChanges";
      case Case::removalUncertain: return "removalUncertain";
      case Case::journalMissing: return "journalMissing";
    }
    return "NativeSignOutError";
  }

 private:
  Case case_;
};

}  // namespace riduve
