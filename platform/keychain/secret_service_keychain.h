// The keychain in the desktop session's Secret Service (GNOME Keyring,
// KWallet and others) through libsecret, over the session bus.
//
// Items are created in the service's default collection with the
// attributes "service", "account", "group" and "accessible" (the last set
// only on creation). Nothing here ever asks the user: a locked item or a
// locked default collection throws KeychainError locked instead of
// unlocking it, and every other error of the service is KeychainError
// service. Calls block on the session bus and may come from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/keychain/keychain.h"

namespace riduve {

class SecretServiceKeychain final : public Keychain {
 public:
  // Connects to the Secret Service of the session bus named by
  // DBUS_SESSION_BUS_ADDRESS (or $XDG_RUNTIME_DIR/bus) and looks up its
  // default collection. Nothing, with the reason in `reason`, when there is
  // no session bus, no service or no default collection; `locked` (when
  // given) tells whether the default collection is locked.
  static std::unique_ptr<SecretServiceKeychain> connect(std::string& reason, bool* locked = nullptr);

  ~SecretServiceKeychain() override;
  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

  std::optional<crypto::SecretBytes> read(const KeychainItem& item) override;
  void write(const KeychainItem& item, crypto::ByteView value, KeychainAccessibility accessibility) override;
  void remove(const KeychainItem& item) override;
  std::string_view name() const override { return "secret-service"; }

  // The "accessible" attribute of the stored item, or nothing when there is
  // no such item. Failures as read().
  std::optional<std::string> accessibility(const KeychainItem& item);

 private:
  struct Connection;
  explicit SecretServiceKeychain(std::unique_ptr<Connection> connection);

  std::unique_ptr<Connection> connection_;
};

}  // namespace riduve
