/*
 * Runs draft writes under the credentials lock where the backend has one, and makes a draft's
 * creation frame from the draft's own keys.
 */
#include "app/onboarding/draft_writes.h"

#include <chrono>

#include "shared/account/creation_frame.h"
#include "shared/account/keychain_credentials.h"
#include "shared/foundation/account_bootstrap.h"

namespace riduve {

void writeDraftLocked(const NativeCredentialStore& store, const std::function<void()>& write) {
  // The pointer cast gives null for any other backend, which selects the direct call.
  if (auto* keychain = dynamic_cast<NativeKeychainCredentials*>(&store.backend())) {
    keychain->withCredentialsLock(write);
  } else {
    write();
  }
}

void attachCreationFrame(NativeSetupDraft& draft, const Clock& clock) {
  if (draft.creationFrame) return;
  const NativeKeys::Material material = draft.keyMaterial();
  // The cast cuts off the fraction: 12.9 seconds become 12.
  const auto issuedAt = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
  NativeBootstrap bootstrap = NativeCrypto::bootstrap(material, static_cast<std::uint64_t>(issuedAt));
  // Verified before it is moved into the draft, so a frame that fails never gets there.
  verifyCreationFrame(bootstrap, material);
  draft.creationFrame = std::move(bootstrap.publicFrame);
}

}  // namespace riduve
