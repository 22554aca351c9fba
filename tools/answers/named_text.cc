/*
 * Builds a text as an ordered list of parts, each holding either plain words or a list of paths,
 * and joins them only on rendering: shown() writes the paths, logged() only their count.
 */
#include "tools/answers/named_text.h"

#include <utility>

namespace riduve {

NamedText::NamedText(std::string words) {
  if (!words.empty()) parts_.push_back(Part{std::move(words), {}, false});
}

NamedText::NamedText(const char* words) : NamedText(std::string(words)) {}

NamedText NamedText::paths(const std::vector<std::string>& paths) {
  NamedText text;
  // The part goes in even when the list has no paths, so empty() is then false although shown()
  // gives nothing.
  text.parts_.push_back(Part{{}, paths, true});
  return text;
}

NamedText& NamedText::operator+=(const NamedText& text) {
  parts_.insert(parts_.end(), text.parts_.begin(), text.parts_.end());
  return *this;
}

bool NamedText::empty() const { return parts_.empty(); }

std::string NamedText::shown() const {
  std::string out;
  for (const Part& part : parts_) {
    if (!part.named) {
      out += part.words;
      continue;
    }
    for (std::size_t i = 0; i < part.paths.size(); ++i) out += (i == 0 ? "" : ", ") + part.paths[i];
  }
  return out;
}

std::string NamedText::logged() const {
  std::string out;
  for (const Part& part : parts_) out += part.named ? fileCount(part.paths.size()) : part.words;
  return out;
}

std::string fileCount(std::size_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

}  // namespace riduve
