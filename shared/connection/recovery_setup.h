// What a recovery asks of the onboarding setup: the hook that makes sure
// the installation's file-system journal belongs to the account the
// recovery just connected to.
//
// The recovery calls the hook once, after the reconnection wrote
// "checkpoint.json" and before the new device access is installed in the
// keychain; a hook that throws stops the recovery there, with the keychain
// left as it was, and the next recovery call runs it again. The hook must
// therefore converge when run more than once for the same snapshot.
#pragma once

#include <functional>

namespace riduve {

class NativeAccountClient;
class NativeAccountSnapshot;

struct NativeRecoverySetup {
  // Opens the journal store in "fskit-journal" of the client's state
  // directory and creates or rebuilds the journal when it is missing or
  // belongs to another account; throws its failures.
  using SeedJournal = std::function<void(NativeAccountClient& client, const NativeAccountSnapshot& snapshot)>;
  // Runs `work` on the thread the setup model lives on and returns once it
  // finished there, passing on what it throws.
  using MainThread = std::function<void(const std::function<void()>& work)>;

  SeedJournal seedJournal;
  // Empty: the hook runs on the recovering thread (a program without a UI
  // thread).
  MainThread onMainThread;

  // Runs seedJournal (nothing when it is empty) through onMainThread.
  void runSeedJournal(NativeAccountClient& client, const NativeAccountSnapshot& snapshot) const {
    if (!seedJournal) return;
    const std::function<void()> work = [&] { seedJournal(client, snapshot); };
    if (onMainThread) {
      onMainThread(work);
    } else {
      work();
    }
  }

  // A setup whose hook does nothing: for programs that keep no journal.
  static NativeRecoverySetup withoutJournal() { return NativeRecoverySetup{}; }
};

}  // namespace riduve
