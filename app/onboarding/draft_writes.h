// The setup draft as the account setup writes it: every write of the draft
// runs inside the installation's "credentials.lock" when the store keeps
// its items in the keychain, so the other process and the other store users
// never see half of a read-check-write; with any other backend there is no
// lock to take.
//
// Blocking: called off the main actor.
#pragma once

#include <functional>

#include "platform/runtime/clock.h"
#include "shared/account/credential_store.h"
#include "shared/account/setup_draft.h"

namespace riduve {

// Runs `write` under the store's credentials lock when its backend is the
// keychain backend, else directly. A held lock: NativeFailure unavailable.
void writeDraftLocked(const NativeCredentialStore& store, const std::function<void()>& write);

// Gives `draft` its account-creation frame, made from the keys the draft
// holds with the clock's current whole second as issue time and verified
// against them. A draft that has a frame keeps it unchanged: a frame is
// made once per draft. Every failure passes unchanged and leaves the draft
// without a frame. Changes only the value; saving it is the caller's step.
void attachCreationFrame(NativeSetupDraft& draft, const Clock& clock);

}  // namespace riduve
