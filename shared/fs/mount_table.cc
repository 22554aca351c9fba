/*
 * Loads the mount records and answers which mount point belongs to a resource and whether one path
 * lies below another. Sources and paths go through the same lexical clean-up before they are
 * compared, so different spellings of one path match, but symbolic links are not resolved. A
 * source written as a file URL is turned back into a plain path first.
 */
#include "shared/fs/mount_table.h"

#include <cerrno>
#include <string>

#include "shared/foundation/posix_error.h"

namespace riduve {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a "file://" URL (empty host or "localhost"), percent-escapes
// undone; nothing when it is not one.
std::optional<std::string> fileURLPath(std::string_view source) {
  constexpr std::string_view kScheme = "file://";
  if (source.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = source.substr(kScheme.size());
  // A longer host such as localhostx leaves an x in front and fails the slash test below.
  if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // An escape needs two hex digits after the percent sign, and a cut-off or malformed one
    // rejects the whole URL. For example, %2F gives 2 * 16 + 15 = 47, a slash.
    if (i + 2 >= rest.size() || hexValue(rest[i + 1]) < 0 || hexValue(rest[i + 2]) < 0) return std::nullopt;
    path.push_back(static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
    i += 2;
  }
  return path;
}

std::filesystem::path standardized(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  // Normalizing keeps a trailing slash, so /a/b/ becomes /a/b here; a bare root has no relative
  // part and stays as it is.
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal;
}

}  // namespace

std::vector<MountRecord> readMountTable(const std::filesystem::path& file) {
  std::vector<MountRecord> records = posix::readMountInfo(file);
  if (records.empty()) throw PosixError(EIO, "mount table");
  return records;
}

std::optional<std::filesystem::path> findMount(const std::vector<MountRecord>& records, std::string_view type,
                                               const std::filesystem::path& resource) {
  const std::filesystem::path wanted = standardized(resource);
  for (const MountRecord& record : records) {
    if (record.type == type && sourcePath(record) == wanted) return record.mountPoint;
  }
  return std::nullopt;
}

std::filesystem::path sourcePath(const MountRecord& record) {
  const std::optional<std::string> urlPath = fileURLPath(record.source);
  return standardized(urlPath ? *urlPath : record.source);
}

bool liesWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path inner = standardized(path);
  const std::filesystem::path outer = standardized(folder);
  if (!outer.is_absolute()) return false;
  auto at = inner.begin();
  for (const auto& component : outer) {
    if (at == inner.end() || *at != component) return false;
    ++at;
  }
  // The folder is used up here, so a remaining component means strictly below: /a/b passes for /a,
  // while /a itself does not.
  return at != inner.end();
}

}  // namespace riduve
