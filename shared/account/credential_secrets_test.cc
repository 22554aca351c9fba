// The device record and the setup draft leave none of their secrets (the
// device's keys, the account entropy) in the memory the store releases
// while it writes and reads them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "shared/account/credential_store.h"
#include "shared/account/creation_frame.h"
#include "shared/account/testing/credential_scratch.h"
#include "shared/account/testing/recovery_scene.h"
#include "shared/foundation/testing/freed_memory_watch.h"

namespace riduve {
namespace {

using riduve::testing::FreedMemoryWatch;
using Needles = std::vector<std::pair<std::string, std::string>>;

const crypto::Bytes kSecretsEntropy{0x5A, 0x17, 0xC3, 0x88, 0x01, 0xFE, 0x42, 0x9D, 0x6B, 0x30, 0xE7, 0x24, 0xB9, 0x0C, 0x73, 0xD5};

// Keeps items in wiping buffers, so that only the store's own handling
// shows.
class MemoryBackend final : public NativeCredentialBackend {
 public:
  std::optional<crypto::SecretBytes> read(std::string_view item) override {
    auto it = items_.find(std::string(item));
    if (it == items_.end()) return std::nullopt;
    return it->second.copy();
  }
  void write(std::string_view item, crypto::ByteView data) override {
    items_.insert_or_assign(std::string(item), crypto::SecretBytes(data));
  }
  void deleteItem(std::string_view item) override { items_.erase(std::string(item)); }

 private:
  std::map<std::string, crypto::SecretBytes> items_;
};

struct Step {
  const char* name;
  std::function<void()> run;
};

// Runs each step under a watch for `needles` and expects none of them in
// the memory it released.
void expectNoSecretReleased(const std::function<Needles()>& needles, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    FreedMemoryWatch watch(needles());
    s.run();
    watch.stop();
    EXPECT_EQ(watch.found(), std::vector<std::string>{});
  }
}

Needles needlesOf(const NativeDeviceAccess& access) {
  Needles needles;
  riduve::testing::addSecretForms(needles, "deviceSigning", access.deviceSigning);
  riduve::testing::addSecretForms(needles, "deviceWrapping", access.deviceWrapping);
  riduve::testing::addSecretForms(needles, "epochKey", access.epochKey);
  return needles;
}

Needles needlesOf(const NativeSetupDraft& draft) {
  Needles needles = needlesOf(draft.access);
  riduve::testing::addSecretForms(needles, "entropy", draft.entropy);
  return needles;
}

TEST(CredentialSecrets, DeviceAndDraftLeaveNoSecretInReleasedMemory) {
  const NativeKeys::Material material(kSecretsEntropy);
  NativeSetupDraft draft;
  draft.installationID = riduve::testing::CredentialScratch::installation();
  draft.entropy = crypto::SecretBytes(kSecretsEntropy);
  draft.access = firstDeviceAccess(material);
  const NativeCredentialStore store(draft.installationID, std::make_shared<MemoryBackend>());

  expectNoSecretReleased([&] { return needlesOf(draft); },
                         {
                             {"save the draft", [&] { store.saveDraft(draft); }},
                             {"load the draft", [&] { (void)store.loadDraft(); }},
                             {"remove the draft", [&] { store.removeAllCredentials(); }},
                             {"install the device", [&] { store.installDevice(draft.access); }},
                             {"load the device", [&] { (void)store.loadDevice(); }},
                         });
}

// A recovery attempt carries the device's new keys through its record:
// made, saved, saved again as itself, and loaded.
TEST(CredentialSecrets, RecoveryAttemptLeavesNoKeyInReleasedMemory) {
  const riduve::testing::RecoveryScene scene(1, 0, 7);
  const Uuid installation = riduve::testing::CredentialScratch::installation();
  const NativeDeviceAccess access = scene.access();
  const NativeRecoveryAttempt attempt = scene.attemptFor(access, 0, installation);
  const NativeCredentialStore store(installation, std::make_shared<MemoryBackend>());
  std::optional<NativeStoredRecoveryAttempt> stored;

  expectNoSecretReleased([&] { return needlesOf(access); },
                         {
                             {"make the stored attempt", [&] { stored = NativeStoredRecoveryAttempt::of(attempt); }},
                             {"save the attempt", [&] { store.saveRecoveryAttempt(*stored, nullptr); }},
                             {"save it again", [&] { store.saveRecoveryAttempt(*stored, nullptr); }},
                             {"load the attempt", [&] { (void)store.loadRecoveryAttempt(); }},
                         });
  ASSERT_TRUE(store.loadRecoveryAttempt());
  EXPECT_EQ(store.loadRecoveryAttempt()->access, access);
}

// The watch's needles are secrets too: a second watch of the same needles
// finds nothing when nothing else is released. A key whose Base64 begins
// with its only "/" has an escaped form that holds the plain one after its
// first byte, which is all a cleared string loses.
TEST(CredentialSecrets, SuccessiveWatchesNeverFindTheirOwnNeedles) {
  crypto::Bytes key(32, 0x11);
  key[0] = 0xFC;  // "/BER..." and no other "/"
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Needles needles;
    riduve::testing::addSecretForms(needles, "key", key);
    ASSERT_EQ(needles.size(), 3u);
    FreedMemoryWatch watch(std::move(needles));
    watch.stop();
    EXPECT_EQ(watch.found(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace riduve
