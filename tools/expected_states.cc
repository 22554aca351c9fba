#include "tools/expected_states.h"

#include <algorithm>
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
  gathered_ = 0;
}

void ExpectedStates::wrote(const std::string& now) {
  if (!written_.empty() && written_.back().content == now && written_.back().rewriting == rewriting_) return;
  written_.push_back(Written{now, rewriting_});
}

std::size_t ExpectedStates::shortest() const {
  std::size_t size = durable_.front().size();
  for (const std::string& content : durable_) size = std::min(size, content.size());
  return size;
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

void ExpectedStates::changed(const std::string& now, std::uint64_t bytes) {
  gathered_ += bytes;
  wrote(now);
}

void ExpectedStates::cut(const std::string& now, bool opening) {
  if (!rewriting_) {
    // Certainly a rewrite when every version the volume may hold loses
    // bytes the file held when its writers began (an open that truncates:
    // bytes it holds); perhaps one when only some do.
    const auto [begunShortest, begunLongest] =
        writer_ && !opening ? begun_ : std::pair{std::string::npos, std::string::npos};
    const bool dropsSome = std::any_of(durable_.begin(), durable_.end(),
                                       [&](const std::string& content) { return content.size() > now.size(); });
    if (now.size() < shortest() && now.size() < begunShortest) {
      rewriting_ = true;
    } else if (dropsSome && now.size() < begunLongest) {
      maybeUnit_ = true;
    }
  }
  wrote(now);
}

void ExpectedStates::truncatedByPath(const std::string& now, bool answered) {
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
    for (const std::string& content : resized) add(content);
    // Writes that cut nothing may have been installed first.
    add(now);
    for (const std::string& content : durable_) mayPublish(content);
  }
  wrote(now);
}

void ExpectedStates::closedWriter(const std::string& now, bool answered) {
  if (rewriting_) return;
  mayPublish(now);
  if (maybeUnit_ || !answered) {
    add(now);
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
  gathered_ = 0;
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

bool ExpectedStates::mayHoldAfterCrash(const std::string& found, bool damaged, bool pastTotal) const {
  if (std::find(durable_.begin(), durable_.end(), found) != durable_.end()) return true;
  if (!damaged) return false;
  // A beginning of what was written, installed ahead of its end.
  const bool passedGathering = gathered_ > kFileGathering || pastTotal;
  const bool lose = !nothingToLose();
  const std::size_t kept = shortest();
  return std::any_of(written_.begin(), written_.end(), [&](const Written& written) {
    if (!std::string_view(written.content).starts_with(found)) return false;
    return written.rewriting ? !lose || passedGathering : found.size() >= kept;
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
