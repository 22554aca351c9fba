/*
 * Collects the root folder and the matching mounts into one list, has the bookmarks rewritten from
 * it, and answers a request only after that rewrite has succeeded.
 */
#include "finder/sidebar_agent.h"

#include <algorithm>
#include <system_error>

#include "shared/foundation/uuid.h"

namespace riduve {

std::vector<std::filesystem::path> SidebarAgent::directories() const {
  std::vector<std::filesystem::path> list;
  // Taking the error here makes a failed lookup count as no folder instead of throwing.
  std::error_code error;
  // The root folder is shown only while it exists: nothing creates it.
  if (std::filesystem::is_directory(identity_.root, error)) list.push_back(identity_.root);
  for (auto& mount : identity_.matchingMounts(dataFolder_, mountTable_)) {
    if (std::find(list.begin(), list.end(), mount) == list.end()) list.push_back(std::move(mount));
  }
  return list;
}

bool SidebarAgent::refreshDirectories() const {
  std::vector<std::filesystem::path> list;
  try {
    list = directories();
  } catch (const std::exception&) {
    return false;
  }
  return bookmarks_.assign(list);
}

void SidebarAgent::handleRefresh(std::string_view token) const {
  // The length test drops a braced UUID, 38 characters long, before parsing.
  if (token.size() != 36 || !Uuid::parse(token)) return;
  if (!refreshDirectories()) return;
  centre_.post(identity_.readyName(), token);
}

}  // namespace riduve
