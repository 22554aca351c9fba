// The three things the application and the sidebar agent must agree on to
// keep the volume in the file manager's sidebar: the host application's
// identifier (the prefix of the two sidebar notice names), the file
// system's short name (the mount table shows the volume as
// "fuse.<short name>"), and the sidebar root folder ~/<installation name>
// Files. Each program builds it from its own bundle with the same rules;
// nothing is cached or stored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle/bundle.h"

namespace riduve {

struct RiduveSidebarIdentity {
  static constexpr std::size_t kMaxNameCharacters = 64;

  std::string hostIdentifier;  // "RiduveHostBundleIdentifier", else the bundle's identifier
  std::string fileSystemType;  // "RiduveNativeShortName": ^[a-z][a-z0-9]{0,14}$
  std::filesystem::path root;  // <home>/<"RiduveInstallationName"> Files

  // The identity of `bundle`, or nothing when a value is missing or invalid:
  // no host identifier and no bundle identifier; a short name outside the
  // pattern; an installation name that is empty, longer than 64
  // user-perceived characters, holds "/" or a control character below
  // 0x20 (it becomes a path component); no home directory. `home` is the
  // user database's home of the real user unless given.
  static std::optional<RiduveSidebarIdentity> fromBundle(const Bundle& bundle,
                                                         std::optional<std::filesystem::path> home = std::nullopt);

  std::string refreshName() const { return hostIdentifier + ".sidebar.refresh"; }
  std::string readyName() const { return hostIdentifier + ".sidebar.ready"; }

  // The mount points of this installation's volumes, in the table's order
  // (two mounts at one point both stay); empty when there are none. One
  // is a mount of this type made for this process's real user whose
  // source (the volume's resource file) lies in `dataFolder`, the
  // installation's app-group container. The table lists every user's FUSE
  // mounts: the volumes of other installations and other users, and the
  // names of their homes, are never among them.
  // PosixError EIO when the table cannot be read or lists nothing.
  std::vector<std::filesystem::path> matchingMounts(
      const std::filesystem::path& dataFolder,
      const std::filesystem::path& mountTable = "/proc/self/mountinfo") const;

  friend bool operator==(const RiduveSidebarIdentity&, const RiduveSidebarIdentity&) = default;
};

// The number of user-perceived characters (extended grapheme clusters) of
// UTF-8 text.
std::size_t graphemeCount(std::string_view text);

}  // namespace riduve
