/*
 * Replays lists of events against FailureEpisodes and compares the lines that reach a log file.
 * linesOf() sends the logger to a fresh directory, feeds the events to a new object and reads the
 * file back without time and process id. One test runs a table of short histories, the other goes
 * past kOpenLimit.
 */
#include "platform/log/failure_episodes.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace riduve {
namespace {

using Level = Logger::Level;

// One call: a failure of `work` (with `failure` and `level`), or a success
// of it when `failure` is empty.
struct Event {
  std::string work;
  std::string failure;
  Level level = Level::notice;
};

// The lines `events` log, each as "<level> <message>".
std::vector<std::string> linesOf(const std::vector<Event>& events) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/riduve-episodes-XXXXXX";
  const std::filesystem::path state = mkdtemp(pattern);
  // Nothing listens at the socket path in this new directory; the lines are read back from the
  // file below it.
  Logger::configure("riduve-episodes-test", false, {state / "no-log-socket", state});
  {
    FailureEpisodes episodes(Logger("s", "c"));
    for (const Event& event : events) {
      if (event.failure.empty()) {
        episodes.succeeded(event.work);
      } else {
        episodes.failed(event.work, event.failure, event.level);
      }
    }
  }
  std::vector<std::string> lines;
  std::ifstream in(state / "riduve" / "riduve-episodes-test.log");
  for (std::string line; std::getline(in, line);) {
    // "<time> <program>[<pid>] <level> [s:c] <message>"
    const std::size_t level = line.find("] ") + 2;
    // The level starts two characters after the "]" of the process id, and 7 is the length of "
    // [s:c] ". So "T p[7] notice [s:c] hi" has its level at 7 and its tag at 13, and gives "notice
    // hi".
    const std::size_t tag = line.find(" [s:c] ", level);
    lines.push_back(line.substr(level, tag - level) + " " + line.substr(tag + 7));
  }
  std::filesystem::remove_all(state);
  // Configures the logger again without the directory just removed, since its settings outlast
  // this call.
  Logger::configure("riduve-episodes-test", true);
  return lines;
}

TEST(FailureEpisodesTest, AFailureLogsWhenItStartsAndWhenItClears) {
  // The empty failure text makes both of these successes.
  const Event upload{"upload", ""}, refresh{"refresh", ""};
  const Event down{"upload", "transport: cannotConnectToHost"};
  // Differs from `down` in level as well, which shows that each closing line uses the level of its
  // own episode.
  const Event changed{"upload", "entry changed: Resource temporarily unavailable", Level::info};
  const struct {
    const char* what;
    std::vector<Event> events;
    std::vector<std::string> lines;
  } cases[] = {
      {"one failure", {down, upload},
       {"notice upload failing, retrying: transport: cannotConnectToHost",
        "notice upload works again after 1 failed attempt: transport: cannotConnectToHost"}},
      {"repeats are counted, not logged", {down, down, down, upload},
       {"notice upload failing, retrying: transport: cannotConnectToHost",
        "notice upload works again after 3 failed attempts: transport: cannotConnectToHost"}},
      {"a success with nothing failing", {upload, upload}, {}},
      {"an episode never cleared", {down, down}, {"notice upload failing, retrying: transport: cannotConnectToHost"}},
      {"another failure during an episode, at its own level", {down, changed, down, changed, down, upload},
       {"notice upload failing, retrying: transport: cannotConnectToHost",
        "info upload failing, retrying: entry changed: Resource temporarily unavailable",
        "notice upload works again after 3 failed attempts: transport: cannotConnectToHost",
        "info upload works again after 2 failed attempts: entry changed: Resource temporarily unavailable"}},
      {"another work's success clears nothing", {down, refresh, down, upload},
       {"notice upload failing, retrying: transport: cannotConnectToHost",
        "notice upload works again after 2 failed attempts: transport: cannotConnectToHost"}},
      {"a failure after the clearing starts anew", {down, upload, down},
       {"notice upload failing, retrying: transport: cannotConnectToHost",
        "notice upload works again after 1 failed attempt: transport: cannotConnectToHost",
        "notice upload failing, retrying: transport: cannotConnectToHost"}},
  };
  // Each case gets its own FailureEpisodes, so no count carries over, and c.what names the case
  // that fails.
  for (const auto& c : cases) {
    EXPECT_EQ(linesOf(c.events), c.lines) << c.what;
  }
}

// Failures whose text never repeats (a detail that changes each time)
// cannot pile up episodes: past the limit each is logged, none is kept.
TEST(FailureEpisodesTest, FailuresPastTheLimitAreLoggedEachTime) {
  std::vector<Event> events;
  // The bound is inclusive: with a limit of 16 this makes 17 different failures, where 0 to 15
  // fill the list and 16 finds no room.
  for (std::size_t i = 0; i <= FailureEpisodes::kOpenLimit; ++i) {
    events.push_back({"upload", "failure " + std::to_string(i)});
  }
  // Repeats the failure that found no room. With an open episode it would only be counted; here it
  // must log a second line.
  events.push_back(events.back());
  events.push_back({"upload", ""});
  const std::vector<std::string> lines = linesOf(events);
  // For a limit of 16 that is 16 opening lines, 2 for "failure 16" and 16 closing lines, 34 in
  // all.
  ASSERT_EQ(lines.size(), 2 * FailureEpisodes::kOpenLimit + 2);
  const std::string past = "notice upload failing, retrying: failure " + std::to_string(FailureEpisodes::kOpenLimit);
  EXPECT_EQ(lines[FailureEpisodes::kOpenLimit], past);
  EXPECT_EQ(lines[FailureEpisodes::kOpenLimit + 1], past);
  // Closing lines follow the opening order, so the last belongs to "failure 15", the last one
  // stored; "failure 16" gets none.
  EXPECT_EQ(lines.back(), "notice upload works again after 1 failed attempt: failure " +
                              std::to_string(FailureEpisodes::kOpenLimit - 1));
}

}  // namespace
}  // namespace riduve
