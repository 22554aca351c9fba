// Item names as callers pass them (an account such as "<UUID>/device"
// becomes directories) and values of any bytes, through the file keychain:
// a name is refused with KeychainError refused, or the value written under
// it reads back unchanged and is gone after its removal (a name too long
// for the file system fails as ENAMETOOLONG). The input is the
// service, account and group separated by zero bytes, then the value.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/keychain/file_keychain.h"

namespace {

// The keychain's root, removed when the process exits.
struct Root {
  std::filesystem::path path;
  Root() {
    char pattern[] = "/tmp/riduve-keychain-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    ::chmod(pattern, 0700);
    path = pattern;
  }
  ~Root() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Root root;
  static riduve::FileKeychain keychain(root.path);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view fields[3];
  for (auto& field : fields) {
    const std::size_t end = input.find('\0');
    if (end == std::string_view::npos) return 0;
    field = input.substr(0, end);
    input.remove_prefix(end + 1);
  }
  const riduve::KeychainItem item{std::string(fields[0]), std::string(fields[1]), std::string(fields[2])};
  const riduve::crypto::ByteView value(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  try {
    keychain.write(item, value, riduve::KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
  } catch (const riduve::KeychainError& error) {
    // A component longer than the file system's names is the one failure of
    // the file system a name alone may cause.
    const bool tooLong = error.code() == riduve::KeychainError::Code::io && error.errnoValue() == ENAMETOOLONG;
    if (error.code() != riduve::KeychainError::Code::refused && !tooLong) std::abort();
    return 0;
  }
  const auto read = keychain.read(item);
  if (!read || !std::equal(read->view().begin(), read->view().end(), value.begin(), value.end())) std::abort();
  keychain.remove(item);
  if (keychain.read(item)) std::abort();
  return 0;
}
