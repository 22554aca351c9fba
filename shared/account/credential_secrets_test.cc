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

Needles needlesOf(const NativeSetupDraft& draft) {
  Needles needles;
  riduve::testing::addSecretForms(needles, "entropy", draft.entropy);
  riduve::testing::addSecretForms(needles, "deviceSigning", draft.access.deviceSigning);
  riduve::testing::addSecretForms(needles, "deviceWrapping", draft.access.deviceWrapping);
  riduve::testing::addSecretForms(needles, "epochKey", draft.access.epochKey);
  return needles;
}

TEST(CredentialSecrets, DeviceAndDraftLeaveNoSecretInReleasedMemory) {
  const NativeKeys::Material material(kSecretsEntropy);
  NativeSetupDraft draft;
  draft.installationID = riduve::testing::CredentialScratch::installation();
  draft.entropy = crypto::SecretBytes(kSecretsEntropy);
  draft.access = firstDeviceAccess(material);
  const NativeCredentialStore store(draft.installationID, std::make_shared<MemoryBackend>());

  const struct {
    const char* name;
    std::function<void()> step;
  } steps[] = {
      {"save the draft", [&] { store.saveDraft(draft); }},
      {"load the draft", [&] { (void)store.loadDraft(); }},
      {"remove the draft", [&] { store.removeAllCredentials(); }},
      {"install the device", [&] { store.installDevice(draft.access); }},
      {"load the device", [&] { (void)store.loadDevice(); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    FreedMemoryWatch watch(needlesOf(draft));
    s.step();
    watch.stop();
    EXPECT_EQ(watch.found(), std::vector<std::string>{});
  }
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
