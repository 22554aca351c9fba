// Test support: a private data directory (XDG_DATA_HOME points at it while
// the object lives), a bundle naming an app group and two keychain groups,
// and a file keychain in it, so that credential tests run the whole stack
// without touching the machine's keychain.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/bundle/bundle.h"
#include "platform/keychain/file_keychain.h"
#include "shared/foundation/uuid.h"

namespace riduve::testing {

class CredentialScratch {
 public:
  static constexpr const char* kAppGroup = "group.app.riduve.Riduve.dev";
  static constexpr const char* kSharedGroup = "app.riduve.Riduve.dev.shared";
  static constexpr const char* kDraftGroup = "app.riduve.Riduve.dev.drafts";

  // The installation the tests use, and another one.
  static Uuid installation() { return *Uuid::parse("6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B"); }
  static Uuid otherInstallation() { return *Uuid::parse("11111111-2222-4333-8444-555555555555"); }

  CredentialScratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "riduve-credentials-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    if (const char* old = ::getenv("XDG_DATA_HOME")) saved_ = old;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    keychainRoot_ = root_ / "Riduve";
    std::filesystem::create_directory(keychainRoot_);
    ::chmod(keychainRoot_.c_str(), 0700);
    keychain_ = std::make_shared<FileKeychain>(keychainRoot_);
  }
  ~CredentialScratch() {
    if (saved_) ::setenv("XDG_DATA_HOME", saved_->c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  CredentialScratch(const CredentialScratch&) = delete;
  CredentialScratch& operator=(const CredentialScratch&) = delete;

  static nlohmann::json bundleValues() {
    return {{"RiduveGroup", kAppGroup}, {"RiduveKeychainGroup", kSharedGroup}, {"RiduveDraftKeychainGroup", kDraftGroup}};
  }
  Bundle bundle(const nlohmann::json& values = bundleValues()) const { return Bundle(values, root_); }

  const std::shared_ptr<FileKeychain>& keychain() const { return keychain_; }
  // Where the file keychain keeps an item of the installation `uuid`.
  std::filesystem::path itemFile(const std::string& group, const std::string& uuid, const std::string& item) const {
    return keychainRoot_ / group / "Riduve native account v1" / uuid / item;
  }
  std::filesystem::path container() const { return keychainRoot_ / kAppGroup; }

 private:
  std::filesystem::path root_;
  std::filesystem::path keychainRoot_;
  std::optional<std::string> saved_;
  std::shared_ptr<FileKeychain> keychain_;
};

}  // namespace riduve::testing
