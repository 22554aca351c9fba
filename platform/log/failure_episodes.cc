/*
 * Keeps a list of open episodes, each a pair of work and failure with a count. failed() adds to
 * the count or opens an episode, and succeeded() takes out those of its work and reports them.
 */
#include "platform/log/failure_episodes.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace riduve {

FailureEpisodes::FailureEpisodes(Logger log) : log_(std::move(log)) {}

void FailureEpisodes::failed(std::string_view work, std::string_view failure, Logger::Level level) {
  {
    const std::lock_guard lock(mutex_);
    const auto open = std::find_if(open_.begin(), open_.end(), [&](const Episode& episode) {
      return episode.work == work && episode.failure == failure;
    });
    if (open != open_.end()) {
      ++open->failures;
      return;
    }
    // With the list full the failure is still logged below but not stored, so no closing line will
    // mention it.
    if (open_.size() < kOpenLimit) open_.push_back({std::string(work), std::string(failure), level, 1});
  }
  const std::string workText(work), failureText(failure);
  log_.at(level, "%s failing, retrying: %s", workText.c_str(), failureText.c_str());
}

void FailureEpisodes::succeeded(std::string_view work) {
  std::vector<Episode> ended;
  {
    const std::lock_guard lock(mutex_);
    // The stable partition keeps the closing lines in the order in which the episodes began.
    const auto kept = std::stable_partition(open_.begin(), open_.end(),
                                            [&](const Episode& episode) { return episode.work != work; });
    std::move(kept, open_.end(), std::back_inserter(ended));
    open_.erase(kept, open_.end());
  }
  for (const Episode& episode : ended) {
    log_.at(episode.level, "%s works again after %llu failed attempt%s: %s", episode.work.c_str(),
            static_cast<unsigned long long>(episode.failures), episode.failures == 1 ? "" : "s",
            episode.failure.c_str());
  }
}

}  // namespace riduve
