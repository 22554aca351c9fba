#include "tools/expected_states.h"

#include <algorithm>
#include <cstdint>
#include <functional>

namespace riduve::tools {

ExpectedStates::ExpectedStates(std::string content, bool created) : rewriting_(created) {
  known(content);
  // An empty file made just now is no version of its own until its writer
  // ends.
  if (!created) mayPublish(content);
}

ExpectedStates::Digest ExpectedStates::digestOf(std::string_view content) {
  return {std::hash<std::string_view>{}(content), content.size()};
}

void ExpectedStates::add(const std::string& content) {
  if (std::find(durable_.begin(), durable_.end(), content) == durable_.end()) durable_.push_back(content);
}

void ExpectedStates::known(const std::string& content) {
  durable_ = {content};
  written_ = {Written{content, false}};
  pages_.clear();
  bySync_.clear();
  unanswered_ = false;
}

std::uint64_t ExpectedStates::gathered() const {
  std::uint64_t bytes = 0;
  for (const auto& [start, end] : pages_) bytes += end - start;
  return bytes;
}

void ExpectedStates::held(std::uint64_t at, std::uint64_t length) {
  // Whole pages: the kernel writes back a page, not the bytes a program
  // changed in it.
  constexpr std::uint64_t page = 4096;
  std::uint64_t start = at / page * page;
  std::uint64_t end = (at + length + page - 1) / page * page;
  auto it = pages_.upper_bound(start);
  if (it != pages_.begin() && std::prev(it)->second >= start) --it;
  while (it != pages_.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = pages_.erase(it);
  }
  pages_.emplace(start, end);
}

void ExpectedStates::cutPages(std::uint64_t size) {
  constexpr std::uint64_t page = 4096;
  const std::uint64_t end = (size + page - 1) / page * page;
  for (auto it = pages_.begin(); it != pages_.end();) {
    if (it->first >= end) {
      it = pages_.erase(it);
    } else {
      it->second = std::min(it->second, end);
      ++it;
    }
  }
}

void ExpectedStates::wrote(const std::string& now) {
  if (!written_.empty() && written_.back().content == now && written_.back().rewriting == rewriting_) return;
  written_.push_back(Written{now, rewriting_});
}

std::size_t ExpectedStates::shortest() const {
  std::size_t size = SIZE_MAX;
  for (const std::string& content : durable_) {
    if (!bySync(content)) size = std::min(size, content.size());
  }
  return size == SIZE_MAX ? durable_.front().size() : size;
}

std::size_t ExpectedStates::longest() const {
  std::size_t size = 0;
  for (const std::string& content : durable_) size = std::max(size, content.size());
  return size;
}

bool ExpectedStates::nothingToLose() const {
  return std::all_of(durable_.begin(), durable_.end(), [](const std::string& content) { return content.empty(); });
}

void ExpectedStates::opened(bool writing) {
  // What the file held when its writers began: bytes they append after
  // are theirs to cut, no version the file had.
  if (writing && !writer_) {
    begun_ = {shortest(), longest()};
  }
  if (writing) writer_ = true;
  // An empty file that was never published starts a new file's unit at
  // its next writing open; whether it was published is not known here.
  if (writing && !rewriting_ && nothingToLose()) maybeUnit_ = true;
}

void ExpectedStates::changed(const std::string& now, std::uint64_t at, std::uint64_t length) {
  held(at, length);
  wrote(now);
}

void ExpectedStates::cut(const std::string& now, bool opening) {
  if (!rewriting_) {
    // Certainly a rewrite when every version the volume may hold loses
    // bytes the file held when its writers began (an open that truncates:
    // bytes it holds); perhaps one when only some do. What a sync
    // installed of the writes under way is none of them.
    const auto [begunShortest, begunLongest] =
        writer_ && !opening ? begun_ : std::pair{std::string::npos, std::string::npos};
    const bool dropsSome = std::any_of(durable_.begin(), durable_.end(), [&](const std::string& content) {
      return content.size() > now.size() && !bySync(content);
    });
    if (now.size() < shortest() && now.size() < begunShortest) {
      rewriting_ = true;
    } else if (dropsSome && now.size() < begunLongest) {
      maybeUnit_ = true;
    }
  }
  cutPages(now.size());
  wrote(now);
}

void ExpectedStates::truncatedByPath(const std::string& now, bool answered) {
  // What was installed may hold writes not yet ended (an upload of the
  // file takes what its writers wrote so far, a beginning a crash may
  // leave): the size change is made on that too.
  std::vector<Written> madeOn;
  for (const Written& written : written_) {
    std::string content = written.content;
    content.resize(now.size(), '\0');
    madeOn.push_back(Written{std::move(content), written.rewriting});
  }
  for (Written& written : madeOn) {
    if (std::none_of(written_.begin(), written_.end(), [&](const Written& held) {
          return held.content == written.content && held.rewriting == written.rewriting;
        })) {
      written_.push_back(std::move(written));
    }
  }
  // During a rewrite its writers gather, the size change joins it, ending
  // with it: a crash still leaves the version the rewrite replaces, whole.
  // A new file no writer opened yet gathers nothing to join.
  if (!rewriting_ || !writer_) {
    std::vector<std::string> resized;
    for (std::string content : durable_) {
      content.resize(now.size(), '\0');
      resized.push_back(std::move(content));
    }
    // Perhaps a rewrite: then it may have joined it, the versions kept.
    if (answered && !maybeUnit_ && !rewriting_) durable_.clear();
    if (!answered) unanswered_ = true;
    // Made on what was installed: writes not yet ended wait for their
    // close or fsync.
    for (const std::string& content : resized) add(content);
    for (const std::string& content : durable_) mayPublish(content);
  }
  cutPages(now.size());
  wrote(now);
}

void ExpectedStates::closedWriter(const std::string& now, bool answered) {
  if (rewriting_) return;
  mayPublish(now);
  if (maybeUnit_ || !answered) {
    add(now);
    if (!answered) unanswered_ = true;
  } else {
    known(now);
  }
}

void ExpectedStates::released(const std::string& now) {
  add(now);
  mayPublish(now);
  rewriting_ = false;
  maybeUnit_ = false;
  writer_ = false;
  pages_.clear();
}

void ExpectedStates::synced(const std::string& now, bool writing) {
  if (!writing && rewriting_) return;
  if (!writing && maybeUnit_) {
    // Perhaps a rewrite, left to its writers; perhaps not, then ended.
    add(now);
    mayPublish(now);
    return;
  }
  known(now);
  mayPublish(now);
  rewriting_ = false;
  maybeUnit_ = false;
}

void ExpectedStates::syncRan(const std::string& now, bool succeeded) {
  if (writer_) {
    // Appended or written in place: installed as a version. A rewrite, or
    // a new file's writes, stay for their end.
    if (rewriting_) return;
    if (std::find(durable_.begin(), durable_.end(), now) == durable_.end()) bySync_.insert(digestOf(now));
    add(now);
    mayPublish(now);
    return;
  }
  // Every release it waited for was taken in, and its installation with
  // it.
  if (!succeeded || unanswered_) return;
  known(now);
  mayPublish(now);
  rewriting_ = false;
  maybeUnit_ = false;
}

bool ExpectedStates::mayHoldAfterCrash(const std::string& found, bool damaged, bool pastTotal) const {
  if (std::find(durable_.begin(), durable_.end(), found) != durable_.end()) return true;
  if (!damaged) return false;
  // A beginning of what was written, installed ahead of its end.
  const bool passedGathering = gathered() > kFileGathering || pastTotal;
  const bool lose = !nothingToLose();
  const std::size_t kept = shortest();
  return std::any_of(written_.begin(), written_.end(), [&](const Written& written) {
    if (!std::string_view(written.content).starts_with(found)) return false;
    // A rewrite installed ahead holds its first bytes.
    return written.rewriting ? !lose || (passedGathering && !found.empty()) : found.size() >= kept;
  });
}

void ExpectedStates::recovered(const std::string& found, bool damaged) {
  writer_ = false;
  known(found);
  if (!damaged) mayPublish(found);
  rewriting_ = false;
  maybeUnit_ = false;
}

bool ExpectedStates::mayBePublished(const std::string& seen, bool open) const {
  if (publishable_.contains(digestOf(seen))) return true;
  if (!open || rewriting_) return false;
  // Bytes a program adds to a file it holds open, nothing of the version
  // the file had cut away, may go out before its close.
  const std::size_t kept = shortest();
  return seen.size() >= kept && std::any_of(written_.begin(), written_.end(), [&](const Written& written) {
           return !written.rewriting && std::string_view(written.content).starts_with(seen);
         });
}

void ExpectedStates::published(const std::string& content) {
  // Nothing is open: a sync leaves nothing pending only once every end
  // of the file's writes has been taken in.
  known(content);
  rewriting_ = false;
  maybeUnit_ = false;
  writer_ = false;
  publishable_ = {digestOf(content)};
  confirmed_ = true;
}

}  // namespace riduve::tools
