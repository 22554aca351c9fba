/*
 * Words the warning about unsynced changes that will be lost, fitting the noun to the count.
 */
#include "app/onboarding/sign_out_texts.h"

namespace riduve {

std::string unsyncedLossWarning(long long count) {
  // A count of 3 gives "3 unsynced changes"; 0 names no number.
  const std::string changes = count == 1   ? "1 unsynced change"
                              : count == 0 ? "unsynced changes"
                                           : std::to_string(count) + " unsynced changes";
  return "Your account was deleted or this computer’s access was removed, so " + changes +
         " can’t be uploaded and will be lost.";
}

}  // namespace riduve
