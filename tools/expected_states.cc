#include "tools/expected_states.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string_view>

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
  base_ = content.size();
  written_ = {Written{content, false, content.size()}};
  pages_.clear();
  bySync_.clear();
  replaced_.clear();
  unanswered_ = false;
}

void ExpectedStates::knownKeepingReplaced(const std::string& content) {
  std::vector<std::string> kept;
  std::copy_if(durable_.begin(), durable_.end(), std::back_inserter(kept),
               [&](const std::string& held) { return replaced(held); });
  // Joined to the rewrite, the writes since went in ahead as its own did
  // (a sync, an upload): a crash may leave a beginning of them.
  std::vector<Written> joined;
  if (!kept.empty()) joined = written_;
  known(content);
  for (const std::string& held : kept) {
    add(held);
    replaced_.insert(digestOf(held));
  }
  for (Written& written : joined) {
    written.joined = true;
    written_.push_back(std::move(written));
  }
}

void ExpectedStates::forgetReplaced() {
  // A close or size change whose answer is not known may have left one of
  // them.
  if (unanswered_ || replaced_.empty()) return;
  std::vector<std::string> kept;
  for (const std::string& content : durable_) {
    if (!replaced(content)) kept.push_back(content);
  }
  if (!kept.empty()) durable_ = std::move(kept);
  replaced_.clear();
  std::erase_if(written_, [](const Written& written) { return written.joined; });
}

std::uint64_t ExpectedStates::beginningOf(std::uint64_t size) const {
  std::uint64_t end = std::min(base_, size);
  for (const auto& [start, stop] : pages_) {
    if (start > end) break;
    end = std::max(end, stop);
  }
  return std::min(end, size);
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
  const std::uint64_t pages = gathered();
  Written written{now, rewriting_, beginningOf(now.size()), rewriteFrom_, pages > kFileGathering, pages > kFileCap};
  written.gapAfterCut = pages > 0 && written.beginning <= written.from;
  if (!written_.empty() && written_.back().content == now && written_.back().rewriting == rewriting_) {
    Written& last = written_.back();
    last.beginning = std::max(last.beginning, written.beginning);
    last.from = std::min(last.from, written.from);
    last.passed = last.passed || written.passed;
    last.capped = last.capped || written.capped;
    last.gapAfterCut = last.gapAfterCut || written.gapAfterCut;
    return;
  }
  written_.push_back(std::move(written));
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
  // What a save whose release may still be on its way replaced counts for
  // nothing: an open now joins that save, one unit with it.
  return std::all_of(durable_.begin(), durable_.end(),
                     [&](const std::string& content) { return content.empty() || replaced(content); });
}

ExpectedStates::Held ExpectedStates::opened(bool writing) {
  const Held held{shortest(), longest()};
  // What the file held when its writers began: bytes they append after
  // are theirs to cut, no version the file had.
  if (writing && !writer_) begun_ = held;
  if (writing) writer_ = true;
  // An empty file that was never published starts a new file's unit at
  // its next writing open; whether it was published is not known here.
  if (writing && !rewriting_ && nothingToLose()) maybeUnit_ = true;
  return held;
}

void ExpectedStates::changed(const std::string& now, std::uint64_t at, std::uint64_t length) {
  held(at, length);
  wrote(now);
}

void ExpectedStates::cut(const std::string& now, bool opening, std::optional<Held> begun) {
  if (!rewriting_) {
    // Certainly a rewrite when every version the volume may hold loses
    // bytes the file held when its writers began (an open that truncates:
    // bytes it holds); perhaps one when only some do. What a sync
    // installed of the writes under way is none of them. The bytes the
    // cutting open found count too (another open's appended bytes are a
    // version it saves over), where the volume takes them: perhaps.
    auto [begunShortest, begunLongest] = writer_ && !opening ? begun_ : Held{std::string::npos, std::string::npos};
    if (begun && !opening) {
      begunShortest = std::min(begunShortest, begun->first);
      begunLongest = std::max(begunLongest, begun->second);
    }
    const bool dropsSome = std::any_of(durable_.begin(), durable_.end(), [&](const std::string& content) {
      return content.size() > now.size() && !bySync(content);
    });
    if (now.size() < shortest() && now.size() < begunShortest) {
      rewriting_ = true;
      rewriteFrom_ = now.size();
    } else if (dropsSome && now.size() < begunLongest) {
      maybeUnit_ = true;
    }
  } else {
    rewriteFrom_ = std::min<std::uint64_t>(rewriteFrom_, now.size());
  }
  // The zeros a cut that grows the file sets are none of the writes.
  base_ = std::min<std::uint64_t>(base_, now.size());
  if (now.empty()) damaged_ = false;
  cutPages(now.size());
  wrote(now);
}

void ExpectedStates::truncatedByPath(const std::string& now, bool answered) {
  // During a rewrite its writers gather, the size change joins it, ending
  // with it: a crash still leaves the version the rewrite replaces, whole.
  // A new file no writer opened yet gathers nothing to join.
  const bool joins = rewriting_ && writer_;
  if (now.empty()) damaged_ = false;
  // What was installed may hold writes not yet ended (an upload of the
  // file takes what its writers wrote so far, a beginning a crash may
  // leave): the size change is made on that too. Joined, it is a cut of
  // the writes, and the zeros it adds none of them; made on the version
  // the volume holds, they are that version's.
  std::vector<Written> madeOn;
  for (const Written& written : written_) {
    Written resized = written;
    resized.content.resize(now.size(), '\0');
    resized.beginning = !joins && now.size() > written.content.size() ? now.size()
                                                                        : std::min<std::uint64_t>(written.beginning,
                                                                                                  now.size());
    madeOn.push_back(std::move(resized));
  }
  for (Written& written : madeOn) {
    const auto same = std::find_if(written_.begin(), written_.end(), [&](const Written& held) {
      return held.content == written.content && held.rewriting == written.rewriting;
    });
    if (same == written_.end()) {
      written_.push_back(std::move(written));
    } else {
      same->beginning = std::max(same->beginning, written.beginning);
    }
  }
  if (joins) {
    rewriteFrom_ = std::min<std::uint64_t>(rewriteFrom_, now.size());
    base_ = std::min<std::uint64_t>(base_, now.size());
  } else {
    // A rewrite whose release may still be on its way is joined too: what
    // it replaced stays whole, and is no version the size change is made
    // on.
    std::vector<std::string> resized;
    for (std::string content : durable_) {
      if (replaced(content)) continue;
      content.resize(now.size(), '\0');
      resized.push_back(std::move(content));
    }
    // Perhaps a rewrite: then it may have joined it, the versions kept.
    if (answered && !maybeUnit_ && !rewriting_) {
      std::erase_if(durable_, [&](const std::string& content) { return !replaced(content); });
    }
    if (!answered) unanswered_ = true;
    // Made on what was installed: writes not yet ended wait for their
    // close or fsync.
    for (const std::string& content : resized) add(content);
    for (const std::string& content : durable_) mayPublish(content);
    base_ = now.size();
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
    // Opened before the release of the file's last rewrite was taken in,
    // the open joined that rewrite, and its close ends nothing.
    knownKeepingReplaced(now);
  }
}

void ExpectedStates::released(const std::string& now) {
  // Its end is installed once the release is taken in; until then a crash
  // may leave what the writes replace.
  if (rewriting_ || maybeUnit_) {
    for (const std::string& content : durable_) {
      if (content != now) replaced_.insert(digestOf(content));
    }
  }
  add(now);
  mayPublish(now);
  rewriting_ = false;
  maybeUnit_ = false;
  writer_ = false;
  pages_.clear();
  base_ = now.size();
}

void ExpectedStates::synced(const std::string& now, bool writing) {
  if (!writing && rewriting_) return;
  if (!writing && maybeUnit_) {
    // Perhaps a rewrite, left to its writers; perhaps not, then ended.
    add(now);
    mayPublish(now);
    return;
  }
  // A reader's fsync leaves a rewrite whose release may still be on its
  // way to that release.
  if (writing) {
    known(now);
  } else {
    knownKeepingReplaced(now);
  }
  mayPublish(now);
  rewriting_ = false;
  maybeUnit_ = false;
}

void ExpectedStates::syncRan(const std::string& now, bool succeeded, bool writing) {
  if (writer_) {
    if (!writing && !rewriting_) forgetReplaced();
    // Appended or written in place: installed as a version. A rewrite, or
    // a new file's writes, stay for their end.
    if (rewriting_) {
      // Past what the file gathers, what followed its first installation
      // goes in.
      if (!written_.empty() && written_.back().passed) written_.back().spread = true;
      return;
    }
    if (std::find(durable_.begin(), durable_.end(), now) == durable_.end()) bySync_.insert(digestOf(now));
    add(now);
    mayPublish(now);
    // Zeros a cut set are that version's.
    base_ = std::max<std::uint64_t>(base_, now.size());
    return;
  }
  statusSeen(now, writing);
  if (succeeded && !writing && !unanswered_) mayPublish(now);
}

void ExpectedStates::statusSeen(const std::string& now, bool writing) {
  if (writing || unanswered_) return;
  if (writer_) {
    if (!rewriting_) forgetReplaced();
    return;
  }
  // Nothing under way, every release taken in: durable as it stands.
  known(now);
  rewriting_ = false;
  maybeUnit_ = false;
}

bool ExpectedStates::mayHoldAfterCrash(const std::string& found, bool damaged, bool pastTotal) const {
  if (std::find(durable_.begin(), durable_.end(), found) != durable_.end()) return true;
  if (!damaged) return false;
  // Writes in place, which a close answered for up to the file's length:
  // the pages the kernel sent and the volume installed ahead of their end
  // (in whatever order it sent them) stay over the version the file had,
  // the rest of that version with them.
  if (partlyWrittenOver(found)) return true;
  // A beginning of what was written, installed ahead of its end.
  const std::size_t kept = shortest();
  return std::any_of(written_.begin(), written_.end(), [&](const Written& written) {
    if (!std::string_view(written.content).starts_with(found) || found.size() > written.beginning) return false;
    if (!written.rewriting) return found.size() >= kept;
    // A rewrite whose cut drops nothing the volume holds goes in as it
    // comes (a sync, an upload).
    const bool dropsNothing = std::any_of(durable_.begin(), durable_.end(), [&](const std::string& content) {
      return content.size() <= written.from;
    });
    if (dropsNothing) return true;
    // Past what a file or all files gather, an installation ahead takes the
    // cut with the gathered bytes that continue it: the cut alone is left
    // only where none did (a gap right after it), never where a version was
    // replaced by bytes that followed it at once.
    if (written.capped || pastTotal) {
      return found.size() > written.from || (found.size() == written.from && written.gapAfterCut);
    }
    // Otherwise only past what the file gathers: 8 MiB of its bytes in
    // file order, from where it began (bytes written below that first).
    return written.passed && found.size() >= kFileGathering &&
           (written.spread || found.size() <= written.from + kFileGathering);
  });
}

bool ExpectedStates::partlyWrittenOver(const std::string& found) const {
  if (found.size() < shortest()) return false;
  constexpr std::size_t page = 4096;
  const auto holds = [&](const std::string& content, std::size_t at, std::string_view piece) {
    return content.size() >= at + piece.size() && std::string_view(content).substr(at, piece.size()) == piece;
  };
  for (std::size_t at = 0; at < found.size(); at += page) {
    const std::string_view piece = std::string_view(found).substr(at, page);
    const bool kept = std::any_of(durable_.begin(), durable_.end(),
                                  [&](const std::string& content) { return holds(content, at, piece); });
    if (kept) continue;
    if (std::none_of(written_.begin(), written_.end(), [&](const Written& written) {
          return !written.rewriting && holds(written.content, at, piece);
        })) {
      return false;
    }
  }
  return true;
}

void ExpectedStates::recovered(const std::string& found, bool damaged) {
  writer_ = false;
  known(found);
  damaged_ = damaged;
  mayPublish(found);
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

std::vector<std::size_t> ExpectedStates::publishableSizes() const {
  std::vector<std::size_t> sizes;
  for (const auto& [hash, size] : publishable_) sizes.push_back(size);
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

void ExpectedStates::published(const std::string& content) {
  // Nothing is open: a sync leaves nothing pending only once every end
  // of the file's writes has been taken in.
  known(content);
  rewriting_ = false;
  maybeUnit_ = false;
  writer_ = false;
  damaged_ = false;
  publishable_ = {digestOf(content)};
  confirmed_ = true;
}

}  // namespace riduve::tools
