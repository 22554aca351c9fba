/*
 * Turns the text of the mount table into records and answers questions about them. readMountInfo
 * loads the whole file before parseMountInfo cuts it into lines and words. Escapes are decoded
 * only after the split, so an escaped blank cannot break a field in two. fuseOwner and
 * topmostMountAt then work on finished records and read no file.
 */
#include "platform/fs/mount_info.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/fs/text_words.h"

namespace riduve::posix {
namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

std::string decodeEscapes(std::string_view field) {
  std::string decoded;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // All three digits must lie inside the field; a backslash without them is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
        isOctal(field[i + 3])) {
      // For "\040" this gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      decoded.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      decoded.push_back(field[i]);
    }
  }
  return decoded;
}

// "major:minor"; false when the field is not one.
bool parseDevice(std::string_view field, std::uint32_t& major, std::uint32_t& minor) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const char* end = field.data() + field.size();
  const auto first = std::from_chars(field.data(), field.data() + colon, major);
  const auto second = std::from_chars(field.data() + colon + 1, end, minor);
  return first.ec == std::errc() && first.ptr == field.data() + colon && second.ec == std::errc() && second.ptr == end;
}

}  // namespace

std::vector<MountRecord> parseMountInfo(std::string_view text) {
  std::vector<MountRecord> records;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::vector<std::string_view> pieces = blankSeparatedWords(text.substr(start, end - start));
    // For a last line without a newline, end is text.size(), so start passes the size and the loop
    // ends.
    start = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::size_t separator = 6;
    while (separator < pieces.size() && pieces[separator] != "-") ++separator;
    // Type and source must follow the dash: with it at index 6 they are pieces 7 and 8, so eight
    // pieces are too few. A line without a dash fails here too.
    if (pieces.size() < 5 || separator + 2 >= pieces.size()) continue;
    MountRecord record{decodeEscapes(pieces[separator + 1]), decodeEscapes(pieces[separator + 2]),
                       decodeEscapes(pieces[4])};
    // Both numbers are cleared because a field such as "8:x" has already stored its major when the
    // minor fails.
    if (!parseDevice(pieces[2], record.deviceMajor, record.deviceMinor)) record.deviceMajor = record.deviceMinor = 0;
    if (separator + 3 < pieces.size()) record.superOptions = decodeEscapes(pieces[separator + 3]);
    records.push_back(std::move(record));
  }
  return records;
}

std::optional<uid_t> fuseOwner(const MountRecord& record) {
  constexpr std::string_view kKey = "user_id=";
  std::string_view options = record.superOptions;
  while (!options.empty()) {
    const std::size_t comma = std::min(options.find(','), options.size());
    const std::string_view option = options.substr(0, comma);
    // After the last option comma equals the size; the bound keeps remove_prefix within the view.
    options.remove_prefix(std::min(comma + 1, options.size()));
    if (!option.starts_with(kKey)) continue;
    uid_t user = 0;
    const char* end = option.data() + option.size();
    const auto parsed = std::from_chars(option.data() + kKey.size(), end, user);
    // The first "user_id=" decides. An empty value, trailing text as in "12x" or a number too
    // large for uid_t gives nothing.
    if (parsed.ec != std::errc() || parsed.ptr != end || option.size() == kKey.size()) return std::nullopt;
    return user;
  }
  return std::nullopt;
}

std::vector<MountRecord> readMountInfo(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return {};
  return parseMountInfo(text.str());
}

const MountRecord* topmostMountAt(const std::vector<MountRecord>& records, const std::filesystem::path& mountPoint) {
  const MountRecord* topmost = nullptr;
  for (const MountRecord& record : records) {
    // The search goes on after a match so that a later record replaces an earlier one.
    if (record.mountPoint == mountPoint) topmost = &record;
  }
  return topmost;
}

}  // namespace riduve::posix
