// The keychain: a store of generic-password items for this user, each
// addressed by a service, an account and an access group, with secret bytes
// as its value. Two implementations stand behind one interface: the Secret
// Service of the desktop session (secret_service_keychain.h) and private
// files under the user's data directory (file_keychain.h);
// system_keychain.h chooses between them.
//
// Access groups keep the items of one program apart from another program's
// on platforms that enforce them. Here both backends only keep the groups
// apart in storage: any process of the same user can reach every group.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/crypto/secret.h"
#include "platform/crypto/security_failure.h"

namespace riduve {

// Which item: the three attributes that name it.
struct KeychainItem {
  std::string service;
  std::string account;
  std::string group;

  friend bool operator==(const KeychainItem&, const KeychainItem&) = default;
};

// When an item may be read, given when the item is created and kept by later
// writes. No backend here enforces it: the Secret Service one records it as
// an attribute of the item, the file one has no place for it.
enum class KeychainAccessibility { afterFirstUnlockThisDeviceOnly, whenUnlockedThisDeviceOnly };
std::string_view to_string(KeychainAccessibility accessibility);

// A keychain operation that did not complete. `code` says why, and its
// number is the status of the security failure; the text carries details
// for logs (never item values).
class KeychainError : public SecurityFailure {
 public:
  enum class Code {
    locked = 1,   // the store is locked and would have to ask the user
    refused,      // what is stored under the item's name is not an item of
                  // this keychain (a link, another file type, a foreign
                  // owner, open permissions, an oversized value, a bad name)
    io,           // a file operation failed; errnoValue() says which
    service,      // the Secret Service answered with an error or not at all
  };

  KeychainError(Code code, const std::string& detail, int errnoValue = 0);

  Code code() const { return code_; }
  int errnoValue() const { return errno_; }

 private:
  Code code_;
  int errno_;
};
std::string_view to_string(KeychainError::Code code);

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item's value, or nothing when there is no such item. Never asks the
  // user: a locked store throws KeychainError locked.
  virtual std::optional<crypto::SecretBytes> read(const KeychainItem& item) = 0;
  // Stores `value` as the item's value, replacing what it held or creating it
  // with `accessibility` (an existing item keeps its own). On failure the
  // item holds its old value or the new one, never a mixture.
  virtual void write(const KeychainItem& item, crypto::ByteView value, KeychainAccessibility accessibility) = 0;
  // Removes the item; removing an item that does not exist succeeds.
  virtual void remove(const KeychainItem& item) = 0;

  // "secret-service" or "file", for logs.
  virtual std::string_view name() const = 0;
};

}  // namespace riduve
