// Texts for the user that name files of the volume. A file's name is the
// user's, and only the encrypted volume holds it: the terminal shows it,
// a log never does, whichever program writes the log. A NamedText keeps
// the names apart from the words around them, so that one sentence comes
// out two ways: shown(), with the names, for the terminal, and logged(),
// with how many there are ("1 file", "3 files") in their place, for the
// log. Plain values; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace riduve {

class NamedText {
 public:
  NamedText() = default;
  // Words that name no file.
  NamedText(std::string words);
  NamedText(const char* words);

  // Paths of files of the volume, shown joined by ", " (as many as there
  // are: a list of none shows nothing and logs "0 files").
  static NamedText paths(const std::vector<std::string>& paths);

  NamedText& operator+=(const NamedText& text);
  friend NamedText operator+(NamedText left, const NamedText& right) { return left += right; }

  bool empty() const;
  std::string shown() const;
  std::string logged() const;

 private:
  struct Part {
    std::string words;
    std::vector<std::string> paths;
    bool named = false;  // `paths` stands here, not `words`
  };
  std::vector<Part> parts_;
};

// "1 file", "2 files": how a log counts `count` named files.
std::string fileCount(std::size_t count);

}  // namespace riduve
