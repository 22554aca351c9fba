#include "platform/keychain/system_keychain.h"

#include <string>

#include "platform/keychain/file_keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/log/log.h"

namespace riduve {
namespace {

const Logger& logger() {
  static const Logger log("app.riduve.Riduve", "keychain");
  return log;
}

}  // namespace

std::shared_ptr<Keychain> systemKeychain(const std::vector<KeychainItem>& items) {
  std::optional<std::filesystem::path> root = FileKeychain::defaultRoot();
  if (root) {
    auto files = std::make_shared<FileKeychain>(*root);
    for (const KeychainItem& item : items) {
      if (files->contains(item)) {
        logger().notice("Keychain backend: file reason=%s", "items stored in files");
        return files;
      }
    }
  }
  std::string reason;
  bool locked = false;
  if (std::unique_ptr<SecretServiceKeychain> service = SecretServiceKeychain::connect(reason, &locked)) {
    logger().notice("Keychain backend: secret-service locked=%s", locked ? "yes" : "no");
    return service;
  }
  if (!root) throw KeychainError(KeychainError::Code::io, "no data directory for the file keychain");
  logger().notice("Keychain backend: file reason=%s", reason.c_str());
  return std::make_shared<FileKeychain>(*root);
}

}  // namespace riduve
