/*
 * Exercises the installation's local state as an account client holds it, over a scratch keychain
 * and a scratch state directory. The fixture writes credentials through a store of its own and
 * sign-out records straight into the directory, then reads both back through the client, so writer
 * and reader share nothing but the stored data. Clients are opened through the run hooks, by
 * default on an endpoint where no service is expected, which makes a refusal at the gate
 * distinguishable from a failed request. One test starts a local service to show that an open gate
 * lets requests through.
 */
#include "shared/account/installation_local_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "devservice/devservice_fixture.h"
#include "platform/runtime/clock.h"
#include "shared/account/account_client.h"
#include "shared/account/account_run_hooks.h"
#include "shared/account/creation_frame.h"
#include "shared/account/sign_out.h"
#include "shared/account/testing/credential_scratch.h"
#include "shared/account/testing/local_installation.h"
#include "shared/account/testing/local_run_hooks.h"
#include "shared/account/testing/recovery_scene.h"
#include "shared/foundation/account_bootstrap.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using namespace riduve::testing;
using Phase = NativeSignOutRecord::Phase;

// The writer, the drafts and the opened clients must all use this one identifier, or the clients
// would not be looking at the items the writer saved.
const Uuid kStateInstallation = CredentialScratch::installation();
// Fixed entropy makes the first device's access reproducible, so a loaded access can be compared
// with one derived again from the same material.
const crypto::Bytes kStateEntropy(16, 0x21);
constexpr std::uint64_t kStateIssuedAt = 1'760'000'000;
// No request may reach it: the sign-out gate stops them first.
constexpr const char* kUnreachable = "http://127.0.0.1:1";

using Hooks = LocalRunHooks;

// A keychain whose every operation fails as `code` says.
class FailingKeychain final : public Keychain {
 public:
  explicit FailingKeychain(KeychainError::Code code) : code_(code) {}
  std::optional<crypto::SecretBytes> read(const KeychainItem&) override { fail(); }
  void write(const KeychainItem&, crypto::ByteView, KeychainAccessibility) override { fail(); }
  void remove(const KeychainItem&) override { fail(); }
  std::string_view name() const override { return "failing"; }

 private:
  // Being noreturn lets read() call it without a return statement of its own.
  [[noreturn]] void fail() const { throw KeychainError(code_, "injected"); }
  KeychainError::Code code_;
};

class InstallationLocalStateTest : public ::testing::Test {
 protected:
  InstallationLocalStateTest()
      : bundle_(std::make_shared<const Bundle>(scratch_.bundle())),
        hooks_(bundle_, scratch_.keychain()),
        writer_(kStateInstallation,
                std::make_shared<NativeKeychainCredentials>(kStateInstallation, *bundle_, scratch_.keychain()), {}, clock_),
        material_(kStateEntropy),
        boot_(NativeCrypto::bootstrap(material_, kStateIssuedAt)) {
    // One hour after the bootstrap was issued, at 1,760,003,600, so the creation frame is not
    // dated in the future for the writer.
    clock_.setWall(WallTime(std::chrono::seconds(kStateIssuedAt + 3600)));
  }

  std::shared_ptr<NativeAccountClient> open(const std::string& endpoint = kUnreachable,
                                            NativeServiceEnvironment environment = NativeServiceEnvironment::localProof) {
    return hooks_.openAccountClient({*Url::parse(endpoint), kStateInstallation, directory_.path(), environment});
  }

  // With `ready` false the draft has neither a confirmed backup nor a creation frame; with true it
  // has both. The entropy, access and frame all come from the same material, so the draft is
  // consistent.
  NativeSetupDraft draft(bool ready) const {
    NativeSetupDraft d;
    d.installationID = kStateInstallation;
    d.entropy = crypto::SecretBytes(kStateEntropy);
    d.access = firstDeviceAccess(material_);
    if (ready) {
      d.backupConfirmed = true;
      d.creationFrame = boot_.publicFrame;
    }
    return d;
  }

  // A sign-out record of device 1 of the scene's account: another device
  // than any the store holds here.
  void writeSignOut(Phase phase) {
    NativeSignOutRecord record;
    record.identity = scene_.chain.identity();
    record.deviceID = scene_.access(1).deviceID();
    record.checkpoint = scene_.chain.checkpoint();
    record.archiveID = Uuid::random();
    record.phase = phase;
    NativeSignOut::writeRecord(record, directory_.path());
  }

  // Members are initialized in this order, and the order matters: bundle_ is built from scratch_,
  // hooks_ and writer_ use bundle_, writer_ also takes clock_, and boot_ is derived from
  // material_.
  CredentialScratch scratch_;
  ScratchDirectory directory_;
  ManualClock clock_;
  std::shared_ptr<const Bundle> bundle_;
  Hooks hooks_;
  NativeCredentialStore writer_;
  NativeKeys::Material material_;
  NativeBootstrap boot_;
  RecoveryScene scene_{1, 0, 7};
};

TEST_F(InstallationLocalStateTest, TheGateFollowsTheSignOutRecord) {
  auto client = open();
  NativeAccountLocalState& state = client->localState();
  ASSERT_NE(dynamic_cast<NativeInstallationLocalState*>(&state), nullptr);
  const auto& dir = directory_.path();

  EXPECT_FALSE(state.hasSignOutRecord(dir));
  // These two calls pass by returning: with no record, a throw here would fail the test.
  state.requireNoSignOutInProgress(dir);
  state.requireNotSignedOut(scene_.access(1), dir);

  for (Phase phase : {Phase::disconnecting, Phase::domainRemoved}) {
    SCOPED_TRACE(std::string(to_string(phase)));
    writeSignOut(phase);
    EXPECT_TRUE(state.hasSignOutRecord(dir));
    expectValidation([&] { state.requireNoSignOutInProgress(dir); }, NativeSignOut::kUnit,
                     NativeSignOut::kSignOutInProgress);
    // The record names device 1, yet device 2 is refused as well: while a sign-out is unfinished,
    // no device may act.
    expectValidation([&] { state.requireNotSignedOut(scene_.access(2), dir); }, NativeSignOut::kUnit,
                     NativeSignOut::kSignedOut);
    // The client's own requests stop at the gate before anything is sent.
    expectValidation([&] { client->discover(scene_.chain.identity()); }, NativeSignOut::kUnit,
                     NativeSignOut::kSignOutInProgress);
  }

  writeSignOut(Phase::complete);
  // Once the sign-out is complete the gate opens again and device 2 passes. Only device 1, which
  // the record names, stays signed out.
  state.requireNoSignOutInProgress(dir);
  state.requireNotSignedOut(scene_.access(2), dir);
  expectValidation([&] { state.requireNotSignedOut(scene_.access(1), dir); }, NativeSignOut::kUnit,
                   NativeSignOut::kSignedOut);

  // A record that cannot be read blocks as an unfinished one does.
  std::ofstream(dir / std::string(NativeSignOut::kRecordName), std::ios::trunc) << "{";
  EXPECT_ANY_THROW(state.requireNoSignOutInProgress(dir));
  // Even the plain question whether a record exists must throw here; answering false would let a
  // damaged record pass for none.
  EXPECT_ANY_THROW(state.hasSignOutRecord(dir));
}

TEST_F(InstallationLocalStateTest, LoadsReturnWhatTheStoreHolds) {
  auto client = open();
  NativeAccountLocalState& state = client->localState();
  EXPECT_EQ(state.loadDevice(), std::nullopt);
  EXPECT_EQ(state.loadRecoveryAttemptAccess(), std::nullopt);
  EXPECT_EQ(state.loadConfirmedDraftAccess(), std::nullopt);

  // A draft counts only with its backup confirmed and its frame recorded.
  writer_.saveDraft(draft(false));
  // The draft is in the store, but an unready one must look the same as no draft.
  EXPECT_EQ(state.loadConfirmedDraftAccess(), std::nullopt);
  writer_.saveDraft(draft(true));
  EXPECT_EQ(state.loadConfirmedDraftAccess(), firstDeviceAccess(material_));

  // After a finished sign-out of another device only the credentials set up
  // since then may act: here the confirmed draft's, then the device's.
  writeSignOut(Phase::complete);
  // No device is installed yet, so the confirmed draft is what vouches for this access.
  client->requireCurrentAccess(firstDeviceAccess(material_));
  expectValidation([&] { client->requireCurrentAccess(scene_.access(2)); }, "NativeAccountClient", 363);

  writer_.installDevice(firstDeviceAccess(material_));
  EXPECT_EQ(state.loadDevice(), firstDeviceAccess(material_));
  // Installing the device also ended the draft, so from here on the installed device alone vouches
  // for the access.
  EXPECT_EQ(state.loadConfirmedDraftAccess(), std::nullopt);
  client->requireCurrentAccess(firstDeviceAccess(material_));

  writer_.removeDevice();
  // With the device removed and the draft already gone, nothing is left to compare with. That is
  // reported as unavailable, unlike the validation failure above for an access that differs from
  // the stored one.
  expectFailure([&] { client->requireCurrentAccess(firstDeviceAccess(material_)); },
                NativeFailure::Kind::unavailable);
}

TEST_F(InstallationLocalStateTest, LoadsTheRecoveryAttemptsAccess) {
  NativeDeviceAccess access = scene_.access(RecoveryScene::kNewDevice);
  access.epoch = 1;
  writer_.saveRecoveryAttempt(NativeStoredRecoveryAttempt::of(scene_.attemptFor(access, 0, kStateInstallation)), nullptr);
  // The access is returned by value, so the comparison does not depend on the temporary client
  // that supplied it.
  EXPECT_EQ(open()->localState().loadRecoveryAttemptAccess(), access);
}

TEST_F(InstallationLocalStateTest, KeychainFailuresSurfaceAsTheStoreReportsThem) {
  struct Case {
    KeychainError::Code code;
    bool unavailable;  // a locked keychain is reported as unavailable
  };
  for (const Case& c : {Case{KeychainError::Code::locked, true}, Case{KeychainError::Code::io, false},
                        Case{KeychainError::Code::service, false}}) {
    SCOPED_TRACE(std::string(to_string(c.code)));
    // Separate hooks, because the fixture's own hold the working keychain. Opening the client must
    // still succeed; the failure is due only when something is loaded.
    Hooks hooks(bundle_, std::make_shared<FailingKeychain>(c.code));
    auto client = hooks.openAccountClient(
        {*Url::parse(kUnreachable), kStateInstallation, directory_.path(), NativeServiceEnvironment::localProof});
    NativeAccountLocalState& state = client->localState();
    // Three loads under three codes give nine combinations. The pointers name the interface's
    // methods, and the virtual call reaches the installation's implementation.
    for (auto load : {&NativeAccountLocalState::loadDevice, &NativeAccountLocalState::loadRecoveryAttemptAccess,
                      &NativeAccountLocalState::loadConfirmedDraftAccess}) {
      if (c.unavailable) {
        expectFailure([&] { (state.*load)(); }, NativeFailure::Kind::unavailable);
      } else {
        try {
          (state.*load)();
          // Without this, a load that returned normally would pass unnoticed, since the checks sit
          // in the catch block.
          ADD_FAILURE() << "no failure";
        } catch (const KeychainError& error) {
          // Other keychain errors arrive unconverted, with the code they were thrown with.
          EXPECT_EQ(error.code(), c.code);
        }
      }
    }
  }
}

TEST_F(InstallationLocalStateTest, OpeningFailsWithoutTheKeychainSettings) {
  // The bundle has the group setting and nothing else, so opening itself must fail, before any
  // load is tried.
  Hooks hooks(std::make_shared<const Bundle>(scratch_.bundle({{"RiduveGroup", CredentialScratch::kAppGroup}})),
              scratch_.keychain());
  expectFailure([&] { hooks.openAccountClient({*Url::parse(kUnreachable), kStateInstallation, directory_.path(),
                                               NativeServiceEnvironment::localProof}); },
                NativeFailure::Kind::unavailable);
}

TEST_F(InstallationLocalStateTest, AnOpenedClientTalksToTheService) {
  // Port 0 lets the system pick a free port, which base_url() then reports. The service is
  // declared before the client, so it is destroyed after it.
  DevServiceFixture service(DevServiceFixture::Options{.port = 0, .test_controls = true, .local_proof = true});
  auto client = open(service.base_url());
  const CreatedAccount account = createAccount(*client);
  const auto history = client->discover(account.identity);
  // A new account's history is a single frame, the one that created it.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], account.bootstrap.checkpoint.authorityFrame);
}

// The run's account-client entry point opens a client over the marked
// installation's configuration and its real local state. The `local`
// environment's endpoint is fixed, so nothing is sent here.
TEST_F(InstallationLocalStateTest, TheRunOpensTheInstallationsClient) {
  // Starts from a complete set of values and replaces two, so the settings that opening requires
  // are all present.
  nlohmann::json values = CredentialScratch::bundleValues();
  values["CFBundleIdentifier"] = std::string(developmentBundleIdentifier);
  values["RiduveServiceEnvironment"] = "local";
  auto bundle = std::make_shared<const Bundle>(scratch_.bundle(values));
  Hooks hooks(bundle, scratch_.keychain());
  // The run keeps a plain pointer to the hooks, so they are declared first and outlive it.
  NativeRun run(&hooks, nullptr, bundle);

  const Uuid id = run.currentInstallation();
  EXPECT_EQ(run.currentInstallation(), id);  // opens the client as its check
  std::shared_ptr<NativeAccountClient> client = run.openAccountClient(id);
  EXPECT_EQ(client->endpoint().absolute(), localEndpoint().absolute());
  EXPECT_EQ(client->installationID(), id);
  EXPECT_EQ(client->directory(), run.stateDirectory(id, false));
  EXPECT_TRUE(client->environment() == NativeServiceEnvironment::local);
  ASSERT_NE(dynamic_cast<NativeInstallationLocalState*>(&client->localState()), nullptr);

  // Its gate reads the installation's own sign-out record.
  std::ofstream(client->directory() / std::string(NativeSignOut::kRecordName)) << R"({"phase":"disconnecting"})";
  // The client was opened before the record was written, so this refusal shows that the directory
  // is read at the time of the check. A record with nothing but an unfinished phase is enough to
  // block.
  expectValidation([&] { client->localState().requireNoSignOutInProgress(client->directory()); },
                   NativeSignOut::kUnit, NativeSignOut::kSignOutInProgress);
}

}  // namespace
}  // namespace riduve
