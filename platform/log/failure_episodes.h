// Failures that a retry is expected to clear (the service out of reach,
// an entry that changed under an upload), logged as episodes instead of
// once per attempt: the first failure of a kind starts an episode and logs
// one line; repeats of it are only counted; the next success of the same
// work ends every episode of that work with one line that gives the count.
//
//   FailureEpisodes episodes(Logger("app.riduve.Riduve", "journal"));
//   episodes.failed("upload", error.what(), Logger::Level::notice);
//   episodes.succeeded("upload");
//
// `work` names what was tried ("upload", "refresh"); `failure` describes
// what went wrong and tells episodes of one work apart, so a new kind of
// failure during an episode still gets its line. At most kOpenLimit
// episodes are kept open; a failure beyond them is logged every time.
// Any thread; lines are written with the mutex released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"

namespace riduve {

class FailureEpisodes {
 public:
  static constexpr std::size_t kOpenLimit = 16;

  explicit FailureEpisodes(Logger log);
  FailureEpisodes(const FailureEpisodes&) = delete;
  FailureEpisodes& operator=(const FailureEpisodes&) = delete;

  // A failure of `work`: logged at `level` when it starts an episode,
  // counted when one of the same work and failure is open.
  void failed(std::string_view work, std::string_view failure, Logger::Level level);
  // A success of `work`: ends its open episodes, each with a line at the
  // level it started with.
  void succeeded(std::string_view work);

 private:
  struct Episode {
    std::string work;
    std::string failure;
    Logger::Level level;
    std::uint64_t failures;
  };

  const Logger log_;
  std::mutex mutex_;
  std::vector<Episode> open_;  // guarded by mutex_
};

}  // namespace riduve
