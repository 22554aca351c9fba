/*
 * Drives RiduvePasskeySheets against the software authenticator as the platform provider and a
 * scripted security key, all on a manual clock. Tests that need a ceremony in progress start it on
 * a second thread, wait until it sleeps on the clock, and then advance time or cancel. The others
 * call the sheets directly and look at the values, the failures and which provider was asked.
 */
#include "app/passkeys/passkey_sheets.h"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/passkeys/passkey_failures.h"
#include "app/passkeys/security_key_provider.h"
#include "app/passkeys/software_authenticator.h"
#include "app/passkeys/user_handle.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/random.h"
#include "shared/account/testing/local_installation.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using riduve::testing::ScratchDirectory;
using namespace std::chrono_literals;

// A provider that answers what the test gives it and records who asked.
struct ScriptedProvider final : PasskeyProvider {
  // Assertions return the scripted answer and registrations always fail with code 1004, so a test
  // can tell from either result that the security key side was asked.
  explicit ScriptedProvider(bool isSecurityKey) : isSecurityKey(isSecurityKey) {}
  bool isSecurityKey;
  int calls = 0;
  // Four different one-byte parts: the sheets check only that each is present, and a test empties
  // one to see the refusal.
  PasskeyProviderSignature answer{{1}, {2}, {3}, {4}, std::nullopt};
  bool securityKey() const override { return isSecurityKey; }
  PasskeyProviderCredential makeCredential(const PasskeyProviderRegistration&, std::stop_token) override {
    ++calls;
    throw NativePasskeySheetFailed(1004);
  }
  PasskeyProviderSignature getAssertion(const PasskeyProviderAssertion&, std::stop_token) override {
    ++calls;
    // Built anew from copies because PasskeyProviderSignature is move-only through its PRF; the
    // stored answer stays usable for the next call.
    return {answer.credential, answer.userHandle, answer.authenticatorData, answer.signature, std::nullopt};
  }
};

class PasskeySheetsTest : public ::testing::Test {
 protected:
  ScratchDirectory directory;
  ManualClock clock{ManualClock::Mode::block};
  // Both raw pointers look into providers owned by `sheets`; they are valid until make() runs
  // again, and `software` is null after make(false).
  SoftwareAuthenticator* software = nullptr;
  ScriptedProvider* keys = nullptr;
  std::unique_ptr<RiduvePasskeySheets> sheets;

  void SetUp() override { make(true); }

  // Rebuilds the sheets with or without a platform provider. The raw pointers are taken before the
  // owners are moved into the sheets, as the moved-from pointers would be null.
  void make(bool withPlatform) {
    auto platform = withPlatform ? std::make_unique<SoftwareAuthenticator>(directory.path() / "passkeys",
                                                                           SoftwareAuthenticator::Switches{}, clock)
                                 : nullptr;
    auto securityKeys = std::make_unique<ScriptedProvider>(true);
    software = platform.get();
    keys = securityKeys.get();
    sheets = std::make_unique<RiduvePasskeySheets>(std::move(platform), std::move(securityKeys), clock);
  }

  const crypto::Bytes account = crypto::random_bytes(32);
  NativePasskeyRegistration registration() {
    // The user handle is derived from `account`, so a sign-in can be traced back to it with
    // NativePasskey::accountID.
    return {crypto::random_bytes(32), NativePasskey::newUserHandle(account), "Riduve account 0a1b2c3d"};
  }
  // Asks for the platform provider unless told otherwise; the empty list allows any discoverable
  // credential.
  NativePasskeyAssertion assertion(std::optional<bool> securityKey = false) {
    return {crypto::random_bytes(32), crypto::random_bytes(32), {}, securityKey};
  }
};

TEST_F(PasskeySheetsTest, ARegisteredPasskeySignsTheClientDataAndEvaluatesThePRF) {
  const auto request = registration();
  const auto credential = sheets->registerPasskey(request);
  EXPECT_EQ(credential.algorithm, "ed25519");
  EXPECT_FALSE(credential.securityKey);
  EXPECT_EQ(credential.providerName(), "Passkey");

  const auto asked = assertion();
  const auto signIn = sheets->assertPasskey(asked);
  EXPECT_EQ(signIn.credential, credential.id);
  EXPECT_EQ(NativePasskey::accountID(signIn.userHandle), account);
  EXPECT_FALSE(signIn.securityKey);

  const auto client = nlohmann::json::parse(signIn.clientData);
  EXPECT_EQ(client.at("type"), "webauthn.get");
  EXPECT_EQ(client.at("origin"), "https://riduve.invalid");
  EXPECT_EQ(client.at("challenge").get<std::string>().size(), 43u);  // 32 bytes, base64url, no padding
  // An authenticator signs its data followed by the SHA-256 of the client data, so the message is
  // put together in that order before the signature is checked.
  crypto::Bytes signed_ = signIn.authenticatorData;
  const auto clientHash = crypto::sha256(signIn.clientData);
  signed_.insert(signed_.end(), clientHash.begin(), clientHash.end());
  EXPECT_TRUE(crypto::ed25519_verify(credential.publicKey, signed_, signIn.signature));

  // The PRF is the authenticator's HMAC secret of SHA-256("WebAuthn PRF",
  // 0x00, salt), as a browser would ask it.
  crypto::Bytes salt{'W', 'e', 'b', 'A', 'u', 't', 'h', 'n', ' ', 'P', 'R', 'F', 0};
  salt.insert(salt.end(), asked.prfSalt.begin(), asked.prfSalt.end());
  // Asks the authenticator directly with a salt computed here and not by hmacSecretSalt, so an
  // error in that function cannot cancel itself out. The blank client hash does no harm: only the
  // PRF of this answer is compared.
  PasskeyProviderAssertion direct{crypto::Digest{}, crypto::sha256(salt), {}};
  const auto expected = software->getAssertion(direct, {});
  ASSERT_TRUE(signIn.prf && expected.prf);
  EXPECT_EQ(signIn.prf->size(), 32u);
  EXPECT_TRUE(crypto::constant_time_equal(*signIn.prf, *expected.prf));
}

TEST_F(PasskeySheetsTest, ClientDataIsWebAuthnsBase64urlForm) {
  // The bytes fb ff 01 encode to "+/8B" in plain base64, so this one challenge exercises both
  // replaced characters.
  EXPECT_EQ(RiduvePasskeySheets::clientData("webauthn.create", crypto::Bytes{0xfb, 0xff, 0x01}),
            R"({"type":"webauthn.create","challenge":"-_8B","origin":"https://riduve.invalid","crossOrigin":false})");
}

TEST_F(PasskeySheetsTest, ASecondSheetFailsAtOnceWhileTheFirstCompletes) {
  software->setSwitches({.delay = 30s});
  auto first = std::async(std::launch::async, [&] { return sheets->registerPasskey(registration()); });
  // Waits until the first ceremony sleeps inside the authenticator. Without this the second call
  // could win the slot and the test would depend on thread timing.
  clock.waitForSleepers(1);
  EXPECT_TRUE(sheets->running());
  riduve::testing::expectValidation([&] { sheets->assertPasskey(assertion()); }, "RiduvePasskeySheets", 69);
  riduve::testing::expectValidation([&] { sheets->registerPasskey(registration()); }, "RiduvePasskeySheets", 69);
  // Ends the authenticator's 30 second delay, so the first ceremony completes in spite of the two
  // refused ones.
  clock.advance(30s);
  EXPECT_EQ(first.get().algorithm, "ed25519");
  EXPECT_FALSE(sheets->running());
}

TEST_F(PasskeySheetsTest, CancellingBefore115SecondsIsCancelledAndLaterIsTimedOut) {
  struct Row {
    Duration after;
    bool timedOut;
  };
  // Longer than every row, so the ceremony ends by the cancel and not by an answer.
  software->setSwitches({.delay = 1000s});
  // Each sheet restarts the clock: the rows run one after another.
  for (const Row row : {Row{10s, false}, Row{114s, false}, Row{115s, true}, Row{300s, true}, Row{0s, false}}) {
    SCOPED_TRACE(row.after.count());
    auto running = std::async(std::launch::async, [&] { return sheets->assertPasskey(assertion()); });
    clock.waitForSleepers(1);
    clock.advance(row.after);
    sheets->cancel();
    if (row.timedOut)
      EXPECT_THROW(running.get(), NativePasskeySheetTimedOut);
    else
      EXPECT_THROW(running.get(), NativePasskeyCancelled);
    EXPECT_FALSE(sheets->running());
  }
}

TEST_F(PasskeySheetsTest, ProviderFailuresPassThroughAndFreeTheSlot) {
  software->setSwitches({.failCode = 1004});
  try {
    sheets->assertPasskey(assertion());
    ADD_FAILURE();
  } catch (const NativePasskeySheetFailed& failure) {
    EXPECT_EQ(failure.code, 1004);
  }
  software->setSwitches({.cancel = true});
  // Here the authenticator itself reports the ceremony closed. No time has passed on the clock, so
  // that reads as a cancel.
  EXPECT_THROW(sheets->registerPasskey(registration()), NativePasskeyCancelled);
  software->setSwitches({});
  // Succeeds only if both failures before it gave the slot back; a slot still held would throw a
  // validation failure.
  EXPECT_NO_THROW(sheets->registerPasskey(registration()));
  sheets->cancel();  // nothing running: nothing happens
  EXPECT_NO_THROW(sheets->assertPasskey(assertion()));
}

TEST_F(PasskeySheetsTest, WithoutPRFTheAssertionSucceedsWithNone) {
  sheets->registerPasskey(registration());
  software->setSwitches({.noPRF = true});
  EXPECT_FALSE(sheets->assertPasskey(assertion()).prf);
}

TEST_F(PasskeySheetsTest, TheKindChoosesTheProvider) {
  sheets->registerPasskey(registration());
  EXPECT_FALSE(sheets->assertPasskey(assertion(false)).securityKey);
  EXPECT_FALSE(sheets->assertPasskey(assertion(std::nullopt)).securityKey);
  // With no preferred kind the platform provider comes first, so the security key has not been
  // asked yet.
  EXPECT_EQ(keys->calls, 0);
  EXPECT_TRUE(sheets->assertPasskey(assertion(true)).securityKey);
  EXPECT_EQ(keys->calls, 1);

  // Without the software authenticator (the production flavour).
  make(false);
  EXPECT_TRUE(sheets->assertPasskey(assertion(std::nullopt)).securityKey);
  try {
    sheets->assertPasskey(assertion(false));
    ADD_FAILURE();
  } catch (const NativePasskeySheetFailed& failure) {
    EXPECT_EQ(failure.code, NativePasskeySheetFailed::kNotHandled);
  }
  // A registration names no kind and so falls to the security key, whose scripted failure shows
  // that it was reached.
  EXPECT_THROW(sheets->registerPasskey(registration()), NativePasskeySheetFailed);  // the scripted key fails
}

// An answer without any one of its parts is refused before it could be
// sent.
TEST_F(PasskeySheetsTest, AnIncompleteAssertionIsInvalidInput) {
  // Pointers to the four required members let one loop empty each in turn.
  const std::vector<crypto::Bytes PasskeyProviderSignature::*> parts{
      &PasskeyProviderSignature::credential, &PasskeyProviderSignature::userHandle,
      &PasskeyProviderSignature::authenticatorData, &PasskeyProviderSignature::signature};
  for (const auto part : parts) {
    // Refilled on each pass, so exactly one part is missing at a time.
    keys->answer = {{1}, {2}, {3}, {4}, std::nullopt};
    (keys->answer.*part).clear();
    riduve::testing::expectFailure([&] { sheets->assertPasskey(assertion(true)); },
                                   NativeFailure::Kind::invalidInput);
  }
}

// Security keys wait for a key to appear; with none, until the user
// cancels.
TEST_F(PasskeySheetsTest, WithNoSecurityKeyTheSheetWaitsUntilCancelled) {
  // Lists no device, as on a machine with no key plugged in.
  struct NoDevices final : SecurityKeyDevices {
    std::vector<std::string> present() override { return {}; }
    std::unique_ptr<SecurityKeyDevice> open(const std::string&) override { return nullptr; }
  };
  struct NoPins final : SecurityKeyPinPrompt {
    // Declared ahead of the sheets because the provider is handed this object and must not outlive
    // it.
    std::optional<std::string> askPin(bool, std::stop_token) override { return std::nullopt; }
  } pins;
  RiduvePasskeySheets waiting(nullptr, std::make_unique<SecurityKeyProvider>(std::make_unique<NoDevices>(), pins, clock),
                              clock);
  auto running = std::async(std::launch::async, [&] { return waiting.registerPasskey(registration()); });
  clock.waitForSleepers(1);
  clock.advance(20s);
  // Sleeping again after 20 seconds shows that the provider keeps waiting for a key and has not
  // given up.
  clock.waitForSleepers(1);
  waiting.cancel();
  // 20 seconds are below kTimeOut, so this is a cancel and not a timeout.
  EXPECT_THROW(running.get(), NativePasskeyCancelled);
}

}  // namespace
}  // namespace riduve
