#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/fs/directories.h"
#include "shared/account/account_client.h"

namespace riduve {

std::filesystem::path NativeAccountClient::entitlementDirectory() const {
  const std::filesystem::path path = directory_ / "entitlement";
  // The state directory may have been moved away (a sign-out archives it);
  // missing ancestors are made private as well.
  std::vector<std::filesystem::path> missing{path};
  for (auto parent = directory_; !parent.empty() && parent != parent.parent_path(); parent = parent.parent_path()) {
    struct stat info {};
    if (::lstat(parent.c_str(), &info) == 0) break;
    missing.push_back(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (const int error = posix::makeDirectoryDurably(*it); error != 0) {
      throw std::filesystem::filesystem_error("entitlement directory", *it,
                                              std::error_code(error, std::system_category()));
    }
  }
  return path;
}

}  // namespace riduve
