// The settings models bound to the application's setup and storage models:
// the requests go to AccountSetup, every attempt to change the grant makes
// the storage status read the account's storage again, and the deletion
// stops and starts the storage status around its work. Main actor; the
// setup, the storage model and the ceremony must outlive the models made
// here (the application keeps them for the whole run).
#pragma once

#include <functional>
#include <memory>

#include "app/onboarding/account_setup.h"
#include "app/passkeys/passkey_ceremony.h"
#include "app/settings/account_deletion.h"
#include "app/settings/storage_resize.h"
#include "app/settings/voucher_redemption.h"
#include "app/status/storage_model.h"
#include "platform/runtime/clock.h"

namespace riduve {

std::shared_ptr<RiduveRedemption> makeRedemption(AccountSetup& setup, StorageModel& model, const Clock& clock);

std::shared_ptr<RiduveResize> makeResize(AccountSetup& setup, StorageModel& model, const Clock& clock);

// `passkeys`: the setup's ceremony, or null when this computer has none.
// `clearPasskeyActivity` ends the setup's passkey activity after an unlock
// (empty: left as the unlock leaves it).
std::shared_ptr<RiduveAccountDeletion> makeDeletion(AccountSetup& setup, StorageModel& model,
                                                    NativePasskeyCeremony* passkeys, RecoveryWordList words,
                                                    std::function<void()> leaveAccount,
                                                    std::function<void()> clearPasskeyActivity = {});

}  // namespace riduve
