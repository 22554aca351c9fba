// The sidebar agent: keeps the file manager's bookmarks equal to the
// sidebar root (while that folder exists) plus the mount points of its
// installation's volumes, and answers the application's refresh requests
// once it has done so.
//
// The application posts "<host>.sidebar.refresh" with a request token (a
// UUID in either letter case) through the notice centre; the agent
// rewrites its bookmark lines and posts "<host>.sidebar.ready" with the
// token's exact bytes. A token that is not a UUID is ignored; when the
// mounts cannot be listed or the bookmarks cannot be written, nothing is
// answered and the bookmarks stay as they were.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "finder/sidebar_bookmarks.h"
#include "finder/sidebar_identity.h"
#include "platform/notice/notice_centre.h"

namespace riduve {

class SidebarAgent {
 public:
  // Everything given must outlive the agent. `dataFolder` is the
  // installation's app-group container: only volumes mounted from it are
  // shown (RiduveSidebarIdentity::matchingMounts).
  SidebarAgent(const RiduveSidebarIdentity& identity, const NoticeCentre& centre, const SidebarBookmarks& bookmarks,
               std::filesystem::path dataFolder, std::filesystem::path mountTable = "/proc/self/mountinfo")
      : identity_(identity),
        centre_(centre),
        bookmarks_(bookmarks),
        dataFolder_(std::move(dataFolder)),
        mountTable_(std::move(mountTable)) {}

  // The directories shown: the root while it is a directory, then the
  // matching mounts (the root once when a mount is there). Throws as
  // matchingMounts() does.
  std::vector<std::filesystem::path> directories() const;
  // Rewrites the bookmark lines; false when the mounts cannot be listed or
  // the bookmarks file is refused.
  bool refreshDirectories() const;
  // One refresh request's payload.
  void handleRefresh(std::string_view token) const;

 private:
  const RiduveSidebarIdentity& identity_;
  const NoticeCentre& centre_;
  const SidebarBookmarks& bookmarks_;
  std::filesystem::path dataFolder_;
  std::filesystem::path mountTable_;
};

}  // namespace riduve
