// The setup passkey against the development service: created, confirmed and
// proven with the software authenticator, given up for another passkey or
// the phrase, and used by a second installation to sign in. On the local
// environment's fixed port, each ctest batch's own; by hand, run the program itself: the
// service fixture waits for /tmp/riduve-8793.lock on its own, and under
// `flock` of that file it would wait for itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/onboarding/account_setup.h"
#include "app/onboarding/setup_model_harness.h"
#include "app/onboarding/setup_passkey_steps.h"
#include "app/passkeys/passkey_lock.h"
#include "app/passkeys/passkey_sheets.h"
#include "app/passkeys/software_authenticator.h"
#include "shared/account/passkey_names.h"
#include "shared/account/testing/offset_clock.h"
#include "shared/foundation/byte_coding.h"
#include "shared/account/testing/local_installation.h"
#include "shared/foundation/testing/freed_memory_watch.h"

namespace riduve {
namespace {

using riduve::testing::ConnectedAccount;
using riduve::testing::SetupModelHarness;

// One code serves twice: options() hands it to the account fixture and createPasskey() types it by
// default. The two uses have to agree, or createAccount() would present a code the fixture did not
// prepare.
constexpr const char* kPasskeyVoucher = "SETVPCHERSETVPCHER26";

// The ceremony with a count of the sheets it opened.
class CountingCeremony final : public NativePasskeyCeremony {
 public:
  // The wrapped ceremony is held by reference and not owned, so it has to outlive this object.
  explicit CountingCeremony(NativePasskeyCeremony& inner) : inner_(inner) {}
  NativePasskeyCredential registerPasskey(const NativePasskeyRegistration& request) override {
    // Counted before the call is passed on, so a sheet that is cancelled or throws is still
    // counted as opened.
    ++registrations;
    return inner_.registerPasskey(request);
  }
  NativePasskeySignIn assertPasskey(const NativePasskeyAssertion& request) override {
    ++assertions;
    return inner_.assertPasskey(request);
  }
  void cancel() override { inner_.cancel(); }
  void reportRemoved(const std::vector<crypto::Bytes>& credentials) override { inner_.reportRemoved(credentials); }

  // Atomic, so a test can read the counts with load() whichever thread the ceremony is called on.
  std::atomic<int> registrations{0};
  std::atomic<int> assertions{0};

 private:
  NativePasskeyCeremony& inner_;
};

// Each test gets a fresh directory, clock, account and first installation, and builds its own
// authenticator and harness on them. A test that needs a second device asks account_ for another
// installation.
class SetupPasskeyTest : public ::testing::Test {
 protected:
  // options() runs while the members are still being constructed. That works because it touches
  // only clock_, which is declared before account_ and so exists already.
  SetupPasskeyTest() : account_(options()), installation_(account_.newInstallation()) {}

  ConnectedAccount::Options options() {
    ConnectedAccount::Options options;
    options.voucher = kPasskeyVoucher;
    // Creation is left to the test: the account comes into being through the setup model, by way
    // of createPasskey() and the steps that follow it.
    options.create = false;
    // The account and the authenticators built by the tests share this one clock, so moving it
    // moves both.
    options.clock = &clock_;
    return options;
  }
  // A ceremony whose only provider is the shared authenticator file.
  struct Authenticator {
    // The members are initialised in the order they are declared, which this constructor depends
    // on: software is allocated first, sheets then takes ownership of it, and counting refers to
    // sheets. Reordering the fields would hand over an unset pointer.
    Authenticator(const std::filesystem::path& file, Clock& clock)
        : software(new SoftwareAuthenticator(file, {}, clock)),
          sheets(std::unique_ptr<PasskeyProvider>(software), nullptr, clock),
          counting(sheets) {}
    // A borrowed pointer; sheets owns the object. It is kept so tests can set switches on the
    // authenticator or ask it for an assertion directly, and it is valid only as long as sheets
    // is.
    SoftwareAuthenticator* software;
    RiduvePasskeySheets sheets;
    CountingCeremony counting;
  };
  // Two Authenticators opened on this path work from the same file, which is how a passkey made in
  // one harness is available to a later one.
  std::filesystem::path authenticatorFile() const { return directory_.path() / "authenticator"; }

  // From welcome to the passkey step with a registered passkey.
  void createPasskey(SetupModelHarness& harness, const std::string& voucher = kPasskeyVoucher) {
    harness.run([&](AccountSetup& setup) { setup.setVoucherCode(voucher); });
    harness.run([](AccountSetup& setup) { setup.createAccount(); });
    // With the voucher accepted, the setup stops here and waits for a passkey; the account itself
    // is created only after the passkey is confirmed.
    ASSERT_EQ(harness.fields().state, NativeSetupState::passkeyRequired) << harness.fields().message.value_or("");
    harness.run([](AccountSetup& setup) { setup.createPasskey(); });
    ASSERT_TRUE(harness.fields().passkeyCreated) << harness.fields().message.value_or("");
  }

  // Declaration order matters: clock_ is pointed to by account_'s options and installation_ comes
  // from account_, so each is built after what it uses and destroyed before it.
  riduve::testing::ScratchDirectory directory_;
  riduve::testing::OffsetClock clock_;
  ConnectedAccount account_;
  std::unique_ptr<riduve::testing::ConnectedInstallation> installation_;
};

TEST_F(SetupPasskeyTest, ANameOfSpacesIsRefusedWithoutASheet) {
  Authenticator authenticator(authenticatorFile(), clock_);
  SetupModelHarness harness(*installation_, clock_, {}, &authenticator.counting);
  createPasskey(harness);
  // Three spaces rather than an empty string: a name has to have something besides blanks in it.
  harness.run([](AccountSetup& setup) { setup.setPasskeyName("   "); });
  harness.run([](AccountSetup& setup) { setup.confirmPasskey(); });
  EXPECT_EQ(harness.fields().message, "Give this passkey a name.");
  EXPECT_TRUE(harness.fields().messageIsError);
  // No assertion at all shows that the name is checked before the authenticator is asked, so the
  // user never approves a sheet for nothing.
  EXPECT_EQ(authenticator.counting.assertions.load(), 0);
}

TEST_F(SetupPasskeyTest, AConfirmedPasskeyCreatesTheAccountWithItsHeldProof) {
  Authenticator authenticator(authenticatorFile(), clock_);
  SetupModelHarness harness(*installation_, clock_, {}, &authenticator.counting);
  createPasskey(harness);
  harness.run([](AccountSetup& setup) { setup.setPasskeyName("Laptop"); });
  harness.run([](AccountSetup& setup) { setup.confirmPasskey(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::ready) << harness.fields().message.value_or("");
  EXPECT_EQ(authenticator.counting.assertions.load(), 1);  // the held proof served the read-back
  // The proof is dropped once the creation has used it; it must not linger for a later request.
  EXPECT_FALSE(harness.setup().heldProof());
  EXPECT_TRUE(harness.fields().recommendsSecondPasskey);
  EXPECT_FALSE(harness.fields().passkeyActivity);
  EXPECT_FALSE(harness.fields().busy);
}

TEST_F(SetupPasskeyTest, CancellingTheConfirmSheetShowsTheQuietCard) {
  Authenticator authenticator(authenticatorFile(), clock_);
  SetupModelHarness harness(*installation_, clock_, {}, &authenticator.counting);
  createPasskey(harness);
  // Set only after createPasskey(): the same authenticator also serves the registration, which has
  // to succeed for there to be anything to confirm.
  authenticator.software->setSwitches({.cancel = true});
  harness.run([](AccountSetup& setup) { setup.setPasskeyName("Laptop"); });
  harness.run([](AccountSetup& setup) { setup.confirmPasskey(); });
  // Fatal, because the following lines dereference the failure card.
  ASSERT_TRUE(harness.fields().passkeyFailure);
  EXPECT_EQ(harness.fields().passkeyFailure->style, NativePasskeyCard::Style::quiet);
  EXPECT_EQ(harness.fields().passkeyFailure->headline, "Nothing was added");
  // The retry goes back to confirming and not to creating: the registered passkey is kept, and the
  // setup stays on the passkey step.
  EXPECT_EQ(harness.fields().passkeyRetry, RiduveSetupPasskeyStep::confirm);
  EXPECT_EQ(harness.fields().state, NativeSetupState::passkeyRequired);
}

TEST_F(SetupPasskeyTest, AnAuthenticatorWithoutPrfCannotUnlock) {
  Authenticator authenticator(authenticatorFile(), clock_);
  SetupModelHarness harness(*installation_, clock_, {}, &authenticator.counting);
  createPasskey(harness);
  // The registration has already gone through, so what is missing here is the PRF output of the
  // confirming assertion, without which no lock key can be derived.
  authenticator.software->setSwitches({.noPRF = true});
  harness.run([](AccountSetup& setup) { setup.setPasskeyName("Laptop"); });
  harness.run([](AccountSetup& setup) { setup.confirmPasskey(); });
  ASSERT_TRUE(harness.fields().passkeyFailure);
  // The headline has a typographic apostrophe; a plain one in the shown text would fail this
  // comparison.
  EXPECT_EQ(harness.fields().passkeyFailure->headline, "This passkey can’t unlock");
  EXPECT_EQ(harness.fields().passkeyRetry, RiduveSetupPasskeyStep::confirm);
}

TEST_F(SetupPasskeyTest, UsingThePhraseInsteadShowsTheDraftsWords) {
  Authenticator authenticator(authenticatorFile(), clock_);
  SetupModelHarness harness(*installation_, clock_, {}, &authenticator.counting);
  createPasskey(harness);
  harness.run([](AccountSetup& setup) { setup.usePhraseInstead(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::backupRequired) << harness.fields().message.value_or("");
  EXPECT_EQ(harness.fields().words.size(), 12u);
  // Read back from the store rather than from the model's fields, to prove that the choice was
  // saved and would survive a restart.
  const auto draft = SetupModelHarness::offMain([&] { return installation_->store().loadDraft(); });
  ASSERT_TRUE(draft);
  // Both halves of the switch matter: the passkey is gone from the draft and the gate is now the
  // phrase. A draft with only one of them changed would be inconsistent.
  EXPECT_FALSE(draft->passkey);
  EXPECT_EQ(draft->gate, NativeSetupGate::phrase);
}

// Choosing the phrase on the passkey step, before any passkey was made:
// every change of the model from the phrase on lists the phrase's steps,
// with the screen's step current and the steps before it done (the progress
// known), through the word check and the creation to the ready screen.
TEST_F(SetupPasskeyTest, ThePhrasesStepsAreListedFromItsChoiceToReady) {
  using Step = RiduveSetupStep;
  const std::vector<Step> phraseRoad{Step::welcome, Step::savePhrase, Step::verifyBackup, Step::connectFinder,
                                     Step::ready};
  // Screen → its row in the phrase's list.
  const std::map<Step, std::size_t> currentRow{
      {Step::savePhrase, 1}, {Step::verifyBackup, 2}, {Step::connectFinder, 3}, {Step::ready, 4}};
  Authenticator authenticator(authenticatorFile(), clock_);
  SetupModelHarness harness(*installation_, clock_, {}, &authenticator.counting);
  harness.run([](AccountSetup& setup) { setup.setVoucherCode(kPasskeyVoucher); });
  harness.run([](AccountSetup& setup) { setup.createAccount(); });
  ASSERT_EQ(harness.fields().state, NativeSetupState::passkeyRequired) << harness.fields().message.value_or("");

  // What the model showed at one change. The values are copied inside the callback, since the
  // model has moved on by the time they are compared.
  struct Seen {
    Step step;
    std::vector<Step> steps;
    RiduveSetupProgress progress;
  };
  std::vector<Seen> seen;
  AccountSetup& model = harness.setup();
  // The callback refers to seen and model, so both are declared before watch and outlive it.
  const auto watch = model.observeChanges(
      [&] { seen.push_back({model.step(), model.steps(), model.fields().presentationProgress}); });
  harness.run([](AccountSetup& setup) { setup.usePhraseInstead(); });
  ASSERT_EQ(harness.fields().state, NativeSetupState::backupRequired) << harness.fields().message.value_or("");
  // Copied while the words are on screen; the answers to the word check are looked up in this
  // copy.
  const std::vector<std::string> phrase = harness.fields().words;
  harness.run([](AccountSetup& setup) { setup.beginBackupCheck(); });
  std::vector<std::string> answers;
  // The indices count from zero, so 0 asks for the first word. at() throws for a position outside
  // the phrase, and a negative one becomes a huge size_t and throws too.
  for (int position : harness.fields().backupIndices) answers.push_back(phrase.at(static_cast<std::size_t>(position)));
  harness.run([&](AccountSetup& setup) { setup.verifyBackup(answers); });
  ASSERT_EQ(harness.fields().state, NativeSetupState::ready) << harness.fields().message.value_or("");

  std::set<Step> screens;
  bool chosen = false;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Latches at the first savePhrase screen. Changes before it are skipped, but a later fall back
    // to the passkey step is not: it fails the contains() check.
    chosen = chosen || seen[i].step == Step::savePhrase;
    if (!chosen) continue;  // the passkey step while the draft's gate is changed
    SCOPED_TRACE("change " + std::to_string(i) + " of " + std::to_string(seen.size()));
    // Fatal, because currentRow.at() below would throw for a screen that is not in the map.
    ASSERT_TRUE(currentRow.contains(seen[i].step)) << static_cast<int>(seen[i].step);
    screens.insert(seen[i].step);
    EXPECT_EQ(seen[i].steps, phraseRoad) << "on screen " << static_cast<int>(seen[i].step);
    // If the current step were missing from its own list, find() would give the end, index 5 for
    // the five-step road, which matches none of the rows 1 to 4.
    const auto current = std::find(seen[i].steps.begin(), seen[i].steps.end(), seen[i].step);
    EXPECT_EQ(static_cast<std::size_t>(current - seen[i].steps.begin()), currentRow.at(seen[i].step));
    EXPECT_NE(seen[i].progress, RiduveSetupProgress::unknown);
  }
  // The set keeps each screen once and only mapped screens get into it, so a size of 4 means that
  // all four were really shown. Without this, a run that skipped a screen would pass.
  EXPECT_EQ(screens.size(), currentRow.size());
}

TEST_F(SetupPasskeyTest, ReplacingThePasskeyAsksForANewOne) {
  Authenticator authenticator(authenticatorFile(), clock_);
  SetupModelHarness harness(*installation_, clock_, {}, &authenticator.counting);
  createPasskey(harness);
  harness.run([](AccountSetup& setup) { setup.replaceSetupPasskey(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::passkeyRequired);
  // The step is the same as before, but it is back at its beginning: the next action is to create
  // a passkey, not to confirm one.
  EXPECT_FALSE(harness.fields().passkeyCreated);
  const auto draft = SetupModelHarness::offMain([&] { return installation_->store().loadDraft(); });
  ASSERT_TRUE(draft);
  EXPECT_FALSE(draft->passkey);
}

// A voucher disabled between the passkey and the creation: the setup asks
// for a new code and, given one, creates the account with the passkey it
// already holds.
TEST_F(SetupPasskeyTest, ANewVoucherCompletesACreationWhoseVoucherWasDisabled) {
  constexpr const char* kNewVoucher = "CHERVPSETCHERVPSET26";
  Authenticator authenticator(authenticatorFile(), clock_);
  SetupModelHarness harness(*installation_, clock_, {}, &authenticator.counting);
  createPasskey(harness);
  // Disabled only after the code was accepted and the passkey registered, so the refusal comes
  // when the confirmed passkey leads on to the creation.
  account_.control("/dev/voucher", {{"code", kPasskeyVoucher}, {"state", "disabled"}});
  harness.run([](AccountSetup& setup) { setup.setPasskeyName("Laptop"); });
  harness.run([](AccountSetup& setup) { setup.confirmPasskey(); });
  ASSERT_TRUE(harness.fields().voucherNeedsReplacement) << harness.fields().message.value_or("");
  EXPECT_EQ(harness.fields().message, "This voucher is unavailable. Enter a new code to continue setup.");

  // The service has to know the new code before replaceVoucher() presents it. This one is good for
  // 100,000,000,000 bytes and 30 days.
  account_.control("/dev/voucher",
                   {{"code", kNewVoucher}, {"state", "fresh"}, {"bytes", 100'000'000'000}, {"days", 30}});
  harness.run([&](AccountSetup& setup) { setup.setVoucherCode(kNewVoucher); });
  // No second confirmPasskey() follows: replacing the voucher alone carries the interrupted
  // creation through to ready.
  harness.run([](AccountSetup& setup) { setup.replaceVoucher(); });
  EXPECT_FALSE(harness.fields().voucherNeedsReplacement);
  EXPECT_EQ(harness.fields().state, NativeSetupState::ready) << harness.fields().message.value_or("");
  // A finished creation leaves no draft behind, so a restart would not resume a setup that is
  // already done.
  const auto draft = SetupModelHarness::offMain([&] { return installation_->store().loadDraft(); });
  EXPECT_FALSE(draft);
}

TEST_F(SetupPasskeyTest, ASecondInstallationSignsInWithTheSameAuthenticator) {
  {
    // The inner scope destroys the first harness and authenticator before the second pair opens
    // the same file. Only the file and the service carry the passkey across.
    Authenticator authenticator(authenticatorFile(), clock_);
    SetupModelHarness harness(*installation_, clock_, {}, &authenticator.counting);
    createPasskey(harness);
    harness.run([](AccountSetup& setup) { setup.setPasskeyName("Laptop"); });
    harness.run([](AccountSetup& setup) { setup.confirmPasskey(); });
    ASSERT_EQ(harness.fields().state, NativeSetupState::ready) << harness.fields().message.value_or("");
  }
  // A new installation of the same account_, with none of the first one's draft or device state;
  // the sign-in has only the authenticator file to go on.
  auto second = account_.newInstallation();
  Authenticator authenticator(authenticatorFile(), clock_);
  SetupModelHarness harness(*second, clock_, {}, &authenticator.counting);
  harness.run([](AccountSetup& setup) { setup.signInWithPasskey(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::ready) << harness.fields().message.value_or("");
  EXPECT_TRUE(harness.fields().recoveringAccount);
}

// The passkey's PRF output opens the recovery lock, so it, the lock's key
// and the entropy they guard stay in wiping buffers from the authenticator
// on: confirming the setup passkey (assertion, lock, read-back) and signing
// in with it elsewhere (assertion, unlock, recovery) release memory that
// holds none of them.
TEST_F(SetupPasskeyTest, ThePasskeySecretsLeaveNothingInReleasedMemory) {
  Authenticator authenticator(authenticatorFile(), clock_);
  auto setup = std::make_unique<SetupModelHarness>(*installation_, clock_, std::string{}, &authenticator.counting);
  createPasskey(*setup);
  // Has to be read before the confirmation: a completed creation removes the draft, and with it
  // this way to the credential and the entropy.
  const NativeSetupDraft draft = SetupModelHarness::offMain([&] { return *installation_->store().loadDraft(); });
  // Asks the authenticator directly, past the sheets, using the salt the sheets derive. The PRF
  // output is fixed by credential and salt, so this gives the very bytes that the watched steps
  // will handle.
  const PasskeyProviderAssertion direct{crypto::Digest{}, RiduvePasskeySheets::hmacSecretSalt(NativePasskey::prfSalt()),
                                        {draft.passkey->credential}};
  const std::optional<crypto::SecretBytes> prf = authenticator.software->getAssertion(direct, {}).prf;
  ASSERT_TRUE(prf);
  // Derived with the same labels as the recovery lock, so the watch can look for the key itself
  // and not just for the PRF output it comes from.
  const crypto::SecretBytes lockKey =
      NativePasskey::hkdfKey(*prf, NativePasskey::kLockLabel, NativePasskey::kLockKeyLabel);
  // Runs one step while released memory is searched for the three secrets. The needles are built
  // before the watch begins and moved into it, so the test's own preparation is not what it finds.
  const auto expectNothingReleased = [&](const char* step, const std::function<void()>& run) {
    SCOPED_TRACE(step);
    std::vector<std::pair<std::string, std::string>> needles;
    riduve::testing::addSecretForms(needles, "PRF output", *prf);
    riduve::testing::addSecretForms(needles, "lock key", lockKey);
    riduve::testing::addSecretForms(needles, "entropy", draft.entropy);
    riduve::testing::FreedMemoryWatch watch(std::move(needles));
    run();
    // Stopped before the result is read, so that the comparison's own allocations are not watched.
    watch.stop();
    // Compared with an empty list instead of calling empty(), so a failure prints the names of the
    // secrets that were found.
    EXPECT_EQ(watch.found(), std::vector<std::string>{});
  };

  expectNothingReleased("confirm the setup passkey", [&] {
    setup->run([](AccountSetup& model) { model.setPasskeyName("Laptop"); });
    setup->run([](AccountSetup& model) { model.confirmPasskey(); });
    EXPECT_EQ(setup->fields().state, NativeSetupState::ready) << setup->fields().message.value_or("");
  });
  // Taken down between the two watched steps, so that what the first harness releases on its way
  // out counts towards neither.
  setup.reset();
  auto second = account_.newInstallation();
  SetupModelHarness signIn(*second, clock_, {}, &authenticator.counting);
  expectNothingReleased("sign in with it on another installation", [&] {
    signIn.run([](AccountSetup& model) { model.signInWithPasskey(); });
    EXPECT_EQ(signIn.fields().state, NativeSetupState::ready) << signIn.fields().message.value_or("");
  });
}

}  // namespace
}  // namespace riduve

namespace riduve {
namespace {

// A connected account whose first passkey was made at setup.
class AccountPasskeysTest : public SetupPasskeyTest {
 protected:
  // Leaves every test with one registration and one assertion already counted and one passkey,
  // "Laptop", on the account. Tests that check counts or list sizes start from there.
  void SetUp() override {
    authenticator_ = std::make_unique<Authenticator>(authenticatorFile(), clock_);
    harness_ = std::make_unique<SetupModelHarness>(*installation_, clock_, std::string{}, &authenticator_->counting);
    createPasskey(*harness_);
    harness_->run([](AccountSetup& setup) { setup.setPasskeyName("Laptop"); });
    harness_->run([](AccountSetup& setup) { setup.confirmPasskey(); });
    // A fatal failure in SetUp() keeps the test body from running, so the tests can take a ready
    // account for granted.
    ASSERT_EQ(harness_->fields().state, NativeSetupState::ready) << harness_->fields().message.value_or("");
  }
  // The harness goes first because it was given a pointer to the authenticator's counting
  // ceremony.
  void TearDown() override {
    harness_.reset();
    authenticator_.reset();
  }

  // Runs one reply-style operation to its end.
  template <class R, class Start>
  std::pair<std::shared_ptr<R>, std::exception_ptr> call(Start start) {
    std::shared_ptr<R> result;
    std::exception_ptr error;
    bool ended = false;
    start(harness_->setup(), [&](R* value, std::exception_ptr failure) {
      // Moved into an object of its own, so the result outlives the callback. Types that cannot be
      // copied implicitly, such as secret buffers, pass through as well.
      if (value) result = std::make_shared<R>(std::move(*value));
      error = failure;
      ended = true;
    });
    // Waits for the reply and for the model to be idle. The reply alone is not enough, since the
    // next operation could then start while this one is still finishing; returning early would
    // also leave the callback with references to dead locals.
    harness_->loop().runUntil([&] { return ended && harness_->setup().idle(); });
    return {result, error};
  }
  // The entropy unlocked with the setup passkey and a second credential
  // registered; null where a step failed.
  std::pair<std::shared_ptr<crypto::SecretBytes>, std::shared_ptr<NativePasskeyCredential>> unlockAndRegister() {
    auto [entropy, unlockError] = call<crypto::SecretBytes>(
        [](AccountSetup& setup, auto done) { setup.unlockKeysWithPasskey(std::move(done)); });
    // Without the entropy there is nothing to lock for a new passkey, so no registration sheet is
    // opened; the caller gets two nulls.
    if (!entropy) return {};
    // registerPasskey() takes the current list from its caller and holds it against the limit, so
    // it is fetched just before.
    const std::vector<NativePasskeyEntry> before = list();
    auto [credential, registerError] = call<NativePasskeyCredential>(
        [&](AccountSetup& setup, auto done) { setup.registerPasskey(before, std::move(done)); });
    return {entropy, credential};
  }
  std::vector<NativePasskeyEntry> list() {
    auto [entries, error] = call<std::vector<NativePasskeyEntry>>(
        [](AccountSetup& setup, auto done) { setup.fetchPasskeys(std::move(done)); });
    // Throws instead of returning an empty list, so a failed fetch cannot be mistaken for an
    // account without passkeys.
    if (error) std::rethrow_exception(error);
    return *entries;
  }

  // Declared before harness_, which keeps a pointer into it, so that even without TearDown() the
  // harness would be destroyed first.
  std::unique_ptr<Authenticator> authenticator_;
  std::unique_ptr<SetupModelHarness> harness_;
};

TEST_F(AccountPasskeysTest, TheSetupPasskeyIsListedWithItsName) {
  const std::vector<NativePasskeyEntry> entries = list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "Laptop");
}

TEST_F(AccountPasskeysTest, APasskeyUnlocksTheAccountsEntropy) {
  auto [entropy, error] = call<crypto::SecretBytes>(
      [](AccountSetup& setup, auto done) { setup.unlockKeysWithPasskey(std::move(done)); });
  ASSERT_FALSE(error);
  ASSERT_TRUE(entropy);
  EXPECT_EQ(entropy->size(), 16u);
  // The activity is still set although call() has waited for the model to be idle: the unlock does
  // not clear it itself.
  EXPECT_EQ(harness_->fields().passkeyActivity, NativePasskeyActivity::unlocking());
}

TEST_F(AccountPasskeysTest, AnAssertionWithoutPrfUnlocksNothingAndSendsNothing) {
  authenticator_->software->setSwitches({.noPRF = true});
  // Empties the log of the requests made by SetUp(), so that the one taken below holds only what
  // the unlock sent.
  account_.takeLog();
  auto [entropy, error] = call<crypto::SecretBytes>(
      [](AccountSetup& setup, auto done) { setup.unlockKeysWithPasskey(std::move(done)); });
  EXPECT_FALSE(entropy);
  EXPECT_THROW(std::rethrow_exception(error), NativePasskeyNoPRF);
  EXPECT_TRUE(ConnectedAccount::requestNames(account_.takeLog()).empty());
}

TEST_F(AccountPasskeysTest, RegistrationStopsAtEightListedPasskeysBeforeAnySheet) {
  const std::vector<NativePasskeyEntry> one = list();
  // Eight copies of one entry, while the service holds a single passkey: the limit is judged by
  // the length of the list passed in, and duplicates are not folded.
  const std::vector<NativePasskeyEntry> eight(8, one[0]);
  auto [refused, error] = call<NativePasskeyCredential>(
      [&](AccountSetup& setup, auto done) { setup.registerPasskey(eight, std::move(done)); });
  try {
    std::rethrow_exception(error);
  } catch (const NativePasskeyRefused& failure) {
    // The type alone would not do, as other refusals share it; the reason tells the limit from
    // them.
    EXPECT_EQ(failure.reason(), "limit");
  } catch (...) {
    ADD_FAILURE() << "not refused for the limit";
  }
  EXPECT_EQ(authenticator_->counting.registrations.load(), 1);  // the setup's own
  // The other side of the boundary: seven listed passkeys leave room for an eighth, so the sheet
  // opens and a credential is returned.
  const std::vector<NativePasskeyEntry> seven(7, one[0]);
  auto [credential, failure] = call<NativePasskeyCredential>(
      [&](AccountSetup& setup, auto done) { setup.registerPasskey(seven, std::move(done)); });
  EXPECT_FALSE(failure);
  EXPECT_TRUE(credential);
}

TEST_F(AccountPasskeysTest, ASecondPasskeyIsAddedRenamedAndRemoved) {
  // The order is fixed: the unlock yields the entropy that the new passkey's lock is to guard, the
  // registration yields the credential, and addPasskey() needs both.
  auto [entropy, unlockError] = call<crypto::SecretBytes>(
      [](AccountSetup& setup, auto done) { setup.unlockKeysWithPasskey(std::move(done)); });
  ASSERT_TRUE(entropy);
  const std::vector<NativePasskeyEntry> before = list();
  auto [credential, registerError] = call<NativePasskeyCredential>(
      [&](AccountSetup& setup, auto done) { setup.registerPasskey(before, std::move(done)); });
  ASSERT_TRUE(credential) << "registration failed";
  auto [added, addError] = call<std::vector<NativePasskeyEntry>>(
      [&credential = credential, &entropy = entropy](AccountSetup& setup, auto done) {
        // The copy is explicit and goes to the operation; the test's own entropy buffer stays
        // intact.
        setup.addPasskey(*credential, "Desk", entropy->copy(), std::move(done));
      });
  ASSERT_FALSE(addError);
  ASSERT_EQ(added->size(), 2u);
  // An iterator into *added, which has to stay alive and unchanged until the removal below has
  // used it.
  const auto desk = std::ranges::find_if(*added, [](const NativePasskeyEntry& entry) { return entry.name == "Desk"; });
  ASSERT_NE(desk, added->end());
  auto [renamed, renameError] = call<std::vector<NativePasskeyEntry>>(
      [&](AccountSetup& setup, auto done) { setup.renamePasskey(*desk, "Office", std::move(done)); });
  ASSERT_FALSE(renameError);
  EXPECT_EQ(std::ranges::count_if(*renamed, [](const NativePasskeyEntry& entry) { return entry.name == "Office"; }),
            1);
  // Still the entry from before the renaming, with the name "Desk". The removal finds the right
  // passkey all the same, so it does not go by the name; the list shrinks from two to one.
  auto [removed, removeError] = call<std::vector<NativePasskeyEntry>>(
      [&](AccountSetup& setup, auto done) { setup.removePasskey(*desk, std::move(done)); });
  ASSERT_FALSE(removeError);
  EXPECT_EQ(removed->size(), 1u);
}

TEST_F(AccountPasskeysTest, TheSignOutHintIsOrdinaryWithAPasskey) {
  std::optional<bool> strong;
  std::string text;
  // This reply carries a text and a flag but no error, so call() does not fit. The wait follows
  // the same rule: answered, and the model idle.
  harness_->setup().signOutHint([&](std::string hint, bool isStrong) {
    text = std::move(hint);
    strong = isStrong;
  });
  harness_->loop().runUntil([&] { return strong.has_value() && harness_->setup().idle(); });
  EXPECT_FALSE(*strong);
  EXPECT_EQ(text, AccountPasskeys::kOrdinarySignOut);
}

// A storage status signed for another binding is no grant of this account:
// the summary goes without it and keeps the rest.
TEST_F(AccountPasskeysTest, DeletionFactsLeaveOutAGrantAnsweredForAnotherBinding) {
  using Facts = AccountPasskeys::DeletionFacts;
  auto [plain, plainError] =
      call<Facts>([](AccountSetup& setup, auto done) { setup.deletionFacts(std::move(done)); });
  ASSERT_FALSE(plainError);
  // The baseline: unaltered, the status does yield a grant. Its absence further down can then be
  // put down to the altered answer.
  EXPECT_TRUE(plain->grant);
  // Works on a single status request: the service applies it, then one element of the answer is
  // replaced by 64 characters, the length of 32 bytes in hex.
  account_.control("/dev/fault", {{"match", {{"purpose", "status"}}},
                                  {"count", 1},
                                  {"action", {{"applyThen", "replace"}, {"element", 3}, {"value", std::string(64, 'b')}}}});
  auto [facts, error] = call<Facts>([](AccountSetup& setup, auto done) { setup.deletionFacts(std::move(done)); });
  ASSERT_FALSE(error);
  EXPECT_FALSE(facts->grant);
  EXPECT_EQ(facts->otherDevices, 0);
  // The rest of the summary is collected independently of the grant: the passkeys are still
  // listed, one in number.
  ASSERT_TRUE(facts->passkeys);
  EXPECT_EQ(facts->passkeys->size(), 1u);
}

TEST_F(AccountPasskeysTest, DeletionFactsCountNoOtherDeviceAndTheOnePasskey) {
  auto [facts, error] = call<AccountPasskeys::DeletionFacts>(
      [](AccountSetup& setup, auto done) { setup.deletionFacts(std::move(done)); });
  ASSERT_FALSE(error);
  EXPECT_EQ(facts->otherDevices, 0);
  ASSERT_TRUE(facts->passkeys);
  EXPECT_EQ(facts->passkeys->size(), 1u);
}

}  // namespace
}  // namespace riduve

namespace riduve {
namespace {

TEST_F(SetupPasskeyTest, ARecordTheServiceAlreadyHoldsIsReplacedEvenWhenItsRemovalFindsNothing) {
  Authenticator authenticator(authenticatorFile(), clock_);
  SetupModelHarness harness(*installation_, clock_, {}, &authenticator.counting);
  createPasskey(harness);
  // The first of two one-time faults. The add is refused as already existing, the removal that
  // follows is refused as unknown, and both faults are then used up, so the next add reaches the
  // service normally and the setup gets to ready.
  account_.control("/dev/fault", {{"match", {{"label", "riduve-passkey-v1"}, {"purpose", "add"}}},
                                  {"count", 1},
                                  {"action", {{"passkeyRefused", "exists"}}}});
  // A record that cannot be found is as good as removed; if the setup treated this answer as a
  // failure, it would never try the add again.
  account_.control("/dev/fault", {{"match", {{"label", "riduve-passkey-v1"}, {"purpose", "remove"}}},
                                  {"count", 1},
                                  {"action", {{"passkeyRefused", "unknown"}}}});
  harness.run([](AccountSetup& setup) { setup.setPasskeyName("Laptop"); });
  harness.run([](AccountSetup& setup) { setup.confirmPasskey(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::ready) << harness.fields().message.value_or("");
}

TEST_F(SetupPasskeyTest, ALockTheServiceGivesBackChangedIsNotAdded) {
  Authenticator authenticator(authenticatorFile(), clock_);
  SetupModelHarness harness(*installation_, clock_, {}, &authenticator.counting);
  createPasskey(harness);
  const auto draft = SetupModelHarness::offMain([&] { return installation_->store().loadDraft(); });
  ASSERT_TRUE(draft && draft->passkey);
  // The account and credential come from the draft, because the account is not yet created on this
  // installation's side. The change is arranged before confirmPasskey(), so the first read-back
  // already meets it.
  account_.control("/dev/passkey-lock-corrupt", {{"account", NativeProfile::hex(draft->access.identity.account)},
                                                 {"credential", NativeProfile::hex(draft->passkey->credential)}});
  harness.run([](AccountSetup& setup) { setup.setPasskeyName("Laptop"); });
  harness.run([](AccountSetup& setup) { setup.confirmPasskey(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::passkeyRequired) << harness.fields().message.value_or("");
  ASSERT_TRUE(harness.fields().passkeyFailure);
  EXPECT_EQ(harness.fields().passkeyFailure->headline, "Passkey not added");
  EXPECT_EQ(harness.fields().passkeyRetry, RiduveSetupPasskeyStep::confirm);
  const auto kept = SetupModelHarness::offMain([&] { return installation_->store().loadDraft(); });
  ASSERT_TRUE(kept && kept->passkey);
  // The draft keeps the passkey along with its lock, so the retry can confirm again without
  // registering a new one.
  EXPECT_TRUE(kept->passkey->locked);
}

}  // namespace
}  // namespace riduve

namespace riduve {
namespace {

// The confirming assertion is reused for the first read-back only while it
// is younger than 240 s; the creation fails once so that time can pass. The
// model's clock stands still between the steps.
TEST_F(SetupPasskeyTest, AHeldProofServesTheReadBackOnlyWhileYoungerThan240Seconds) {
  const struct {
    int age;
    int assertions;
    const char* voucher;
  } cases[] = {{239, 1, "23923923923923923923"}, {240, 2, "24024024024024024024"}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.age);
    auto installation = account_.newInstallation();
    // Both clocks return to zero for every row; otherwise the second would start with the 239 s
    // left by the first.
    clock_.set(std::chrono::seconds(0));
    account_.control("/dev/clock", {{"offset", 0}});
    account_.control("/dev/voucher",
                     {{"code", row.voucher}, {"bytes", 1000000000}, {"days", 30}, {"state", "fresh"}});
    // The model gets a clock that moves only when told to. The steps in between therefore add
    // nothing to the proof's age, and the limit can be tested to the second.
    ManualClock modelClock;
    modelClock.setWall(Clock::system().wallNow());
    // One authenticator file per row, named after the age, so that the second account does not
    // find the first one's passkey.
    Authenticator authenticator(directory_.path() / std::to_string(row.age), clock_);
    SetupModelHarness harness(*installation, modelClock, {}, &authenticator.counting);
    createPasskey(harness, row.voucher);
    // One 503 on the creation, after the assertion has been made: the setup stops short of ready
    // with the proof in hand.
    account_.control("/dev/fault", {{"match", {{"kind", "create"}}}, {"count", 1}, {"action", {{"status", 503}}}});
    harness.run([](AccountSetup& setup) { setup.setPasskeyName("Laptop"); });
    harness.run([](AccountSetup& setup) { setup.confirmPasskey(); });
    ASSERT_NE(harness.fields().state, NativeSetupState::ready);
    ASSERT_TRUE(harness.setup().heldProof());
    // The model, the authenticator and the service all move by the same age. If one stayed behind,
    // the retry could fail over clocks that disagree rather than over the age of the proof.
    modelClock.advance(std::chrono::seconds(row.age));
    clock_.set(std::chrono::seconds(row.age));
    account_.control("/dev/clock", {{"offset", row.age}});
    // Retrying resumes the creation without going through confirmPasskey() again, so a second
    // assertion can only come from the proof having grown too old.
    harness.run([](AccountSetup& setup) { setup.retryConnection(); });
    EXPECT_EQ(harness.fields().state, NativeSetupState::ready) << harness.fields().message.value_or("");
    EXPECT_EQ(authenticator.counting.assertions.load(), row.assertions);
    EXPECT_FALSE(harness.setup().heldProof());
  }
}

// After a recovery the names sealed under the old epoch are sealed again;
// one that no longer opens is passed over and the names after it still
// move.
TEST_F(AccountPasskeysTest, ARecoveryReSealsTheNamesPastOneThatDoesNotOpen) {
  const crypto::Bytes accountID = SetupModelHarness::offMain([&] {
    return installation_->store().loadDevice()->identity.account;
  });
  // Puts a passkey record straight into the service, with filler for its lock and sealed name, so
  // the name cannot be opened. It is seeded before "Desk" is added, which places it between the
  // two real ones.
  account_.control("/dev/passkey-seed", {{"account", NativeProfile::hex(accountID)},
                                         {"credential", std::string(64, 'e')},
                                         {"algorithm", "ed25519"},
                                         {"publicKey", std::string(64, '1')},
                                         {"lock", std::string(88, '2')},
                                         {"epoch", "0"},
                                         {"sealedName", std::string(184, '3')}});
  auto [entropy, unlockError] = call<crypto::SecretBytes>(
      [](AccountSetup& setup, auto done) { setup.unlockKeysWithPasskey(std::move(done)); });
  ASSERT_TRUE(entropy);
  const std::vector<NativePasskeyEntry> before = list();
  auto [credential, registerError] = call<NativePasskeyCredential>(
      [&](AccountSetup& setup, auto done) { setup.registerPasskey(before, std::move(done)); });
  ASSERT_TRUE(credential);
  auto [added, addError] = call<std::vector<NativePasskeyEntry>>(
      [&credential = credential, &entropy = entropy](AccountSetup& setup, auto done) {
        setup.addPasskey(*credential, "Desk", entropy->copy(), std::move(done));
      });
  ASSERT_FALSE(addError);
  // "Laptop", the seeded record and "Desk".
  ASSERT_EQ(added->size(), 3u);
  harness_.reset();

  auto second = account_.newInstallation();
  // Replaces the fixture's harness, so that list() and call() now speak for the second
  // installation.
  harness_ = std::make_unique<SetupModelHarness>(*second, clock_, std::string{}, &authenticator_->counting);
  harness_->run([](AccountSetup& setup) { setup.signInWithPasskey(); });
  ASSERT_EQ(harness_->fields().state, NativeSetupState::ready) << harness_->fields().message.value_or("");
  std::vector<std::optional<std::string>> names;
  for (const NativePasskeyEntry& entry : list()) names.push_back(entry.name);
  // The unreadable name shows as no name, not as an error. "Desk" coming after it is the point:
  // had the resealing stopped at the failure, only "Laptop" would have been moved.
  EXPECT_EQ(names, (std::vector<std::optional<std::string>>{"Laptop", std::nullopt, "Desk"}));
}

// A read-back that differs from the lock sent takes the new passkey off the
// account again.
TEST_F(AccountPasskeysTest, AnAdditionWhoseLockComesBackChangedIsTakenOffAgain) {
  auto [entropy, unlockError] = call<crypto::SecretBytes>(
      [](AccountSetup& setup, auto done) { setup.unlockKeysWithPasskey(std::move(done)); });
  ASSERT_TRUE(entropy);
  const std::vector<NativePasskeyEntry> before = list();
  auto [credential, registerError] = call<NativePasskeyCredential>(
      [&](AccountSetup& setup, auto done) { setup.registerPasskey(before, std::move(done)); });
  ASSERT_TRUE(credential);
  const crypto::Bytes accountID = SetupModelHarness::offMain([&] {
    return installation_->store().loadDevice()->identity.account;
  });
  // Arranged once the credential id is known but before the addition, so the lock is already
  // changed when addPasskey() reads it back.
  account_.control("/dev/passkey-lock-corrupt",
                   {{"account", NativeProfile::hex(accountID)}, {"credential", NativeProfile::hex(credential->id)}});
  auto [added, addError] = call<std::vector<NativePasskeyEntry>>(
      [&credential = credential, &entropy = entropy](AccountSetup& setup, auto done) {
        setup.addPasskey(*credential, "Desk", entropy->copy(), std::move(done));
      });
  EXPECT_FALSE(added);
  EXPECT_THROW(std::rethrow_exception(addError), NativePasskeyUnlockFailed);
  // Only the setup's passkey is left. Keeping the new one would list a passkey whose lock may not
  // open the account.
  EXPECT_EQ(list().size(), 1u);
}

// A read-back whose answer is lost says nothing about the lock: the new
// passkey stays on the account and the failure is the transport's.
TEST_F(AccountPasskeysTest, AnAdditionWhoseReadBackAnswerIsLostKeepsThePasskey) {
  auto [entropy, credential] = unlockAndRegister();
  ASSERT_TRUE(entropy && credential);
  // The lock read-back is the addition's only request of the passkey kind.
  account_.control("/dev/fault",
                   {{"match", {{"kind", "passkey"}}}, {"count", 8}, {"action", {{"applyThen", "drop"}}}});
  auto [added, addError] = call<std::vector<NativePasskeyEntry>>(
      [&credential = credential, &entropy = entropy](AccountSetup& setup, auto done) {
        setup.addPasskey(*credential, "Desk", entropy->copy(), std::move(done));
      });
  // Clears what is left of the eight, so that the list() below is not hit by it.
  account_.control("/dev/faults/clear", nlohmann::json::object());
  EXPECT_FALSE(added);
  ASSERT_TRUE(addError);
  // Only the one wrong outcome is looked for. Any other exception is accepted, since the test does
  // not fix which type a lost answer raises.
  bool unlockFailed = false;
  try {
    std::rethrow_exception(addError);
  } catch (const NativePasskeyUnlockFailed&) {
    unlockFailed = true;
  } catch (...) {
  }
  EXPECT_FALSE(unlockFailed);
  const std::vector<NativePasskeyEntry> after = list();
  EXPECT_EQ(after.size(), 2u);
  // Counted by name, to show that the second entry is the new passkey with its name and not some
  // other record.
  EXPECT_EQ(std::ranges::count_if(after, [](const NativePasskeyEntry& entry) { return entry.name == "Desk"; }), 1);
  // Not read back, so not marked as a security key either.
  EXPECT_TRUE(harness_->securityKeys().empty());
}

}  // namespace
}  // namespace riduve

namespace riduve {
namespace {

TEST_F(AccountPasskeysTest, APasskeyOfAnotherAccountUnlocksNothingAndSendsNothing) {
  // The assertion itself succeeds, but its user handle is not this account's.
  authenticator_->software->setSwitches({.wrongUserHandle = true});
  account_.takeLog();
  auto [entropy, error] = call<crypto::SecretBytes>(
      [](AccountSetup& setup, auto done) { setup.unlockKeysWithPasskey(std::move(done)); });
  EXPECT_FALSE(entropy);
  EXPECT_THROW(std::rethrow_exception(error), NativePasskeyWrongAccount);
  // The handle is compared on the device before anything is sent, so the service never hears of
  // the attempt.
  EXPECT_TRUE(ConnectedAccount::requestNames(account_.takeLog()).empty());
}

TEST_F(AccountPasskeysTest, AfterItsOnlyPasskeyIsRemovedTheSignOutHintIsStrong) {
  // The entry to remove comes from the list; at(0) is the setup's passkey, the only one on the
  // account.
  const std::vector<NativePasskeyEntry> entries = list();
  auto [removed, error] = call<std::vector<NativePasskeyEntry>>(
      [&](AccountSetup& setup, auto done) { setup.removePasskey(entries.at(0), std::move(done)); });
  ASSERT_FALSE(error);
  std::optional<bool> strong;
  std::string text;
  harness_->setup().signOutHint([&](std::string hint, bool isStrong) {
    text = std::move(hint);
    strong = isStrong;
  });
  harness_->loop().runUntil([&] { return strong.has_value() && harness_->setup().idle(); });
  // With no passkey left, and the phrase not chosen at setup, signing out calls for the stronger
  // warning; with one still listed, the ordinary text is used.
  EXPECT_TRUE(*strong);
  EXPECT_EQ(text, AccountPasskeys::kStrongSignOut);
}

}  // namespace
}  // namespace riduve
