// The onboarding setup of a program that serves the installation's volume:
// after a recovery connected the installation, its file-system journal is
// made current for the account the recovery joined.
#pragma once

#include "shared/connection/recovery_setup.h"

namespace riduve {

// A NativeRecoverySetup whose seedJournal seeds "fskit-journal" in the client's
// state directory from the connected snapshot (NativeFSJournalStore::seed:
// a missing journal is created, a journal of the same head is kept, an
// older one is replaced and kept aside). The store's failures pass through.
// The hook runs on the recovering thread.
NativeRecoverySetup journalSeedingSetup();

}  // namespace riduve
