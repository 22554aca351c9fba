// Deciding the fate of a prepared catalog mutation once the service has
// shown the account's current state: the snapshot must continue the lineage
// the journal stands on, and the prepared attempt is then still in flight,
// committed or passed over.
#pragma once

#include <exception>
#include <optional>

#include "shared/fs/journal_records.h"
#include "shared/storage/account_snapshot.h"

namespace riduve {

// What the journal learned when it asked the service for the prepared
// mutation's publication result before reading the snapshot.
struct NativeEarlierOutcome {
  enum class Kind {
    notAsked,   // the state holds no prepared mutation
    committed,  // the service committed the mutation
    unseen,     // the service has not seen it
    failed,     // the question failed with `error`
  };
  Kind kind = Kind::notAsked;
  std::exception_ptr error;
};

// None: leave the state as it is and end the refresh (the upload pipeline
// still owns the attempt). Otherwise the state to continue with, on the
// expected collection when the attempt was committed, and always without
// the attempt. Throws the checkpoint verification's failure; NativeFailure
// conflict for a snapshot of another journal, an older key epoch or the
// platform's temporary folders in the root; NativeFailure uncertain when
// the histories do not prove descent or the attempt's fate; and the earlier
// question's error while the authority is unchanged. Never changes `state`.
std::optional<NativeFSJournalRecords::State> resolution(const NativeFSJournalRecords::State& state,
                                                        const NativeAccountSnapshot& remote,
                                                        const NativeEarlierOutcome& earlier);

}  // namespace riduve
