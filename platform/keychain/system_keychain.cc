#include "platform/keychain/system_keychain.h"

#include <mutex>
#include <string>

#include "platform/keychain/file_keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/log/log.h"

namespace riduve {
namespace {

// Names the backend chosen. A process opens the keychain for every account
// operation; the choice is logged the first time and again only when it
// differs from the one logged before. Every program of the installation
// (each riduve-account command, each volume) makes the same choice at its
// start, and nothing is wrong with it: a line for whoever looks into the
// keychain, at info.
void logBackend(const std::string& backend) {
  static const Logger log("app.riduve.Riduve", "keychain");
  static std::mutex mutex;
  static std::string logged;
  {
    const std::lock_guard lock(mutex);
    if (backend == logged) return;
    logged = backend;
  }
  log.info("Keychain backend: %s", backend.c_str());
}

}  // namespace

std::shared_ptr<Keychain> systemKeychain(const std::vector<KeychainItem>& items) {
  std::optional<std::filesystem::path> root = FileKeychain::defaultRoot();
  if (root) {
    auto files = std::make_shared<FileKeychain>(*root);
    for (const KeychainItem& item : items) {
      if (files->contains(item)) {
        logBackend("file reason=items stored in files");
        return files;
      }
    }
  }
  std::string reason;
  bool locked = false;
  if (std::unique_ptr<SecretServiceKeychain> service = SecretServiceKeychain::connect(reason, &locked)) {
    logBackend(std::string("secret-service locked=") + (locked ? "yes" : "no"));
    return service;
  }
  if (!root) throw KeychainError(KeychainError::Code::io, "no data directory for the file keychain");
  logBackend("file reason=" + reason);
  return std::make_shared<FileKeychain>(*root);
}

}  // namespace riduve
