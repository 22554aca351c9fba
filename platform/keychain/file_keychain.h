// The keychain as private files, for machines without a desktop keyring
// (servers, containers, CI) and for tests.
//
// An item is the file <root>/<group>/<service>/<account>, where an account
// holding "/" (such as "<installation UUID>/device") becomes directories
// below the service. Every directory is created with mode 0700 and every
// file with 0600; each must be owned by the running user with no group or
// other permission bits, or the operation is refused. Paths are walked one
// component at a time from the root's descriptor without following links,
// so a link planted anywhere below the root is refused rather than
// followed. A write goes to a temporary file that is synced and then
// renamed over the item, and the directory is synced after it.
//
// All operations block on their system calls and may be called from any
// thread; the object holds no state besides the root.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/keychain/keychain.h"

namespace riduve {

class FileKeychain final : public Keychain {
 public:
  // Largest value a read accepts.
  static constexpr std::size_t kMaxValueBytes = 16 * 1024 * 1024;

  // `root` must be an existing directory owned by the running user with no
  // group or other permission bits; each operation checks it again.
  explicit FileKeychain(std::filesystem::path root);

  // ${XDG_DATA_HOME:-$HOME/.local/share}/Riduve, created and checked as
  // the app-group containers beside it are; nothing when there is none.
  static std::optional<std::filesystem::path> defaultRoot();

  // Throws KeychainError refused for a service, group or account component
  // that is empty, ".", "..", begins with "." or holds a NUL byte; refused
  // for an entry on the way or at the item's name that is not a directory
  // (resp. regular file) of the running user without group or other bits,
  // a link included; refused for a value above kMaxValueBytes; io for a
  // failing system call.
  std::optional<crypto::SecretBytes> read(const KeychainItem& item) override;
  // The accessibility has no place in a file and is not kept.
  void write(const KeychainItem& item, crypto::ByteView value, KeychainAccessibility accessibility) override;
  // Also removes temporary files that an interrupted write of this item
  // left behind.
  void remove(const KeychainItem& item) override;
  std::string_view name() const override { return "file"; }

  // Whether anything exists at the item's name (a link or another kind of
  // file counts), without reading it. Failures as read().
  bool contains(const KeychainItem& item) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace riduve
