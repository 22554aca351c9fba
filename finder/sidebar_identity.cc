/*
 * Builds the identity from a bundle's text values and picks this installation's volumes out of the
 * mount table. fromBundle checks the values one after another and gives nothing at the first that
 * fails, so a caller gets a complete identity or none. matchingMounts reads the table anew on each
 * call and keeps a record only when type, owner and source all match.
 */
#include "finder/sidebar_identity.h"

#include <pwd.h>
#include <unistd.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

#include "shared/fs/mount_table.h"

namespace riduve {

namespace {

bool isShortName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The loop reads bytes as unsigned: where char is signed, the bytes of non-ASCII letters are
// negative and would fall below 0x20.
bool isInstallationName(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return false;
  for (unsigned char c : name) {
    if (c < 0x20) return false;
  }
  return graphemeCount(name) <= RiduveSidebarIdentity::kMaxNameCharacters;
}

// getpwuid answers from storage that a later call may overwrite, so the folder is copied into a
// path at once.
std::optional<std::filesystem::path> userHome() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
  return std::filesystem::path(entry->pw_dir);
}

}  // namespace

std::size_t graphemeCount(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Without an iterator code points are counted. A cluster holds at least one, so the length limit
  // can only become stricter.
  if (U_FAILURE(status) || !breaks) return static_cast<std::size_t>(unicode.countChar32());
  breaks->setText(unicode);
  std::size_t count = 0;
  // Each step gives the end of one cluster: "e" followed by U+0301 has its only boundary at 2, so
  // the count is 1. Empty text gives 0.
  for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) ++count;
  return count;
}

std::optional<RiduveSidebarIdentity> RiduveSidebarIdentity::fromBundle(const Bundle& bundle,
                                                                       std::optional<std::filesystem::path> home) {
  std::optional<std::string> host = bundle.string("RiduveHostBundleIdentifier");
  if (!host) host = bundle.identifier();
  if (!host) return std::nullopt;
  const std::optional<std::string> shortName = bundle.string("RiduveNativeShortName");
  if (!shortName || !isShortName(*shortName)) return std::nullopt;
  const std::optional<std::string> installation = bundle.string("RiduveInstallationName");
  if (!installation || !isInstallationName(*installation)) return std::nullopt;
  if (!home) home = userHome();
  if (!home) return std::nullopt;
  return RiduveSidebarIdentity{*host, *shortName, *home / (*installation + " Files")};
}

std::vector<std::filesystem::path> RiduveSidebarIdentity::matchingMounts(
    const std::filesystem::path& dataFolder, const std::filesystem::path& mountTable) const {
  const std::string type = "fuse." + fileSystemType;
  const uid_t user = ::getuid();
  std::vector<std::filesystem::path> mounts;
  for (const auto& record : readMountTable(mountTable)) {
    if (record.type == type && posix::fuseOwner(record) == user && liesWithin(sourcePath(record), dataFolder)) {
      mounts.push_back(record.mountPoint);
    }
  }
  return mounts;
}

}  // namespace riduve
