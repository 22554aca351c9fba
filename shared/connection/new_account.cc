/*
 * Draws 16 random bytes, derives the key material from them and has the bootstrap build a creation
 * frame, which is checked against that material before the draft takes any of it. Nothing is
 * stored or sent here.
 */
#include "shared/connection/new_account.h"

#include <utility>

#include "shared/account/creation_frame.h"
#include "shared/foundation/account_bootstrap.h"
#include "platform/crypto/random.h"
#include "shared/foundation/native_keys.h"

namespace riduve {

NativeSetupDraft newAccountDraft(const Uuid& installationID, std::optional<std::string> voucherCode,
                                 std::uint64_t issuedAt) {
  crypto::SecretBytes entropy = crypto::random_secret(16);
  const NativeKeys::Material material(entropy.view());
  NativeBootstrap bootstrap = NativeCrypto::bootstrap(material, issuedAt);
  verifyCreationFrame(bootstrap, material);

  NativeSetupDraft draft;
  draft.installationID = installationID;
  draft.access = firstDeviceAccess(material);
  // Moved last, since `material` was built from a view of these bytes.
  draft.entropy = std::move(entropy);
  draft.backupConfirmed = true;
  draft.creationFrame = std::move(bootstrap.publicFrame);
  draft.voucherCode = std::move(voucherCode);
  return draft;
}

}  // namespace riduve
