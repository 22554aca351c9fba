// The credential store over the installation's keychain items (the file
// keychain in a scratch directory): the lifecycle with its boundary events,
// crash injection at every durable step followed by a repeat, and the
// refusals of each change, which leave every item as it was.
#include "shared/account/credential_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/keychain/secret_service_keychain.h"
#include "shared/account/creation_frame.h"
#include "shared/account/testing/credential_scratch.h"
#include "shared/account/testing/recovery_scene.h"
#include "shared/foundation/account_bootstrap.h"
#include "shared/foundation/base64.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using namespace riduve::testing;
namespace fs = std::filesystem;
using Kind = NativeFailure::Kind;
using Store = NativeCredentialStore;
using Events = std::vector<std::string>;

// The fixture's stores are opened for kInstallation. Records naming kOther are built as foreign
// ones, which such a store must refuse.
const Uuid kInstallation = CredentialScratch::installation();
const Uuid kOther = CredentialScratch::otherInstallation();
const crypto::Bytes kStoreEntropy(16, 0x21);
const crypto::Bytes kOtherEntropy(16, 0x42);
// The clock and the later frames are placed relative to this second: boot_'s frame is issued at
// it, the fixture's wall clock stands 3600 seconds after it, and a fresh frame is issued 3000
// seconds after it.
constexpr std::uint64_t kIssuedAt = 1'760'000'000;
constexpr const char* kStoreUnit = "NativeAccount";

// The points an installation passes, in order, also when nothing goes wrong: "cleanup-failed" is
// the name of a boundary and appears in the events of a successful run. A recovery passes
// "draft-removed" too, though it has no draft.
const Events kInstallEvents = {"device-installed", "cleanup-failed", "draft-removed"};

// The raw bytes of an item, to show that a refusal changed nothing.
using Snapshot = std::vector<std::optional<crypto::Bytes>>;

// Passes everything on, but fails the write or deletion numbered `failAt`
// (counted from 0), as a crash or a keychain failure there would.
class FailingBackend final : public NativeCredentialBackend {
 public:
  explicit FailingBackend(std::shared_ptr<NativeCredentialBackend> inner) : inner_(std::move(inner)) {}
  // The default -1 equals no change number, since counting starts at 0, so the backend then passes
  // every change through.
  int failAt = -1;

  // Reads are not counted, so the numbering stays the same however often the store reads between
  // two changes.
  std::optional<crypto::SecretBytes> read(std::string_view item) override { return inner_->read(item); }
  void write(std::string_view item, crypto::ByteView data) override {
    // Counting comes before the inner call, so a failing change leaves the item exactly as it was.
    step();
    inner_->write(item, data);
  }
  void deleteItem(std::string_view item) override {
    step();
    inner_->deleteItem(item);
  }
  int changes() const { return count_; }

 private:
  void step() {
    // The count moves on even when the step throws, so one value of failAt gives one failure: with
    // failAt 1, change 0 passes, change 1 throws, and change 2 would pass again.
    if (count_++ == failAt) throw std::runtime_error("injected failure");
  }
  std::shared_ptr<NativeCredentialBackend> inner_;
  int count_ = 0;
};

class CredentialStoreTest : public ::testing::Test {
 protected:
  CredentialStoreTest()
      : keychain_(std::make_shared<NativeKeychainCredentials>(kInstallation, scratch_.bundle(), scratch_.keychain())),
        material_(kStoreEntropy),
        boot_(NativeCrypto::bootstrap(material_, kIssuedAt)) {
    // An hour past the issue of boot_'s frame, which puts the clock beyond the expiry 300 seconds
    // after issue that the creation frame tests work with.
    clock_.setWall(WallTime(std::chrono::seconds(kIssuedAt + 3600)));
  }

  // A store that records boundary events and throws at `failAt_`.
  Store store(std::shared_ptr<NativeCredentialBackend> backend = nullptr) {
    // The callback captures the fixture, so all stores made here share events_ and failAt_.
    // Setting or clearing failAt_ also affects a store that already exists. Tests may call store()
    // afresh for each step, because what must last between steps is in the keychain.
    return Store(kInstallation, backend ? backend : keychain_, [this](std::string_view name) {
      events_.emplace_back(name);
      // The name is recorded before the throw, so the point at which a run was stopped still shows
      // in events_.
      if (name == failAt_) throw std::runtime_error("stopped at " + std::string(name));
    }, clock_);
  }

  // Each call returns an equal draft, so tests can pass draft() as the value they expect to be
  // stored. The access must come from material_: a second Material made from the same entropy has
  // a different access.
  NativeSetupDraft draft() const {
    NativeSetupDraft d;
    d.installationID = kInstallation;
    d.entropy = crypto::SecretBytes(kStoreEntropy);
    d.access = firstDeviceAccess(material_);
    return d;
  }
  // Backup confirmed and creation frame recorded: ready to install.
  NativeSetupDraft readyDraft() const {
    NativeSetupDraft d = draft();
    d.backupConfirmed = true;
    // The frame is taken from boot_ and not made again, because bootstrap gives a different frame
    // on each call, even for the same material and time, and a stored frame may not be changed by
    // a save.
    d.creationFrame = boot_.publicFrame;
    return d;
  }

  // The accounts recoveries are built for: the usual one, and a stranger.
  static const RecoveryScene& scene(bool stranger = false) {
    // Both scenes are built once and never destroyed, so the returned references stay valid for
    // the whole run, and an access and an attempt made in separate calls come from the same scene.
    static const RecoveryScene* usual = new RecoveryScene(1, 0, 7);
    static const RecoveryScene* other = new RecoveryScene(1, 0, 8);
    return stranger ? *other : *usual;
  }
  // A recovery's new access: the keys of device `deviceSeed`, `epoch`.
  static NativeDeviceAccess recoveredAccess(std::uint64_t epoch, std::uint8_t deviceSeed = RecoveryScene::kNewDevice,
                                            bool stranger = false) {
    NativeDeviceAccess access = scene(stranger).access(deviceSeed);
    // The epoch is simply overwritten, so a test can pair the same device keys with an epoch
    // before, at or after that of the attempt.
    access.epoch = epoch;
    return access;
  }

  // A real attempt for `access` (epoch 1, as the scenes stand at epoch 0).
  static NativeStoredRecoveryAttempt attempt(const NativeDeviceAccess& access, std::uint64_t currentSize = 0,
                                             const Uuid& installation = kInstallation) {
    // The scene is chosen by the account in the access: the stranger's account selects the
    // stranger's scene, and any other falls to the usual one. The access therefore has to come
    // from recoveredAccess() or from one of these scenes.
    const bool stranger = access.identity.account == scene(true).chain.identity().account;
    return NativeStoredRecoveryAttempt::of(scene(stranger).attemptFor(access, currentSize, installation));
  }

  // Writes beneath the store, so none of its checks run and no boundary event is reported. This is
  // how the tests plant items that the store itself would refuse to save.
  void putRaw(std::string_view item, std::string_view text) { keychain_->write(item, crypto::bytes_of(text)); }

  // The attempt's whole record, keys included, as the keychain holds it.
  static nlohmann::json storedRecord(const NativeStoredRecoveryAttempt& attempt) {
    return readJson(std::string_view(attempt.sortedJson()));
  }
  // Tells presence only and decodes nothing, so it is also true for an item whose content is
  // unreadable.
  bool has(std::string_view item) const { return keychain_->read(item).has_value(); }
  Snapshot snapshot() const {
    Snapshot out;
    // The order is fixed so that two snapshots compare item by item. A missing item is kept as
    // nullopt, which makes an unwanted creation or deletion show up as well as a changed value.
    for (std::string_view item : {"device", "setup-draft", "recovery-attempt"}) {
      std::optional<crypto::SecretBytes> value = keychain_->read(item);
      out.push_back(value ? std::optional<crypto::Bytes>(crypto::Bytes(value->view().begin(), value->view().end()))
                          : std::nullopt);
    }
    return out;
  }
  // Runs `action`, expects validation (kStoreUnit, line) and no item changed.
  void expectRefused(const std::function<void()>& action, unsigned line) {
    // Raw bytes are compared, not decoded records, so this also works while an item holds text
    // that does not decode, such as a planted broken attempt.
    const Snapshot before = snapshot();
    expectValidation(action, kStoreUnit, line);
    EXPECT_EQ(snapshot(), before);
  }

  // The lifecycles, run over the file keychain and the Secret Service.
  void setupLifecycle();
  void recoveryLifecycle();
  void stoppedInstallations();

  // Members are initialised in the order declared here, and the constructor depends on it:
  // keychain_ is built from scratch_, and boot_ from material_. Moving either pair out of order
  // would use a member before it exists.
  CredentialScratch scratch_;
  ManualClock clock_;
  std::shared_ptr<NativeKeychainCredentials> keychain_;
  NativeKeys::Material material_;
  NativeBootstrap boot_;
  Events events_;
  std::string failAt_;
};

// --- The lifecycle ---------------------------------------------------------------

void CredentialStoreTest::setupLifecycle() {
  Store s = store();
  EXPECT_FALSE(s.loadDraft() || s.loadDevice() || s.loadRecoveryAttempt());

  // Created, then replaced with new entropy before anything binds it.
  s.saveDraft(draft());
  NativeKeys::Material other(kOtherEntropy);
  NativeSetupDraft replacement = draft();
  replacement.entropy = crypto::SecretBytes(kOtherEntropy);
  replacement.access = firstDeviceAccess(other);
  s.replaceDraft(draft(), replacement);
  EXPECT_TRUE(*s.loadDraft() == replacement);
  // Swapped back so that the later steps work on the draft of material_, whose keys readyDraft()
  // and the installation below use. It also accounts for the second "draft-replaced" event.
  s.replaceDraft(replacement, draft());

  // Amended: a gate set and cleared, the backup confirmed, the frame added,
  // then the voucher code.
  NativeSetupDraft amended = draft();
  amended.gate = NativeSetupGate::passkey;
  s.saveDraft(amended);
  // readyDraft() carries no gate, so this one save clears the passkey gate, confirms the backup
  // and adds the frame. A gate left set would block the installation below.
  amended = readyDraft();
  s.saveDraft(amended);
  // The second argument is the draft the caller believes is stored. The code is added to the
  // stored draft and only if the two agree.
  s.setVoucherCode("DEVVCHERDEVVCHER2026", amended);
  NativeSetupDraft stored = *s.loadDraft();
  EXPECT_EQ(stored.voucherCode, "DEVVCHERDEVVCHER2026");
  EXPECT_TRUE(stored.creationFrame == boot_.publicFrame && stored.backupConfirmed);

  // Installed, updated, removed.
  const NativeDeviceAccess access = firstDeviceAccess(material_);
  s.installDevice(access);
  EXPECT_TRUE(*s.loadDevice() == access);
  EXPECT_FALSE(has("setup-draft"));
  NativeDeviceAccess newer = access.copy();
  newer.epoch = 1;
  s.updateDevice(newer);
  EXPECT_EQ(s.loadDevice()->epoch, 1u);
  s.removeDevice();
  EXPECT_FALSE(s.loadDevice());

  // Two saves follow the two replacements, and the last three events belong to the installation.
  // Setting the voucher code, updating the device and removing it report nothing.
  EXPECT_EQ(events_, (Events{"draft-saved", "draft-replaced", "draft-replaced", "draft-saved", "draft-saved",
                             "device-installed", "cleanup-failed", "draft-removed"}));
}

void CredentialStoreTest::recoveryLifecycle() {
  Store s = store();
  const NativeDeviceAccess access = recoveredAccess(1);
  // The two sizes, 1 here and 2 below, give two different attempts for the same access, so one can
  // replace the other.
  const NativeStoredRecoveryAttempt first = attempt(access, 1);
  s.saveRecoveryAttempt(first, nullptr);
  s.saveRecoveryAttempt(first, nullptr);  // the identical attempt again
  const NativeStoredRecoveryAttempt second = attempt(access, 2);
  // Replacing a different stored attempt requires naming it. Passing nullptr, as for the first
  // save, would be refused here.
  s.saveRecoveryAttempt(second, &first);
  EXPECT_EQ(s.loadRecoveryAttempt()->record, second.record);
  // An attempt with no draft beside it counts as abandoned, yet it can still be completed: the
  // installation below uses it.
  EXPECT_TRUE(s.hasAbandonedRecoveryAttempt());

  s.installDevice(access);
  EXPECT_TRUE(*s.loadDevice() == access);
  EXPECT_FALSE(has("recovery-attempt"));
  EXPECT_FALSE(s.hasAbandonedRecoveryAttempt());
  // Saving attempts reports no boundary event, so the list holds just those of the installation.
  EXPECT_EQ(events_, kInstallEvents);
}

// --- Crash injection ---------------------------------------------------------------

// Stops the installation at each boundary point and at each change of an
// item, then repeats it without the failure: it always ends installed with
// no setup item left.
void CredentialStoreTest::stoppedInstallations() {
  // The access is stored with its preparation because the stopped call and its repeat must install
  // the very same one: a different access would be refused once the device item is written.
  struct Start {
    const char* name;
    std::function<void(Store&)> prepare;
    NativeDeviceAccess access;
  };
  std::vector<Start> starts;
  starts.push_back({"setup", [&](Store& s) { s.saveDraft(readyDraft()); }, firstDeviceAccess(material_)});
  starts.push_back({"recovery", [&](Store& s) { s.saveRecoveryAttempt(attempt(recoveredAccess(1)), nullptr); },
                    recoveredAccess(1)});

  for (const Start& start : starts) {
    // Six stops for each start: the three boundary names with change -1, which lets every write
    // through, then changes 0, 1 and 2 with no name, which lets every boundary through. Each run
    // thus has a single cause of failure.
    std::vector<std::pair<std::string, int>> stops;
    for (const std::string& point : kInstallEvents) stops.push_back({point, -1});
    // An installation has to make at least three changes from either start. With fewer, the run
    // for change 2 would not throw and the expectation below would fail.
    for (int change = 0; change < 3; ++change) stops.push_back({"", change});
    for (const auto& [point, change] : stops) {
      SCOPED_TRACE(std::string(start.name) + " stopped at " + (point.empty() ? "change " + std::to_string(change) : point));
      Store plain = store();
      // Clears what the previous stop left installed, so each run begins with the prepared setup
      // item alone.
      plain.removeAllCredentials();
      start.prepare(plain);

      // A new wrapper for each run starts its count at 0, and the preparation went through the
      // plain store, so the change numbers count the installation's own writes and deletions.
      auto failing = std::make_shared<FailingBackend>(keychain_);
      failing->failAt = change;
      failAt_ = point;
      EXPECT_ANY_THROW(store(failing).installDevice(start.access));
      // At these two points the device is already stored while its setup item is still there. For
      // the other stops no intermediate state is checked, only that the repeat ends correctly.
      if (point == "cleanup-failed" || point == "device-installed") {
        EXPECT_TRUE(has("device"));
        EXPECT_TRUE(has("setup-draft") || has("recovery-attempt"));  // cleanup pending
      }

      // The plain store's callback reads the same failAt_, so without this the repeat would be
      // stopped at the same point.
      failAt_.clear();
      plain.installDevice(start.access);
      EXPECT_TRUE(*plain.loadDevice() == start.access);
      EXPECT_FALSE(has("setup-draft"));
      EXPECT_FALSE(has("recovery-attempt"));
    }
  }
}

TEST_F(CredentialStoreTest, DraftChangesStoppedAtTheirBoundaryKeepWhatWasWrittenAndRepeat) {
  failAt_ = "draft-saved";
  EXPECT_ANY_THROW(store().saveDraft(draft()));
  failAt_.clear();
  // The boundary is reported after the write, so the call failed for its caller although the draft
  // is stored. The repeat below works because saving an identical draft is accepted.
  EXPECT_TRUE(*store().loadDraft() == draft());
  store().saveDraft(draft());

  NativeSetupDraft replacement = draft();
  NativeKeys::Material other(kOtherEntropy);
  replacement.entropy = crypto::SecretBytes(kOtherEntropy);
  replacement.access = firstDeviceAccess(other);
  failAt_ = "draft-replaced";
  EXPECT_ANY_THROW(store().replaceDraft(draft(), replacement));
  failAt_.clear();
  EXPECT_TRUE(*store().loadDraft() == replacement);
  // The caller's repeat now expects what it wrote.
  store().replaceDraft(replacement, replacement);
}

TEST_F(CredentialStoreTest, ASetupRunsFromDraftToInstalledToRemovedWithItsEvents) { setupLifecycle(); }
TEST_F(CredentialStoreTest, ARecoveryRunsFromAttemptToInstalled) { recoveryLifecycle(); }
TEST_F(CredentialStoreTest, AnInstallationStoppedAnywhereConvergesWhenRepeated) { stoppedInstallations(); }

// The same over the Secret Service; runs under with-private-keyring only.
class CredentialStoreOverSecretServiceTest : public CredentialStoreTest {
 protected:
  // This runs after the fixture's constructor, which has already set up the file keychain. A skip
  // here also keeps the test body from running, so nothing is written to a keyring that was not
  // meant for it.
  void SetUp() override {
    const char* flag = std::getenv("RIDUVE_PRIVATE_KEYRING");
    if (flag == nullptr || std::string(flag) != "1") GTEST_SKIP() << "needs the private keyring of with-private-keyring";
    std::string reason;
    std::shared_ptr<Keychain> service = SecretServiceKeychain::connect(reason);
    if (!service) GTEST_SKIP() << "no Secret Service: " << reason;
    // store(), has() and snapshot() all go through keychain_ when called, so replacing it here
    // moves the shared lifecycles to the service without any change to them.
    keychain_ = std::make_shared<NativeKeychainCredentials>(kInstallation, scratch_.bundle(), service);
    // The service's items do not live in the scratch directory, so leftovers of an earlier test
    // have to be removed explicitly.
    store().removeAllCredentials();
  }
};

TEST_F(CredentialStoreOverSecretServiceTest, ASetupRunsFromDraftToInstalledToRemovedWithItsEvents) { setupLifecycle(); }
TEST_F(CredentialStoreOverSecretServiceTest, ARecoveryRunsFromAttemptToInstalled) { recoveryLifecycle(); }
TEST_F(CredentialStoreOverSecretServiceTest, AnInstallationStoppedAnywhereConvergesWhenRepeated) {
  stoppedInstallations();
}

// --- The draft's rules ------------------------------------------------------------

TEST_F(CredentialStoreTest, SavingTheSameDraftAgainReportsAgain) {
  store().saveDraft(draft());
  store().saveDraft(draft());
  EXPECT_EQ(events_, (Events{"draft-saved", "draft-saved"}));
}

TEST_F(CredentialStoreTest, AnAmendmentThatLosesWhatBindsTheDraftIsRefused) {
  // The stored draft has everything that binds it: backup, frame and voucher. Each case below
  // changes one such part, so each refusal has one reason.
  NativeSetupDraft stored = readyDraft();
  stored.voucherCode = "DEVVCHERDEVVCHER2026";
  store().saveDraft(stored);
  NativeKeys::Material other(kOtherEntropy);
  struct Case {
    const char* name;
    std::function<void(NativeSetupDraft&)> change;
  };
  const Case cases[] = {
      {"backup unconfirmed", [](NativeSetupDraft& d) { d.backupConfirmed = false; }},
      {"creation frame dropped", [](NativeSetupDraft& d) { d.creationFrame.reset(); }},
      {"creation frame changed", [&](NativeSetupDraft& d) { d.creationFrame = NativeCrypto::bootstrap(material_, kIssuedAt).publicFrame; }},
      {"voucher changed", [](NativeSetupDraft& d) { d.voucherCode = "DEVVCHERDEVVCHER2027"; }},
      {"voucher dropped", [](NativeSetupDraft& d) { d.voucherCode.reset(); }},
      {"other entropy and keys", [&](NativeSetupDraft& d) {
         // Entropy and access are changed together so that the draft is consistent in itself. With
         // only one of them changed, the refusal would be kDraftIdentity and the binding rule
         // would go untested.
         d.entropy = crypto::SecretBytes(kOtherEntropy);
         d.access = firstDeviceAccess(other);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeSetupDraft changed = stored.copy();
    c.change(changed);
    expectRefused([&] { store().saveDraft(changed); }, Store::kDraftBinding);
  }
  // A gate binds nothing, so it may still change on a draft that is otherwise fixed.
  NativeSetupDraft gated = stored.copy();
  gated.gate = NativeSetupGate::phrase;
  EXPECT_NO_THROW(store().saveDraft(gated));
}

TEST_F(CredentialStoreTest, ADraftOfAnotherInstallationOrWithAnUnnormalisedVoucherIsRefused) {
  NativeSetupDraft foreign = draft();
  foreign.installationID = kOther;
  expectRefused([&] { store().saveDraft(foreign); }, Store::kDraftIdentity);
  NativeSetupDraft mismatched = draft();
  // The access still belongs to the first entropy, so the draft contradicts itself and is refused
  // even though nothing is stored yet.
  mismatched.entropy = crypto::SecretBytes(kOtherEntropy);
  expectRefused([&] { store().saveDraft(mismatched); }, Store::kDraftIdentity);
  // Lower case and hyphens are refused, not converted: the caller has to pass the code in its
  // normalised form, as in DEVVCHERDEVVCHER2026.
  for (const char* code : {"devvcherdevvcher2026", "DEVV-CHER-DEVV-CHER-2026"}) {
    SCOPED_TRACE(code);
    NativeSetupDraft typed = draft();
    typed.voucherCode = code;
    expectRefused([&] { store().saveDraft(typed); }, Store::kVoucherForm);
    // setVoucherCode needs a stored draft, otherwise the call would fail as unavailable before
    // showing the refusal of the code's form.
    store().saveDraft(draft());
    expectRefused([&] { store().setVoucherCode(code, draft()); }, Store::kVoucherForm);
    store().removeAllCredentials();
  }

  // A draft of another installation already in the item fails every read.
  putRaw("setup-draft", platformJson(foreign.toJson(), JsonKeyOrder::asGiven));
  expectValidation([&] { store().loadDraft(); }, kStoreUnit, Store::kDraftIdentity);
  // Saving reads the stored draft first, so the foreign one also blocks a valid save and is not
  // overwritten.
  expectRefused([&] { store().saveDraft(draft()); }, Store::kDraftIdentity);
}

TEST_F(CredentialStoreTest, ReplacingIsOnlyForADraftNothingBindsYet) {
  NativeKeys::Material other(kOtherEntropy);
  NativeSetupDraft replacement = draft();
  replacement.entropy = crypto::SecretBytes(kOtherEntropy);
  replacement.access = firstDeviceAccess(other);

  // Nothing is stored, so an expected draft cannot match: replacing never acts as a first save.
  expectRefused([&] { store().replaceDraft(draft(), replacement); }, Store::kReplaceExpected);
  NativeSetupDraft confirmed = draft();
  confirmed.backupConfirmed = true;
  store().saveDraft(confirmed);
  expectRefused([&] { store().replaceDraft(confirmed, replacement); }, Store::kReplaceBound);
  // The stored draft is bound here as well, but the caller's outdated view of it is what gets
  // reported.
  expectRefused([&] { store().replaceDraft(draft(), replacement); }, Store::kReplaceExpected);

  store().removeAllCredentials();
  store().saveDraft(draft());
  // Written directly because installDevice would refuse this unconfirmed draft, and a successful
  // installation would remove it. The test needs device and draft side by side.
  keychain_->write("device", crypto::bytes_of(platformJson(firstDeviceAccess(material_).toJson(), JsonKeyOrder::asGiven)));
  expectRefused([&] { store().replaceDraft(draft(), replacement); }, Store::kReplacePhase);
  keychain_->deleteItem("device");

  // The replacement must start unbound too, so one that already brings a voucher code is refused.
  NativeSetupDraft vouchered = replacement.copy();
  vouchered.voucherCode = "DEVVCHERDEVVCHER2026";
  expectRefused([&] { store().replaceDraft(draft(), vouchered); }, Store::kReplaceSetup);
  NativeSetupDraft mismatched = replacement.copy();
  mismatched.access = firstDeviceAccess(material_);
  expectRefused([&] { store().replaceDraft(draft(), mismatched); }, Store::kDraftIdentity);
}

TEST_F(CredentialStoreTest, TheVoucherCodeNeedsTheDraftTheCallerSaw) {
  // A missing draft is reported as unavailable, whereas a draft that differs from the caller's is
  // a validation failure.
  expectFailure([&] { store().setVoucherCode("DEVVCHERDEVVCHER2026", draft()); }, Kind::unavailable);
  NativeSetupDraft confirmed = draft();
  confirmed.backupConfirmed = true;
  store().saveDraft(confirmed);
  expectRefused([&] { store().setVoucherCode("DEVVCHERDEVVCHER2026", draft()); }, Store::kVoucherExpected);
  NativeSetupDraft gated = confirmed.copy();
  gated.gate = NativeSetupGate::phrase;  // passkey and gate are not compared
  store().setVoucherCode("DEVVCHERDEVVCHER2026", gated);
  EXPECT_EQ(store().loadDraft()->voucherCode, "DEVVCHERDEVVCHER2026");
  EXPECT_TRUE(events_ == Events{"draft-saved"});
}

// --- Replacing an expired creation frame ------------------------------------------

class CreationFrameRecordTest : public CredentialStoreTest {
 protected:
  CreationFrameRecordTest() : expiry_(kIssuedAt + 300) {}
  NativeCreationResolution expired() const {
    // A resolution names the account, the SHA-256 digest of the frame it is about, and the expiry.
    // The tests below alter these one at a time.
    const crypto::Digest digest = crypto::sha256(boot_.publicFrame);
    return NativeCreationResolution::unclaimedExpired(material_.accountID(), crypto::Bytes(digest.begin(), digest.end()),
                                                      expiry_);
  }
  crypto::Bytes newFrame(std::uint64_t issuedAt = kIssuedAt + 3000) const {
    // The material is taken from the draft because a new frame has to verify against the draft's
    // own keys. The default issue time also gives it a later expiry than the stored frame.
    return NativeCrypto::bootstrap(draftMaterial(), issuedAt).publicFrame;
  }
  NativeKeys::Material draftMaterial() const { return readyDraft().keyMaterial(); }

  std::uint64_t expiry_;
};

TEST_F(CreationFrameRecordTest, AnExpiredFrameIsReplacedByAFreshOne) {
  store().saveDraft(readyDraft());
  // Kept in a variable because a second call would produce a different frame, and the comparison
  // below would fail.
  const crypto::Bytes frame = newFrame();
  store().recordCreationFrame(frame, expired(), readyDraft());
  EXPECT_TRUE(store().loadDraft()->creationFrame == frame);
  EXPECT_EQ(events_, Events{"draft-saved"});
}

TEST_F(CreationFrameRecordTest, OnlyAnUnclaimedExpiredFrameOfTheStoredDraftIsReplaced) {
  // Three cases are reported as invalid input: no draft stored, a draft without a frame, and a
  // resolution other than an unclaimed, expired creation.
  expectFailure([&] { store().recordCreationFrame(newFrame(), expired(), readyDraft()); }, Kind::invalidInput);
  store().saveDraft(draft());
  expectFailure([&] { store().recordCreationFrame(newFrame(), expired(), readyDraft()); }, Kind::invalidInput);
  store().saveDraft(readyDraft());
  expectFailure([&] { store().recordCreationFrame(newFrame(), NativeCreationResolution::unavailable(), readyDraft()); },
                Kind::invalidInput);

  // The expected draft is stale.
  expectRefused([&] { store().recordCreationFrame(newFrame(), expired(), draft()); }, Store::kFrameExpected);
  // The resolution is about another account or frame, or has not expired.
  NativeCreationResolution other = expired();
  other.account = crypto::random_bytes(32);
  expectRefused([&] { store().recordCreationFrame(newFrame(), other, readyDraft()); }, Store::kFrameExpected);
  other = expired();
  other.creation = crypto::random_bytes(32);
  expectRefused([&] { store().recordCreationFrame(newFrame(), other, readyDraft()); }, Store::kFrameExpected);
  // One second before the expiry, at kIssuedAt + 299, the same resolution that is accepted at
  // kIssuedAt + 3600 is refused: the store checks the expiry against its own clock.
  clock_.setWall(WallTime(std::chrono::seconds(expiry_ - 1)));
  expectRefused([&] { store().recordCreationFrame(newFrame(), expired(), readyDraft()); }, Store::kFrameExpected);
}

TEST_F(CreationFrameRecordTest, TheNewFrameMustVerifyBeNewAndExpireLater) {
  store().saveDraft(readyDraft());
  // The stored frame again: the same operation.
  expectRefused([&] { store().recordCreationFrame(boot_.publicFrame, expired(), readyDraft()); }, Store::kFrameNew);
  // A new operation with the same expiry.
  expectRefused([&] { store().recordCreationFrame(newFrame(kIssuedAt), expired(), readyDraft()); }, Store::kFrameNew);
  // Another account's frame does not verify against the draft's keys.
  NativeKeys::Material stranger(kOtherEntropy);
  // The frame is new and issued late enough to pass the other rules, so its keys are the only
  // thing left to refuse.
  const crypto::Bytes foreign = NativeCrypto::bootstrap(stranger, kIssuedAt + 3000).publicFrame;
  // Only the kind of this failure is checked, not its unit and line, so expectRefused does not fit
  // and the items are compared by hand.
  const Snapshot before = snapshot();
  expectFailure([&] { store().recordCreationFrame(foreign, expired(), readyDraft()); }, Kind::validation);
  EXPECT_EQ(snapshot(), before);
}

// --- Installing, updating and removing the device --------------------------------

TEST_F(CredentialStoreTest, ADraftThatIsNotReadyBlocksTheInstallation) {
  const NativeDeviceAccess access = firstDeviceAccess(material_);
  struct Case {
    const char* name;
    std::function<void(NativeSetupDraft&)> change;
  };
  const Case cases[] = {
      {"gate set", [](NativeSetupDraft& d) { d.gate = NativeSetupGate::phrase; }},
      {"backup not confirmed", [](NativeSetupDraft& d) { d.backupConfirmed = false; }},
      {"no creation frame", [](NativeSetupDraft& d) { d.creationFrame.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed between the cases: saving an unconfirmed draft over the confirmed one of the case
    // before would itself be refused as a lost binding.
    store().removeAllCredentials();
    NativeSetupDraft d = readyDraft();
    c.change(d);
    // Saving accepts a draft that is not ready. Readiness is demanded only by the installation.
    store().saveDraft(d);
    expectRefused([&] { store().installDevice(access); }, Store::kInstallDraft);
  }
  store().removeAllCredentials();
  store().saveDraft(readyDraft());
  // The same entropy is not enough: a second Material made from it has other device access than
  // the draft records, so it may not be installed for that draft.
  NativeKeys::Material otherKeys(kStoreEntropy);
  expectRefused([&] { store().installDevice(firstDeviceAccess(otherKeys)); }, Store::kInstallDraft);
}

TEST_F(CredentialStoreTest, ARecoveryInstallsItsKeysAtItsEpochOrLater) {
  // The attempt stands at epoch 1, so 0 is refused, while 1 and 2 are installed with the epoch
  // they bring.
  for (std::uint64_t epoch : {0u, 1u, 2u}) {
    SCOPED_TRACE(epoch);
    store().removeAllCredentials();
    store().saveRecoveryAttempt(attempt(recoveredAccess(1)), nullptr);
    if (epoch < 1) {
      expectRefused([&] { store().installDevice(recoveredAccess(epoch)); }, Store::kInstallAttempt);
    } else {
      store().installDevice(recoveredAccess(epoch));
      EXPECT_EQ(store().loadDevice()->epoch, epoch);
    }
  }
  store().removeAllCredentials();
  store().saveRecoveryAttempt(attempt(recoveredAccess(1)), nullptr);
  expectRefused([&] { store().installDevice(recoveredAccess(1, RecoveryScene::kNewDevice + 1)); },
                Store::kInstallAttempt);
}

TEST_F(CredentialStoreTest, AnotherDeviceIsNeverReplaced) {
  // With neither draft nor attempt stored, an installation is accepted directly.
  store().installDevice(firstDeviceAccess(material_));
  NativeKeys::Material otherKeys(kStoreEntropy);
  expectRefused([&] { store().installDevice(firstDeviceAccess(otherKeys)); }, Store::kInstallDevice);
  NativeDeviceAccess later = firstDeviceAccess(material_);
  later.epoch = 1;
  // The same keys at a later epoch are refused as well: moving an installed device forward is left
  // to updateDevice. Only an exact repeat, as below, is accepted.
  expectRefused([&] { store().installDevice(later); }, Store::kInstallDevice);
  EXPECT_NO_THROW(store().installDevice(firstDeviceAccess(material_)));

  // A device item of another account fails every read of it.
  NativeKeys::Material stranger(kOtherEntropy);
  NativeDeviceAccess foreign = firstDeviceAccess(stranger);
  // The account no longer fits the rest of the record, so reading it fails. Installing and
  // updating read the stored device first and therefore fail too, without overwriting it.
  foreign.identity.account = crypto::random_bytes(32);
  putRaw("device", platformJson(foreign.toJson(), JsonKeyOrder::asGiven));
  expectValidation([&] { store().loadDevice(); }, kStoreUnit, 55);
  expectRefused([&] { store().installDevice(firstDeviceAccess(material_)); }, 55);
  expectRefused([&] { store().updateDevice(firstDeviceAccess(material_)); }, 55);
}

TEST_F(CredentialStoreTest, UpdatesOnlyMoveTheSameDeviceForward) {
  const NativeDeviceAccess access = firstDeviceAccess(material_);
  expectFailure([&] { store().updateDevice(access); }, Kind::unavailable);
  NativeDeviceAccess second = access.copy();
  second.epoch = 2;
  store().installDevice(second);
  // The stored access itself counts as a valid update, so a repeated update does no harm. An older
  // epoch is refused, and so is the same epoch 2 with another epoch key.
  EXPECT_NO_THROW(store().updateDevice(second));
  expectRefused([&] { store().updateDevice(access); }, Store::kUpdateSupersedes);
  NativeDeviceAccess otherKey = second.copy();
  otherKey.epochKey = crypto::random_secret(32);
  expectRefused([&] { store().updateDevice(otherKey); }, Store::kUpdateSupersedes);
}

TEST_F(CredentialStoreTest, TheDeviceIsRemovedOnlyWithoutSetupItems) {
  store().installDevice(firstDeviceAccess(material_));
  store().saveDraft(draft());  // cleanup pending, as a stopped installation leaves it
  expectRefused([&] { store().removeDevice(); }, Store::kRemovePhase);
  keychain_->deleteItem("setup-draft");
  // The attempt blocks the removal by being present. Its content does not have to decode for that.
  putRaw("recovery-attempt", "not even JSON");
  expectRefused([&] { store().removeDevice(); }, Store::kRemovePhase);
  keychain_->deleteItem("recovery-attempt");
  store().removeDevice();
  // Removing a device that is already gone succeeds, so a caller can repeat the removal.
  store().removeDevice();
  EXPECT_FALSE(has("device"));
}

// --- Recovery attempts -----------------------------------------------------------

TEST_F(CredentialStoreTest, AttemptsAreReplacedOnlyByTheCallerWhoSawTheStoredOne) {
  const NativeStoredRecoveryAttempt first = attempt(recoveredAccess(1), 1);
  const NativeStoredRecoveryAttempt second = attempt(recoveredAccess(1), 2);
  // Naming an expected attempt while none is stored is refused, so a replacement cannot turn into
  // a first save. The next two cases are the reverse: an attempt is stored, but the caller names
  // none or the wrong one.
  expectRefused([&] { store().saveRecoveryAttempt(second, &first); }, Store::kAttemptUnexpected);
  store().saveRecoveryAttempt(first, nullptr);
  expectRefused([&] { store().saveRecoveryAttempt(second, nullptr); }, Store::kAttemptExpected);
  expectRefused([&] { store().saveRecoveryAttempt(second, &second); }, Store::kAttemptExpected);

  NativeStoredRecoveryAttempt foreign = attempt(recoveredAccess(1), 3, kOther);
  expectRefused([&] { store().saveRecoveryAttempt(foreign, &first); }, Store::kSaveInstallation);

  // The caller names the stored attempt correctly here, but a replacement must also stay with the
  // same account.
  const NativeStoredRecoveryAttempt otherAccount = attempt(recoveredAccess(1, RecoveryScene::kNewDevice, true), 4);
  expectRefused([&] { store().saveRecoveryAttempt(otherAccount, &first); }, Store::kAttemptContinues);

  // The installation consumes the stored attempt, so the save below is a first save again. With a
  // device installed, replacing that attempt is then refused.
  store().installDevice(recoveredAccess(1));
  store().saveRecoveryAttempt(first, nullptr);  // a first save checks no phase
  expectRefused([&] { store().saveRecoveryAttempt(second, &first); }, Store::kAttemptContinues);
}

TEST_F(CredentialStoreTest, ATamperedAttemptIsRefusedAndNothingOverwritten) {
  const NativeStoredRecoveryAttempt first = attempt(recoveredAccess(1), 1);
  const NativeStoredRecoveryAttempt second = attempt(recoveredAccess(1), 2);

  nlohmann::json moved = storedRecord(first);
  // Only the installation is changed, so the record still decodes and is refused for where it
  // belongs. The save is refused as well, because it reads the stored attempt before writing.
  moved["installationID"] = kOther.text();
  putRaw("recovery-attempt", platformJson(moved, JsonKeyOrder::sorted));
  expectValidation([&] { store().loadRecoveryAttempt(); }, kStoreUnit, Store::kAttemptInstallation);
  expectRefused([&] { store().saveRecoveryAttempt(second, &first); }, Store::kAttemptInstallation);

  nlohmann::json broken = storedRecord(first);
  // Valid Base64, but of 31 bytes where an epoch key has 32, so it is the length that gets
  // refused.
  broken["access"]["epochKey"] = base64Encode(crypto::random_bytes(31));
  putRaw("recovery-attempt", platformJson(broken, JsonKeyOrder::sorted));
  expectRefused([&] { store().loadRecoveryAttempt(); }, 69);
  nlohmann::json missing = storedRecord(first);
  missing.erase("candidate");
  putRaw("recovery-attempt", platformJson(missing, JsonKeyOrder::sorted));
  const Snapshot before = snapshot();
  expectFailure([&] { store().saveRecoveryAttempt(second, &first); }, Kind::invalidInput);
  EXPECT_EQ(snapshot(), before);
  expectFailure(
      [&] {
        crypto::SecretText text(platformJson(missing, JsonKeyOrder::sorted));
        NativeStoredRecoveryAttempt::decode(text);
      },
      Kind::invalidInput);
}

TEST_F(CredentialStoreTest, OnlyAnAttemptLeftAloneIsAbandonedAndDiscarded) {
  expectRefused([&] { store().discardAbandonedRecoveryAttempt(); }, Store::kNotAbandoned);
  // Whether an attempt is abandoned does not depend on reading it, so a record that no longer
  // decodes can still be discarded.
  putRaw("recovery-attempt", "no longer decodes");
  EXPECT_TRUE(store().hasAbandonedRecoveryAttempt());
  store().saveDraft(draft());
  // The draft shows that a setup is under way, so the attempt no longer stands alone and is
  // protected from being discarded until the draft is gone.
  EXPECT_FALSE(store().hasAbandonedRecoveryAttempt());
  expectRefused([&] { store().discardAbandonedRecoveryAttempt(); }, Store::kNotAbandoned);
  keychain_->deleteItem("setup-draft");
  store().discardAbandonedRecoveryAttempt();
  EXPECT_FALSE(has("recovery-attempt"));
}

// Keychain items are read as untrusted bytes: a number too large to hold is
// the JSON reader's error, naming the item, a value of the wrong type the
// record's own.
TEST_F(CredentialStoreTest, ItemsWithAHugeNumberOrAWrongTypeFailAsDeclared) {
  const std::vector<std::pair<std::string_view, std::function<void()>>> loads = {
      {"setup-draft", [&] { (void)store().loadDraft(); }},
      {"device", [&] { (void)store().loadDevice(); }},
      {"recovery-attempt", [&] { (void)store().loadRecoveryAttempt(); }},
  };
  for (const auto& [item, load] : loads) {
    SCOPED_TRACE(item);
    // The number is well-formed JSON, but its exponent is far beyond the range of a double, which
    // ends near 1.8e308. The failure therefore comes from the reader, before any field is looked
    // at.
    putRaw(item, R"({"epoch":170e2771586})");
    try {
      load();
      ADD_FAILURE() << "a number too large to hold was read";
    } catch (const JsonReadError& error) {
      EXPECT_EQ(error.record(), "keychain item \"" + std::string(item) + "\"");
    }
    // The first text is an array where an object is needed, and the second has numbers in place of
    // the installation and the identity. Both are readable JSON, so the record's own decoding has
    // to refuse them.
    for (std::string_view wrong : {"[1]", R"({"installationID":1,"identity":1})"}) {
      putRaw(item, wrong);
      expectFailure(load, Kind::invalidInput);
    }
    keychain_->deleteItem(item);
  }
}

TEST_F(CredentialStoreTest, RemovingEverythingTakesUnreadableItemsToo) {
  EXPECT_NO_THROW(store().removeAllCredentials());
  // None of these texts is valid JSON, so the removal can succeed only if it deletes items without
  // decoding them.
  for (std::string_view item : {"device", "setup-draft", "recovery-attempt"}) putRaw(item, "{broken");
  store().removeAllCredentials();
  EXPECT_EQ(snapshot(), (Snapshot{std::nullopt, std::nullopt, std::nullopt}));
}

// --- Locked forms -------------------------------------------------------------------

TEST_F(CredentialStoreTest, LockedFormsRunUnderTheCredentialsLockAndNeverWait) {
  const NativeDeviceAccess access = firstDeviceAccess(material_);
  // A second credentials object over the same keychain and installation holds the lock, standing
  // in for another user of these items.
  NativeKeychainCredentials other(kInstallation, scratch_.bundle(), scratch_.keychain());
  other.withCredentialsLock([&] {
    // With the lock held elsewhere, the locked forms fail at once as unavailable. If they waited,
    // this test would never finish, since the lock is released only after this block.
    expectFailure([&] { store().lockedInstallDevice(access); }, Kind::unavailable);
    expectFailure([&] { store().lockedRemoveAllCredentials(); }, Kind::unavailable);
  });
  EXPECT_FALSE(has("device"));
  store().lockedInstallDevice(access);
  NativeDeviceAccess newer = access.copy();
  newer.epoch = 1;
  store().lockedUpdateDevice(newer);
  store().lockedRemoveDevice();
  // The device was removed just before, so this attempt stands alone and may be discarded,
  // although an empty object is no valid attempt.
  putRaw("recovery-attempt", "{}");
  store().lockedDiscardAbandonedRecoveryAttempt();
  store().lockedRemoveAllCredentials();
  EXPECT_EQ(snapshot(), (Snapshot{std::nullopt, std::nullopt, std::nullopt}));

  // Another backend has no lock file: the locked forms run directly.
  Store plain(kInstallation, std::make_shared<FailingBackend>(keychain_));
  // The wrapper keeps its default failAt of -1, so the installation goes through to the same
  // keychain, which was emptied above.
  EXPECT_NO_THROW(plain.lockedInstallDevice(access));
}

}  // namespace
}  // namespace riduve
