/*
 * Connects the account flows to the volume of one installation. The overloads taking hooks read
 * the installation marker, open the client and the credential store for that same id, and hand
 * over to the overloads taking both. Those pass the flows callbacks for the volume and the
 * journal, so the flows decide when each one runs. Failures are thrown through to the caller.
 */
#include "shared/lifecycle/account_commands.h"

#include <iterator>
#include <string>

#include "platform/crypto/secret.h"
#include "shared/account/account_deletion.h"
#include "shared/account/recovery_words.h"
#include "shared/account/sign_out_flow.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_mnemonic.h"
#include "shared/fs/journal_store.h"
#include "shared/storage/deletion_request.h"

namespace riduve::NativeAccountCommands {

namespace {

// The callback keeps a reference to `run`, so it must not outlive it; the id is copied in.
NativeDeletion::Disconnect volumeDisconnect(const NativeRun& run, const NativeAccountClient& client) {
  return [&run, id = client.installationID()] { run.unmountVolume(id); };
}

// The phrase's entropy; the text read is wiped whatever happens.
crypto::SecretBytes entropyOf(std::istream& input) {
  // Stream buffer iterators skip no whitespace, so the spaces between the words are kept.
  std::string phrase((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  // Declared after `phrase` and therefore destroyed before it, while the string's buffer still
  // exists, also when a call below throws.
  struct Wipe {
    std::string& text;
    ~Wipe() { crypto::wipe(text.data(), text.size()); }
  } wipe{phrase};
  // Loaded on the first call and kept for later ones; if loading throws, the next call tries
  // again.
  static const RecoveryWordList words = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  return recoveryEntropy(phrase, words);
}

}  // namespace

bool removeDevice(const NativeRun& run, NativeAccountClient& client, const NativeCredentialStore& store) {
  const std::optional<NativeDeviceAccess> device = store.loadDevice();
  if (!device) throw NativeFailure::unavailable();
  // Asked before the volume or the local data is touched, so a false answer leaves both alone.
  if (!client.deviceRemoved(*device)) return false;
  NativeDeletion::removeRefusedInstallation(client, store, volumeDisconnect(run, client));
  return true;
}

void deleteAccount(const NativeRun& run, NativeAccountClient& client, const NativeCredentialStore& store,
                   crypto::ByteView entropy) {
  const NativeDeletion::Disconnect disconnect = volumeDisconnect(run, client);
  // The service goes first: if this throws, the local data is not yet removed and the command can
  // be run again.
  NativeDeletion::deleteAccount(client, entropy, disconnect);
  NativeDeletion::removeLocalData(client, store, disconnect);
}

void deleteAccount(const NativeRun& run, NativeAccountClient& client, const NativeCredentialStore& store,
                   std::istream& phrase) {
  // The temporary entropy lives until the whole expression ends, so its view stays valid during
  // the call.
  deleteAccount(run, client, store, entropyOf(phrase).view());
}

NativeSignOutRecord signOut(const NativeRun& run, NativeVolumeMount& mount, NativeAccountClient& client,
                            const NativeCredentialStore& store) {
  const Uuid id = client.installationID();
  return NativeSignOut::signOut(
      client, store,
      [&]() -> std::optional<std::filesystem::path> {
        // Without a mounted volume the step does nothing, so a resumed sign-out can pass through
        // it again.
        if (std::optional<std::filesystem::path> volume = mount.mountedVolume(id)) mount.unmount(*volume);
        return std::nullopt;
      },
      [&]() -> std::optional<std::filesystem::path> {
        run.confirmVolumeRemoval(id);
        return std::nullopt;
      },
      [id](NativeAccountClient& signingOut, const NativeDeviceAccess& access) {
        const std::filesystem::path journal = signingOut.directory() / NativeFSJournalStore::kDirectoryName;
        std::error_code error;
        // symlink_status does not follow links, so a link to a directory is not accepted as the
        // journal. A missing path or a failed lookup is no directory either and ends in the same
        // error.
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(journal, error))) {
          throw NativeSignOutError(NativeSignOutError::Case::journalMissing);
        }
        return NativeFSJournalStore(journal).loadState(id, access).collection.checkpoint;
      });
}

bool removeDevice(const NativeRun& run, NativeAccountRunHooks& hooks) {
  const Uuid id = run.installationMarker();
  return removeDevice(run, *run.openAccountClient(id), hooks.credentialStore(id));
}

void deleteAccount(const NativeRun& run, NativeAccountRunHooks& hooks, std::istream& phrase) {
  const Uuid id = run.installationMarker();
  deleteAccount(run, *run.openAccountClient(id), hooks.credentialStore(id), phrase);
}

NativeSignOutRecord signOut(const NativeRun& run, NativeAccountRunHooks& hooks, NativeVolumeMount& mount) {
  const Uuid id = run.installationMarker();
  return signOut(run, mount, *run.openAccountClient(id), hooks.credentialStore(id));
}

}  // namespace riduve::NativeAccountCommands
