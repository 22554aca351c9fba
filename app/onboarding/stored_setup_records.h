// Test support: an installation's stored records, set by the test, in a
// scratch data folder (file keychain) and a scratch state directory, and
// the SetupRecords the setup reads them through.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/onboarding/setup_derivation.h"
#include "shared/account/account_deletion.h"
#include "shared/account/creation_frame.h"
#include "shared/account/credential_store.h"
#include "shared/account/sign_out.h"
#include "shared/account/keychain_credentials.h"
#include "shared/account/testing/chain_builder.h"
#include "shared/account/testing/credential_scratch.h"
#include "shared/account/testing/keychain_installation.h"
#include "shared/account/testing/local_installation.h"
#include "shared/account/testing/recovery_scene.h"
#include "shared/foundation/account_bootstrap.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_keys.h"

namespace riduve::testing {

// A setup passkey as a draft holds it once the passkey's road passed it.
inline NativeSetupPasskey sampleSetupPasskey() {
  return {{1, 2}, "es256", {3}, false, "Key", crypto::Bytes(44, 7), std::nullopt};
}

class StoredSetupRecords {
 public:
  StoredSetupRecords()
      : store_(CredentialScratch::installation(), installation_.backend()),
        records_(store_, installation_.directory()) {
    chain_.create(chain_.device(2));
  }

  const SetupRecords& records() const { return records_; }
  const NativeCredentialStore& store() const { return store_; }
  const std::filesystem::path& directory() const { return installation_.directory(); }
  // A client of the installation; its endpoint answers nothing.
  NativeAccountClient& client() { return installation_.client(); }

  // A draft of this installation: backup unconfirmed, no frame, no gate.
  NativeSetupDraft draft() const {
    NativeSetupDraft draft;
    draft.installationID = CredentialScratch::installation();
    draft.entropy = crypto::SecretBytes(crypto::Bytes(16, 0x21));
    draft.access = firstDeviceAccess(material_);
    return draft;
  }
  void saveDraft(bool backupConfirmed = false, bool frame = false, std::optional<NativeSetupGate> gate = {},
                 std::optional<NativeSetupPasskey> passkey = {}) const {
    NativeSetupDraft saved = draft();
    saved.backupConfirmed = backupConfirmed;
    if (frame) saved.creationFrame = NativeCrypto::bootstrap(material_, 4'000'000'000).publicFrame;
    saved.gate = gate;
    saved.passkey = std::move(passkey);
    store_.saveDraft(saved);
  }
  void installDevice() const { store_.installDevice(firstDeviceAccess(material_)); }
  void saveRecoveryAttempt() const {
    static const RecoveryScene* scene = new RecoveryScene(1, 0, 7);
    store_.saveRecoveryAttempt(
        NativeStoredRecoveryAttempt::of(scene->attemptFor(scene->access(), 0, CredentialScratch::installation())),
        nullptr);
  }
  // A deletion record of the account the device and the draft belong to.
  void writeDeletion(std::optional<bool> refused,
                     NativeDeletionRecord::Phase phase = NativeDeletionRecord::Phase::requested) const {
    NativeDeletion::writeRecord({firstDeviceAccess(material_).identity, phase, refused}, directory());
  }
  void writeSignOut(NativeSignOutRecord::Phase phase, std::vector<std::filesystem::path> preserved = {}) const {
    NativeSignOutRecord record;
    record.identity = chain_.identity();
    record.deviceID = NativeProfile::data(chain_.device(2).idHex);
    record.checkpoint = chain_.checkpoint();
    record.archiveID = Uuid::random();
    record.phase = phase;
    record.preservedLocations = std::move(preserved);
    NativeSignOut::writeRecord(record, directory());
  }
  // Bytes at `name` in the state directory, replacing what is there.
  void writeFile(const std::string& name, const std::string& text) const { writeTextFile(directory() / name, text); }
  // The raw bytes of a keychain item of this installation.
  void writeItem(std::string_view item, std::string_view text) const {
    store_.backend().write(item, crypto::bytes_of(text));
  }

 private:
  KeychainInstallation installation_{"http://127.0.0.1:9", NativeServiceEnvironment::localProof};
  NativeCredentialStore store_;
  SetupRecords records_;
  NativeKeys::Material material_{crypto::Bytes(16, 0x21)};
  ChainBuilder chain_{1, ChainBuilder::Options{false}};
};

}  // namespace riduve::testing
