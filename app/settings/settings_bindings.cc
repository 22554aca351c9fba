/*
 * Builds the redemption, resize and deletion models by wrapping the setup, the storage model and
 * the clock in callbacks. A request passes from a model through its callback to AccountSetup, and
 * the reply callback is handed along with it. The callbacks capture references and read state when
 * they are called, so nothing is sampled while a model is being built.
 */
#include "app/settings/settings_bindings.h"

#include <chrono>

#include "app/settings/settings_account.h"
#include "platform/runtime/main_actor.h"
#include "shared/account/setup_draft.h"

namespace riduve {

namespace {

// Fractional seconds since the clock's epoch. The redemption and resize models get the current
// time in this form.
double secondsSince1970(WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<RiduveRedemption> makeRedemption(AccountSetup& setup, StorageModel& model, const Clock& clock) {
  return RiduveRedemption::create(
      [&setup](std::string code, auto reply) { setup.previewVoucher(std::move(code), std::move(reply)); },
      [&setup](std::string code, auto reply) { setup.redeemVoucher(std::move(code), std::move(reply)); },
      [&model] { model.refreshServiceTimeline(); }, [&clock] { return secondsSince1970(clock.wallNow()); });
}

std::shared_ptr<RiduveResize> makeResize(AccountSetup& setup, StorageModel& model, const Clock& clock) {
  return RiduveResize::create(
      [&setup](std::uint64_t allowance, auto reply) { setup.previewResize(allowance, std::move(reply)); },
      [&setup](std::uint64_t allowance, double endsAt, auto reply) {
        // Turns the model's seconds back into a WallTime. The cast to the clock's tick is explicit
        // because going from floating point to an integer tick drops any finer fraction.
        const auto end = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(endsAt)));
        setup.resize(allowance, end, std::move(reply));
      },
      [&model] { model.refreshServiceTimeline(); }, [&clock] { return secondsSince1970(clock.wallNow()); });
}

std::shared_ptr<RiduveAccountDeletion> makeDeletion(AccountSetup& setup, StorageModel& model,
                                                    NativePasskeyCeremony* passkeys, RecoveryWordList words,
                                                    std::function<void()> leaveAccount,
                                                    std::function<void()> clearPasskeyActivity) {
  RiduveAccountDeletion::Services services;
  services.passkeysAvailable = passkeys != nullptr;
  services.words = std::move(words);
  services.deletionFacts = [&setup](auto reply) { setup.deletionFacts(std::move(reply)); };
  services.unlockWithPhrase = [&setup](std::string phrase, auto reply) {
    setup.unlockKeys(std::move(phrase), std::move(reply));
  };
  services.unlockWithPasskey = [&setup](auto reply) { setup.unlockKeysWithPasskey(std::move(reply)); };
  services.clearPasskeyActivity = std::move(clearPasskeyActivity);
  // Set even without a ceremony, so the null check belongs inside the callback.
  services.cancelPasskeySheet = [passkeys] {
    if (passkeys != nullptr) passkeys->cancel();
  };
  services.deleteAccount = [&setup](crypto::SecretBytes entropy, auto done) {
    setup.deleteAccount(std::move(entropy), std::move(done));
  };
  services.finishDeletion = [&setup](auto done) { setup.finishAccountDeletion(std::move(done)); };
  // The retry must start before the wait: whenSetupIdle runs its callback at once on an idle
  // setup, and would then report the state from before the attempt. Idle alone does not mean
  // success, so `done` gets true only when the setup has come to rest in the ready state.
  services.reconnect = [&setup](std::function<void(bool)> done) {
    setup.retryConnection();
    whenSetupIdle(setup, [&setup, done = std::move(done)] { done(setup.fields().state == NativeSetupState::ready); });
  };
  // Takes the credentials by value and moves them into the worker's closure, so they outlive this
  // call. With no ceremony there is nothing to report to.
  services.reportRemoved = [passkeys](std::vector<crypto::Bytes> credentials) {
    if (passkeys == nullptr) return;
    // The ceremony's calls block; a failed report changes nothing.
    runOnWorker([passkeys, credentials = std::move(credentials)] { passkeys->reportRemoved(credentials); },
                [](Outcome<void>) {});
  };
  // Stops the service first, then hands `done` to the refresh events, to run when their task ends.
  // The deletion thus continues from that callback and not from the return of this one.
  services.stopService = [&model](std::function<void()> done) {
    model.stopService();
    model.refreshEvents().whenTaskEnds(std::move(done));
  };
  services.startService = [&model] { model.startService(); };
  services.leaveAccount = std::move(leaveAccount);
  // Reads the count on each call, so the deletion sees the changes pending at that time.
  services.pendingChanges = [&model] { return model.pendingCount.get(); };
  return RiduveAccountDeletion::create(std::move(services));
}

}  // namespace riduve
