/*
 * Tests the sharing preference, the user identifier, the signals of events, and the recorder with
 * its client, mostly against real files. The fixture gives each test a fresh temporary root and
 * names a directory below it without creating it. Tests put files there by hand or through the
 * preference, call the code, then check both its answer and what is left on disk. The recorder
 * tests watch either a capturing function or the state of the client.
 */
#include "shared/foundation/analytics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace riduve {
namespace {

class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array; afterwards it
    // holds the path that was made.
    char pattern[] = "/tmp/riduve-analytics-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Left uncreated on purpose: the "missing" case and the development-build test depend on its
    // absence.
    directory_ = root_ / "group";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Replaces the whole file, and makes the directory first so that a case can call it right after
  // the directory was removed.
  void write(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(directory_);
    std::ofstream(directory_ / name, std::ios::binary) << bytes;
  }
  // Gives an empty string when the file cannot be opened, and follows a link to the bytes of its
  // target.
  std::string read(const std::string& name) const {
    std::ifstream in(directory_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    if (!std::filesystem::exists(directory_)) return found;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) found.push_back(entry.path().filename());
    // Directory order is unspecified; sorting lets tests compare with an exact list, in which a
    // leftover file would also show.
    std::sort(found.begin(), found.end());
    return found;
  }

  std::filesystem::path root_;
  std::filesystem::path directory_;
};

// A missing file counts as sharing on, while a file that is present but unusable counts as off.
TEST_F(AnalyticsTest, TheSettingsFileDecidesWhetherSharingIsOn) {
  const std::string settings(RiduveAnalyticsPreference::kSettingsName);
  const std::string enabledTrue = R"({"enabled":true})";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool enabled;
  };
  // The enabled text has 16 characters, so 1008 or 1009 spaces bring it to 1024 or 1025 bytes.
  // Trailing spaces are valid JSON, which leaves the length as the only difference between those
  // two cases.
  const std::vector<Case> cases = {
      {"missing", [] {}, true},
      {"1024 bytes", [&] { write(settings, enabledTrue + std::string(1024 - enabledTrue.size(), ' ')); }, true},
      {"1025 bytes", [&] { write(settings, enabledTrue + std::string(1025 - enabledTrue.size(), ' ')); }, false},
      {"another key too", [&] { write(settings, R"({"enabled":true,"other":1})"); }, true},
      {"no key", [&] { write(settings, "{}"); }, false},
      {"a text", [&] { write(settings, R"({"enabled":"yes"})"); }, false},
      {"off", [&] { write(settings, R"({"enabled":false})"); }, false},
      {"empty", [&] { write(settings, ""); }, false},
      {"not JSON", [&] { write(settings, R"({"enabled":tru)"); }, false},
      {"an array", [&] { write(settings, "[true]"); }, false},
      {"a directory", [&] { std::filesystem::create_directories(directory_ / settings); }, false},
      {"a link to an enabled file",
       [&] {
         // The target would count as enabled if read, so the expected false shows that the link
         // itself is refused.
         write("elsewhere", enabledTrue);
         std::filesystem::create_symlink(directory_ / "elsewhere", directory_ / settings);
       },
       false},
      {"a FIFO",
       [&] {
         std::filesystem::create_directories(directory_);
         // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
         // plain blocking open would hang the test.
         ASSERT_EQ(::mkfifo((directory_ / settings).c_str(), 0600), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without the directory, so nothing made by the one before can affect it.
    std::filesystem::remove_all(directory_);
    c.make();
    EXPECT_EQ(RiduveAnalyticsPreference(directory_).isEnabled(), c.enabled);
  }
}

TEST_F(AnalyticsTest, SavingWritesTheCompactSettingsAndTellsObservers) {
  // Neither this directory nor its parent exists yet, so saving has to create both levels.
  const RiduveAnalyticsPreference preference(directory_ / "deeper");
  // Declared before the observation, and so destroyed after it, because the callback holds a
  // reference to it.
  std::vector<std::filesystem::path> told;
  auto observation = RiduveAnalyticsPreference::observeDidChange([&](const auto& file) { told.push_back(file); });
  preference.setEnabled(false);
  std::ifstream in(preference.settingsFile(), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(bytes, R"({"enabled":false})");
  EXPECT_EQ(bytes.size(), 17u);
  EXPECT_FALSE(preference.isEnabled());
  struct stat st {};
  ASSERT_EQ(::stat(preference.directory().c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  preference.setEnabled(true);
  EXPECT_TRUE(preference.isEnabled());
  // One notice per save, each carrying the path of the settings file.
  EXPECT_EQ(told, (std::vector<std::filesystem::path>{preference.settingsFile(), preference.settingsFile()}));
}

TEST_F(AnalyticsTest, AFailedSaveKeepsThePreviousSettingAndTellsNoOne) {
  const RiduveAnalyticsPreference preference(directory_);
  preference.setEnabled(true);
  int told = 0;
  // Registered after the first save, so that save is not counted and the expected total is 0.
  auto observation = RiduveAnalyticsPreference::observeDidChange([&](const auto&) { ++told; });
  // A container that cannot take the file: the settings' name is a
  // non-empty directory.
  std::filesystem::remove(preference.settingsFile());
  std::filesystem::create_directories(preference.settingsFile() / "x");
  EXPECT_THROW(preference.setEnabled(false), std::system_error);
  EXPECT_EQ(told, 0);
  // Only the obstructing directory remains: the failed save must leave no temporary file beside
  // it.
  EXPECT_EQ(names(), (std::vector<std::string>{"analytics-settings.json"}));
}

TEST_F(AnalyticsTest, TheUserIdentifierIsMadeOnceAndRefusedWhenNotCanonical) {
  const RiduveAnalyticsPreference preference(directory_);
  const std::string first = preference.userIdentifier();
  EXPECT_EQ(first.size(), 36u);
  // A second call must return the stored identifier, not make a new one.
  EXPECT_EQ(preference.userIdentifier(), first);
  struct stat st {};
  ASSERT_EQ(::stat((directory_ / "analytics-user-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), (std::vector<std::string>{"analytics-user-id"}));

  std::string lower = first;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> refused = {
      {"lower case", [&] { write("analytics-user-id", lower); }},
      {"a line feed after it", [&] { write("analytics-user-id", first + "\n"); }},
      {"empty", [&] { write("analytics-user-id", ""); }},
      {"a link",
       [&] {
         write("elsewhere", first);
         std::filesystem::create_symlink(directory_ / "elsewhere", directory_ / "analytics-user-id");
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((directory_ / "analytics-user-id").c_str(), 0600), 0); }},
  };
  // These cases reuse the preference object that already returned a valid identifier, so they also
  // show that the file is looked at again on a later call.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(directory_);
    // The link and FIFO cases do not create parent directories themselves, so the directory has to
    // exist before they run.
    std::filesystem::create_directories(directory_);
    c.make();
    // Reading the FIFO here would block for lack of a writer, so its content is skipped both
    // before and after the call. Comparing with a std::string compares the text, not the pointers.
    const std::string before = c.what == std::string("a FIFO") ? "" : read("analytics-user-id");
    EXPECT_THROW(preference.userIdentifier(), std::system_error);
    if (c.what != std::string("a FIFO")) {
      EXPECT_EQ(read("analytics-user-id"), before);  // never rewritten
    }
  }
}

TEST_F(AnalyticsTest, TwoProcessesAgreeOnOneIdentifierAndOneFile) {
  // Each round starts without the directory, so both processes race to create it and the
  // identifier; ten rounds give a clash more chances to appear.
  for (int round = 0; round < 10; ++round) {
    std::filesystem::remove_all(directory_);
    int pipes[2][2];
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(::pipe(pipes[i]), 0);
      children[i] = ::fork();
      ASSERT_GE(children[i], 0);
      // The child must leave through _exit: returning would run the rest of the test and the
      // fixture's TearDown in a second process, deleting files still in use. Status 2 means the
      // call threw, 3 that the write fell short.
      if (children[i] == 0) {
        std::string id;
        try {
          id = RiduveAnalyticsPreference(directory_).userIdentifier();
        } catch (...) {
          ::_exit(2);
        }
        const bool written = ::write(pipes[i][1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
        ::_exit(written ? 0 : 3);
      }
      ::close(pipes[i][1]);
    }
    std::set<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      char buffer[64];
      // The parent has closed its write end, so a child that dies before writing yields 0 here
      // instead of a hang. The buffer exceeds 36 bytes, so an identifier that is too long shows up
      // in the count.
      const ssize_t n = ::read(pipes[i][0], buffer, sizeof buffer);
      ::close(pipes[i][0]);
      int status = 0;
      ::waitpid(children[i], &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      ASSERT_EQ(n, 36);
      ids.insert(std::string(buffer, 36));
    }
    // The set merges equal texts, so a size of 1 means both processes got the same identifier.
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(names(), (std::vector<std::string>{"analytics-user-id"}));
  }
}

TEST(AnalyticsEvent, EachEventBecomesItsSignal) {
  using E = RiduveAnalyticsEvent;
  using P = std::map<std::string, std::string>;
  struct Case {
    E event;
    const char* name;
    P parameters;
  };
  // The setup rows cover all four steps and both modes, and the operation rows all three
  // operations and all four outcomes, so a misplaced entry in those tables is noticed. Whole maps
  // are compared, so an extra parameter fails too.
  const std::vector<Case> cases = {
      {E::setup(E::SetupStep::started, E::SetupMode::recover), "Riduve.Setup.stepReached",
       P{{"step", "started"}, {"mode", "recover"}, {"source", "app"}}},
      {E::setup(E::SetupStep::backupVerified, E::SetupMode::create), "Riduve.Setup.stepReached",
       P{{"step", "backupVerified"}, {"mode", "create"}, {"source", "app"}}},
      {E::setup(E::SetupStep::finderConnected, E::SetupMode::create), "Riduve.Setup.stepReached",
       P{{"step", "finderConnected"}, {"mode", "create"}, {"source", "app"}}},
      {E::setup(E::SetupStep::completed, E::SetupMode::recover), "Riduve.Setup.stepReached",
       P{{"step", "completed"}, {"mode", "recover"}, {"source", "app"}}},
      {E::operationFinished(E::Operation::delete_, E::OperationOutcome::cancelled), "Riduve.Files.operationFinished",
       P{{"operation", "delete"}, {"outcome", "cancelled"}, {"source", "fskit"}}},
      {E::confirmedOperation(E::Operation::update), "Riduve.Files.operationFinished",
       P{{"operation", "update"}, {"outcome", "confirmed"}, {"source", "fskit"}}},
      {E::operationFinished(E::Operation::create, E::OperationOutcome::blocked), "Riduve.Files.operationFinished",
       P{{"operation", "create"}, {"outcome", "blocked"}, {"source", "fskit"}}},
      {E::fetch(E::FetchOutcome::blocked), "Riduve.Files.fetchFinished", P{{"outcome", "blocked"}, {"source", "fskit"}}},
      {E::fetch(E::FetchOutcome::succeeded), "Riduve.Files.fetchFinished",
       P{{"outcome", "succeeded"}, {"source", "fskit"}}},
      {E::operationFinished(E::Operation::update, E::OperationOutcome::failed), "Riduve.Files.operationFinished",
       P{{"operation", "update"}, {"outcome", "failed"}, {"source", "fskit"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.event.signalName(), c.name);
    EXPECT_EQ(c.event.parameters(), c.parameters);
  }
}

TEST_F(AnalyticsTest, OnlyAProductionBuildWithSharingOnSends) {
  struct Sent {
    std::string name;
    std::map<std::string, std::string> parameters;
  };
  std::vector<Sent> sent;
  // Takes the place of sending, and copies the name because a string_view does not own its text.
  auto capture = [&](std::string_view name, const std::map<std::string, std::string>& parameters) {
    sent.push_back({std::string(name), parameters});
  };
  const auto event = RiduveAnalyticsEvent::fetch(RiduveAnalyticsEvent::FetchOutcome::failed);

  RiduveAnalyticsClient client;
  RiduveAnalyticsRecorder development(RiduveAnalyticsPreference(directory_), false, client, capture);
  development.record(event);
  EXPECT_TRUE(sent.empty());

  // Differs from the development recorder only in the flag. No settings file exists yet, so
  // sharing is on by default.
  RiduveAnalyticsRecorder production(RiduveAnalyticsPreference(directory_), true, client, capture);
  production.record(event);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "Riduve.Files.fetchFinished");
  // Saved through a separate preference object, so the existing recorder must notice the change by
  // the next event.
  RiduveAnalyticsPreference(directory_).setEnabled(false);
  production.record(event);
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(AnalyticsTest, ADevelopmentBuildCreatesNoFileAndNeverConfiguresTheClient) {
  RiduveAnalyticsClient client;
  // No capture function is passed, so the effect is checked on the client itself.
  RiduveAnalyticsRecorder development(RiduveAnalyticsPreference(directory_), false, client);
  development.record(RiduveAnalyticsEvent::setup(RiduveAnalyticsEvent::SetupStep::started,
                                                 RiduveAnalyticsEvent::SetupMode::create));
  EXPECT_FALSE(client.configured());
  EXPECT_FALSE(std::filesystem::exists(directory_));
}

TEST_F(AnalyticsTest, TheClientIsConfiguredOnceWithTheUserAndFollowsThePreference) {
  RiduveAnalyticsClient client;
  RiduveAnalyticsRecorder production(RiduveAnalyticsPreference(directory_), true, client);
  const auto event = RiduveAnalyticsEvent::setup(RiduveAnalyticsEvent::SetupStep::completed,
                                                 RiduveAnalyticsEvent::SetupMode::create);
  // An identifier that cannot be read drops the event and leaves the client
  // unconfigured; the next event tries again.
  write("analytics-user-id", "not an identifier");
  production.record(event);
  EXPECT_FALSE(client.configured());
  std::filesystem::remove(directory_ / "analytics-user-id");
  production.record(event);
  ASSERT_TRUE(client.configured());
  // The second event created the identifier file, and the client must carry exactly its content.
  EXPECT_EQ(client.configuration()->defaultUser, read("analytics-user-id"));
  EXPECT_EQ(client.configuration()->applicationIdentifier, "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(client.configuration()->sendsSessionStart);
  EXPECT_FALSE(client.configuration()->keepsSessionStatistics);
  EXPECT_FALSE(client.disabled());
  RiduveAnalyticsPreference(directory_).setEnabled(false);
  // No event is recorded between the change and the check, so this call alone must bring the
  // client into line.
  production.applySharingPreference();
  EXPECT_TRUE(client.disabled());
  RiduveAnalyticsPreference(directory_).setEnabled(true);
  // Here recording an event must leave the client enabled again, without an explicit
  // applySharingPreference.
  production.record(event);
  EXPECT_FALSE(client.disabled());
}

}  // namespace
}  // namespace riduve
