// The security-key provider around the device calls; the calls themselves
// need a key and are tried by hand.
#include "app/passkeys/security_key_provider.h"

#include <fido/err.h>
#include <fido/param.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "app/passkeys/cbor_writer.h"
#include "app/passkeys/passkey_credential.h"
#include "app/passkeys/relying_party.h"
#include "platform/crypto/ed25519.h"
#include "shared/foundation/byte_coding.h"

namespace riduve {
namespace {

// A key that answers from a script: each call takes the next result (OK
// when the script is empty); kBlock waits until the key is cancelled.
constexpr int kBlock = 1000;

// State shared between the test and each FakeDevice: the provider opens devices for itself, so the
// script and the records live here where the test can reach them. The mutex and `changed` serve
// the blocking case, in which the ceremony runs on a thread of its own.
struct FakeKey {
  std::mutex mutex;
  std::condition_variable changed;
  bool needsPin = false;
  bool cancelled = false;
  bool calling = false;
  std::deque<int> script;
  // A request holds its PIN as a plain pointer, so the stored copy has it set to null and the text
  // goes into `pins` as a string that outlives the call.
  std::vector<SecurityKeyMakeRequest> made;  // their pins cleared: see pins
  std::vector<SecurityKeyGetRequest> asked;
  std::vector<std::optional<std::string>> pins;  // of each call
  std::optional<crypto::Bytes> hmacSecret = crypto::Bytes(32, 7);

  // Takes one result off the front of the script. With the script {FIDO_ERR_PIN_INVALID}, the
  // first call returns that and the second finds it empty and returns FIDO_OK. kBlock itself is
  // not returned: the call announces itself through `calling`, sleeps until cancel(), and then
  // answers as a cancelled key does.
  int next() {
    std::unique_lock lock(mutex);
    const int result = script.empty() ? FIDO_OK : script.front();
    if (!script.empty()) script.pop_front();
    if (result != kBlock) return result;
    calling = true;
    changed.notify_all();
    // The predicate is tested before sleeping, so a cancel that came first is not missed, and a
    // spurious wake-up goes back to waiting.
    changed.wait(lock, [&] { return cancelled; });
    return FIDO_ERR_KEEPALIVE_CANCEL;
  }
  // Returns once a call is blocked inside next(). A test that cancels must wait here first, or its
  // stop could arrive before the key has been asked anything.
  void waitUntilCalling() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return calling; });
  }
};

std::optional<std::string> pinOf(const char* pin) {
  return pin ? std::optional<std::string>(pin) : std::nullopt;
}

class FakeDevice final : public SecurityKeyDevice {
 public:
  explicit FakeDevice(FakeKey& key) : key_(key) {}
  bool needsPin() override { return key_.needsPin; }
  int makeCredential(const SecurityKeyMakeRequest& request, SecurityKeyMade& made) override {
    // Recorded before the scripted result is taken, so attempts that fail are counted as well.
    key_.made.push_back(request);
    key_.made.back().pin = nullptr;
    key_.pins.push_back(pinOf(request.pin));
    const int result = key_.next();
    if (result != FIDO_OK) return result;
    const auto pair = crypto::ed25519_generate();
    // The authenticator data begins with the hash of the relying party, goes on with a fixed
    // middle part, and ends with the public key. The last four bytes of the middle part are the id
    // returned below, so the data and the id agree.
    const auto rpHash = crypto::sha256(crypto::bytes_of(request.relyingParty));
    crypto::Bytes data(rpHash.begin(), rpHash.end());
    const auto tail = NativeProfile::data("4500000000cb69481e8ff7403993ec0a2729a154a80004a1b2c3d4");
    data.insert(data.end(), tail.begin(), tail.end());
    // The key written is Ed25519 whichever algorithm was requested.
    const auto key = NativePasskey::coseKey("ed25519", pair.public_key);
    data.insert(data.end(), key.begin(), key.end());
    made = {data, {0xa1, 0xb2, 0xc3, 0xd4}};
    return FIDO_OK;
  }
  int getAssertion(const SecurityKeyGetRequest& request, SecurityKeyGot& got) override {
    key_.asked.push_back(request);
    key_.asked.back().pin = nullptr;
    key_.pins.push_back(pinOf(request.pin));
    const int result = key_.next();
    if (result != FIDO_OK) return result;
    // Each field has a different one-byte value, so a test can tell if the provider mixes two of
    // them up.
    got = {{1}, {2}, {3}, {4}, std::nullopt};
    // Left empty when the test has reset `hmacSecret`, which plays a key that gives no output for
    // the salt.
    if (key_.hmacSecret) got.hmacSecret = crypto::SecretBytes(*key_.hmacSecret);
    return FIDO_OK;
  }
  // Arrives on another thread while next() sleeps in the ceremony's thread. The flag is set under
  // the same mutex that the wait uses.
  void cancel() override {
    const std::lock_guard lock(key_.mutex);
    key_.cancelled = true;
    key_.changed.notify_all();
  }

 private:
  FakeKey& key_;
};

class FakeDevices final : public SecurityKeyDevices {
 public:
  FakeDevices(FakeKey& key, std::atomic<bool>& present) : key_(key), present_(present) {}
  // The path that can't be opened is listed first, so a ceremony succeeds only if the provider
  // goes on to the next path after a null device.
  std::vector<std::string> present() override {
    if (!present_) return {};
    return {"/dev/hidraw-gone", "/dev/hidraw-key"};
  }
  std::unique_ptr<SecurityKeyDevice> open(const std::string& path) override {
    if (path == "/dev/hidraw-gone") return nullptr;  // pulled out since it was listed
    return std::make_unique<FakeDevice>(key_);
  }

 private:
  FakeKey& key_;
  std::atomic<bool>& present_;
};

// Answers PIN prompts from a script; nothing = the user cancels.
struct ScriptedPins final : SecurityKeyPinPrompt {
  std::deque<std::optional<std::string>> answers;
  std::vector<bool> asked;  // `again` of each prompt
  // An empty script reads as a cancelled prompt, so a prompt the test did not expect ends the
  // ceremony instead of hanging it.
  std::optional<std::string> askPin(bool again, std::stop_token) override {
    asked.push_back(again);
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// The provider is declared last because it is built on the members above and must be destroyed
// before them. `present` is atomic since a test changes it while a ceremony polls on another
// thread, and the blocking clock holds that polling until the test advances it.
class SecurityKeyProviderTest : public ::testing::Test {
 protected:
  FakeKey key;
  std::atomic<bool> present{true};
  ScriptedPins pins;
  ManualClock clock{ManualClock::Mode::block};
  SecurityKeyProvider provider{std::make_unique<FakeDevices>(key, present), pins, clock};

  PasskeyProviderRegistration registration() { return {crypto::Digest{}, crypto::Bytes(48, 5), "Riduve account 0a1b2c3d"}; }
  // Builds equal values on each call, so a test can compare what the key received with a fresh
  // one. The salt is filled with 9 while the other digest is zero, so sending the wrong one would
  // show.
  PasskeyProviderAssertion assertion() {
    crypto::Digest salt;
    salt.fill(9);
    return {crypto::Digest{}, salt, {{1, 2}, {3, 4}}};
  }
};

TEST_F(SecurityKeyProviderTest, RegistrationAsksES256ThenEdDSAAndWrapsTheAuthenticatorData) {
  // One failure only: the first request gets it, and the second finds the script empty and
  // succeeds. That gives the two recorded requests.
  key.script = {FIDO_ERR_UNSUPPORTED_ALGORITHM};
  const auto made = provider.makeCredential(registration(), {});
  ASSERT_EQ(key.made.size(), 2u);
  EXPECT_EQ(key.made[0].coseAlgorithm, COSE_ES256);
  EXPECT_EQ(key.made[1].coseAlgorithm, COSE_EDDSA);
  EXPECT_EQ(key.made[1].relyingParty, NativePasskey::kRelyingParty);
  EXPECT_EQ(key.made[1].userName, "Riduve account 0a1b2c3d");
  EXPECT_EQ(key.pins, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));

  // Reading the attestation object back proves that the provider's wrapping can be parsed and
  // still holds the key's data.
  const auto credential = NativePasskeyCredential::fromAttestation(made.attestationObject, made.id, true);
  EXPECT_EQ(credential.algorithm, "ed25519");
  EXPECT_EQ(credential.providerName(), "YubiKey");
}

TEST_F(SecurityKeyProviderTest, AssertionSendsTheSaltAndAllowedIdsAndTakesTheFirstOutput) {
  const auto signature = provider.getAssertion(assertion(), {});
  ASSERT_EQ(key.asked.size(), 1u);
  EXPECT_EQ(key.asked[0].hmacSalt, assertion().prfSalt);
  EXPECT_EQ(key.asked[0].allowedCredentials, assertion().allowedCredentials);
  ASSERT_TRUE(signature.prf);
  EXPECT_TRUE(crypto::constant_time_equal(*signature.prf, crypto::Bytes(32, 7)));
  EXPECT_EQ(signature.userHandle, crypto::Bytes{2});

  // Without an output from the key the assertion still succeeds, only with no PRF.
  key.hmacSecret.reset();
  EXPECT_FALSE(provider.getAssertion(assertion(), {}).prf);
}

TEST_F(SecurityKeyProviderTest, APinIsAskedWhenNeededAndAgainWhenWrong) {
  key.needsPin = true;
  key.script = {FIDO_ERR_PIN_INVALID};
  // The key needs a PIN, so the first prompt comes before any call, with `again` false. "1234" is
  // then refused by the scripted result, the second prompt has `again` true, and "4321" meets the
  // empty script and passes.
  pins.answers = {"1234", "4321"};
  provider.getAssertion(assertion(), {});
  EXPECT_EQ(pins.asked, (std::vector<bool>{false, true}));
  EXPECT_EQ(key.pins, (std::vector<std::optional<std::string>>{"1234", "4321"}));

  // A key that says so only when asked.
  key.needsPin = false;
  // The first call goes out without a PIN and is told that one is required. Neither prompt after
  // it counts as "again", because no PIN has been refused by the key: the empty answer was not
  // sent.
  key.script = {FIDO_ERR_PIN_REQUIRED};
  pins.asked.clear();
  pins.answers = {"", "1234"};  // an empty PIN is asked again
  provider.makeCredential(registration(), {});
  EXPECT_EQ(pins.asked, (std::vector<bool>{false, false}));
  // Only the last entry is compared, as `pins` still holds those of the calls above.
  EXPECT_EQ(key.pins.back(), "1234");
}

TEST_F(SecurityKeyProviderTest, ACancelledPinPromptClosesTheCeremonyWithoutAskingTheKey) {
  // No answers are scripted, so the first prompt counts as cancelled.
  key.needsPin = true;
  EXPECT_THROW(provider.makeCredential(registration(), {}), PasskeyProviderClosed);
  EXPECT_TRUE(key.made.empty());
}

TEST_F(SecurityKeyProviderTest, LibfidoResultsMapToClosedOrSheetCodes) {
  struct Row {
    int fido;
    std::int64_t code;  // 0: closed
  };
  const std::vector<Row> rows{
      {FIDO_ERR_KEEPALIVE_CANCEL, 0},
      {FIDO_ERR_ACTION_TIMEOUT, 0},
      {FIDO_ERR_OPERATION_DENIED, 0},
      {FIDO_ERR_NO_CREDENTIALS, 1003},
      {FIDO_ERR_UNSUPPORTED_OPTION, 1003},
      {FIDO_ERR_RX_INVALID_CBOR, 1002},
      {FIDO_ERR_INVALID_SIG, 1002},
      {FIDO_ERR_RX, 1004},  // the key was pulled out
      {FIDO_ERR_PIN_BLOCKED, 1004},
      {0x7f, 1004},  // unknown
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fido);
    // A single result is scripted, so a provider that repeated the call would get FIDO_OK and run
    // into ADD_FAILURE.
    key.script = {row.fido};
    try {
      provider.getAssertion(assertion(), {});
      ADD_FAILURE() << "no failure";
    } catch (const PasskeyProviderClosed&) {
      EXPECT_EQ(row.code, 0);
    } catch (const NativePasskeySheetFailed& failure) {
      EXPECT_EQ(failure.code, row.code);
    }
  }
  // Neither algorithm: not handled.
  key.script = {FIDO_ERR_UNSUPPORTED_ALGORITHM, FIDO_ERR_UNSUPPORTED_ALGORITHM};
  try {
    provider.makeCredential(registration(), {});
    ADD_FAILURE();
  } catch (const NativePasskeySheetFailed& failure) {
    EXPECT_EQ(failure.code, 1003);
  }
}

TEST_F(SecurityKeyProviderTest, WithoutAKeyItWaitsUntilCancelled) {
  present = false;
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] { return provider.getAssertion(assertion(), stop.get_token()); });
  // Returns when the provider is asleep between two polls, which shows that it has looked for a
  // key and found none.
  clock.waitForSleepers(1);
  clock.advance(SecurityKeyProvider::kPollInterval);  // still no key: it polls again
  clock.waitForSleepers(1);
  EXPECT_TRUE(key.asked.empty());
  stop.request_stop();
  // The clock is not advanced again, so this returns only if the stop itself wakes the sleeping
  // poll.
  EXPECT_THROW(running.get(), PasskeyProviderClosed);
}

TEST_F(SecurityKeyProviderTest, AKeyInsertedLaterIsUsed) {
  present = false;
  auto running = std::async(std::launch::async, [&] { return provider.getAssertion(assertion(), {}); });
  clock.waitForSleepers(1);
  // Set before the clock moves. The other way round, the poll could look too early and sleep again
  // with nothing left to wake it.
  present = true;
  clock.advance(SecurityKeyProvider::kPollInterval);
  const auto signature = running.get();
  ASSERT_TRUE(signature.prf);
  EXPECT_TRUE(crypto::constant_time_equal(*signature.prf, crypto::Bytes(32, 7)));
}

TEST_F(SecurityKeyProviderTest, CancellingWhileTheKeyWaitsForATouchCancelsTheKey) {
  key.script = {kBlock};
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] { return provider.makeCredential(registration(), stop.get_token()); });
  // Makes sure that the stop meets a running call. It then has to reach cancel(), which releases
  // next() with FIDO_ERR_KEEPALIVE_CANCEL, and the provider reports that as closed.
  key.waitUntilCalling();
  stop.request_stop();
  EXPECT_THROW(running.get(), PasskeyProviderClosed);
  EXPECT_TRUE(key.cancelled);
}

}  // namespace
}  // namespace riduve
