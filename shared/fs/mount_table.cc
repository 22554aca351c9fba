#include "shared/fs/mount_table.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "shared/foundation/posix_error.h"
#include "shared/foundation/text_words.h"

namespace riduve {
namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

std::string decodeEscapes(std::string_view field) {
  std::string decoded;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
        isOctal(field[i + 2]) && isOctal(field[i + 3])) {
      decoded.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      decoded.push_back(field[i]);
    }
  }
  return decoded;
}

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
  if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    if (i + 2 >= rest.size() || hexValue(rest[i + 1]) < 0 || hexValue(rest[i + 2]) < 0) return std::nullopt;
    path.push_back(static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
    i += 2;
  }
  return path;
}

std::filesystem::path standardized(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal;
}

}  // namespace

std::vector<MountRecord> parseMountInfo(std::string_view text) {
  std::vector<MountRecord> records;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::vector<std::string_view> pieces = blankSeparatedWords(text.substr(start, end - start));
    start = end + 1;
    // id parent device root mount-point options [optional...] - type source super-options
    std::size_t separator = 6;
    while (separator < pieces.size() && pieces[separator] != "-") ++separator;
    if (pieces.size() < 5 || separator + 2 >= pieces.size()) continue;
    records.push_back({decodeEscapes(pieces[separator + 1]), decodeEscapes(pieces[separator + 2]),
                       decodeEscapes(pieces[4])});
  }
  return records;
}

std::vector<MountRecord> readMountTable(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) throw PosixError(EIO, "mount table");
  std::vector<MountRecord> records = parseMountInfo(text.str());
  if (records.empty()) throw PosixError(EIO, "mount table");
  return records;
}

std::optional<std::filesystem::path> findMount(const std::vector<MountRecord>& records, std::string_view type,
                                               const std::filesystem::path& resource) {
  const std::filesystem::path wanted = standardized(resource);
  for (const MountRecord& record : records) {
    if (record.type != type) continue;
    const std::optional<std::string> urlPath = fileURLPath(record.source);
    if (standardized(urlPath ? *urlPath : record.source) == wanted) return record.mountPoint;
  }
  return std::nullopt;
}

}  // namespace riduve
