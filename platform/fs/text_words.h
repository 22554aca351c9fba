// Splitting a line into its words.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace riduve {

// The pieces of `text` between blanks (U+0020 only; tabs and other
// spacing are part of a word), empty pieces dropped.
inline std::vector<std::string_view> blankSeparatedWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace riduve
