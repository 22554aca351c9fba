#include "app/status/finder_sidebar.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>

namespace riduve {
namespace {

namespace fs = std::filesystem;

const RiduveSidebarIdentity kIdentity{"app.riduve.Riduve", "riduve", "/home/u/Riduve Files"};

// A channel in memory: records every post; an agent stand-in answers the
// refresh requests whose token it is told to answer.
class FakeChannel {
 public:
  // Both functions capture `this`, so the fake has to outlive every handshake built over the
  // channel, including a cancelled one still leaving its worker.
  SidebarHandshake::Channel channel() {
    return {[this](const std::string& name, const std::string& payload) { post(name, payload); },
            [this](const std::string& name, std::function<void(std::string)> onNotice) -> std::shared_ptr<void> {
              std::lock_guard lock(mutex_);
              const int id = next_++;
              watchers_[id] = {name, std::move(onNotice)};
              // The handle points at nothing and exists for its deleter, which shared_ptr runs
              // even for a null pointer. Dropping the last copy erases the watcher. The deleter
              // takes the mutex, so a handle must not be released while this thread holds it.
              return std::shared_ptr<void>(nullptr, [this, id](void*) {
                std::lock_guard lock(mutex_);
                watchers_.erase(id);
              });
            }};
  }

  // Answer refresh requests: with the token itself, or with `other`.
  void answer(bool yes, std::optional<std::string> other = std::nullopt) {
    // Each call replaces both settings, so a plain answer(true) also forgets a foreign token set
    // earlier.
    std::lock_guard lock(mutex_);
    answer_ = yes;
    other_ = std::move(other);
  }
  void clearPosts() {
    std::lock_guard lock(mutex_);
    posts_.clear();
  }
  std::vector<std::pair<std::string, std::string>> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  std::size_t watchers() const {
    std::lock_guard lock(mutex_);
    return watchers_.size();
  }

 private:
  void post(const std::string& name, const std::string& payload) {
    std::vector<std::function<void(std::string)>> deliver;
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      posts_.emplace_back(name, payload);
      // The post is recorded before this test, so unanswered requests still count towards the
      // expected number of attempts.
      if (!answer_ || name != kIdentity.refreshName()) return;
      reply = other_.value_or(payload);
      for (const auto& [id, watcher] : watchers_) {
        if (watcher.first == kIdentity.readyName()) deliver.push_back(watcher.second);
      }
    }
    // The callbacks are copies, called after the lock is released: one that posted again or ended
    // its watch would otherwise lock the same non-recursive mutex twice.
    for (const auto& callback : deliver) callback(reply);
  }

  // Guards the members below, because posts arrive on a worker while the test reads them on its
  // own thread.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> posts_;
  std::map<int, std::pair<std::string, std::function<void(std::string)>>> watchers_;
  // Ids are not reused, so releasing an old handle cannot erase a newer watcher.
  int next_ = 0;
  bool answer_ = false;
  std::optional<std::string> other_;
};

class FinderSidebarTest : public ::testing::Test {
 protected:
  FakeChannel fake;
  // Outcomes in order of arrival. A nullopt element is a reported success, whereas an empty vector
  // means that nothing was reported.
  std::vector<std::optional<std::string>> notices;
  std::optional<fs::path> mounted = "/home/u/Riduve";
  bool enabled = true;
  // Last, so it goes first: its end joins the workers (a cancelled
  // handshake may still be on its way out) while what they use is there.
  PlainLoop loop;

  // `mounted` and `enabled` are read when the worker asks for them, not when the bridge is built,
  // so a test can change them in between. The clock is held by reference and must outlive the
  // handshake.
  std::shared_ptr<RiduveFinderSidebar> bridge(Clock& clock) {
    SidebarHandshake handshake(fake.channel(), [] { return std::optional(kIdentity); }, [this] { return enabled; },
                               clock);
    return RiduveFinderSidebar::create([this] { return mounted; },
                                       [handshake](const Uuid& token) { handshake(token); },
                                       [this](std::optional<std::string> text) { notices.push_back(std::move(text)); });
  }
  void settle(const std::shared_ptr<RiduveFinderSidebar>& sidebar) {
    loop.runUntil([&] { return !sidebar->running(); });
    // Runs what is still queued after the task has ended, so that a surplus notice would show up
    // in the expectations.
    loop.runPending();
  }
};

TEST_F(FinderSidebarTest, AnsweredHandshakeClearsTheNotice) {
  ManualClock clock;
  fake.answer(true);
  auto sidebar = bridge(clock);
  sidebar->refresh("/home/u/Riduve");
  sidebar->refresh("/home/u/Riduve");  // the same root changes nothing
  settle(sidebar);
  EXPECT_EQ(notices, std::vector<std::optional<std::string>>{std::nullopt});
  // Two refresh calls, one post: the second call found its root already current.
  ASSERT_EQ(fake.posts().size(), 1u);
  EXPECT_EQ(fake.posts()[0].first, "app.riduve.Riduve.sidebar.refresh");
  // Holds only if the payload is already in the exact form that text() prints.
  EXPECT_EQ(Uuid::parse(fake.posts()[0].second)->text(), fake.posts()[0].second);
  EXPECT_EQ(sidebar->root(), fs::path("/home/u/Riduve"));
  // The handshake gives up its watch after a success as well.
  EXPECT_EQ(fake.watchers(), 0u);
}

TEST_F(FinderSidebarTest, UnansweredOrOtherTokensGiveUpAfterThirtyRequests) {
  for (bool otherToken : {false, true}) {
    ManualClock clock;
    fake.clearPosts();
    notices.clear();
    // A reply with a foreign token must count as no reply, since only an echo of the posted token
    // proves that this request was served.
    fake.answer(otherToken, otherToken ? std::optional<std::string>("11111111-2222-4333-8444-555555555555")
                                       : std::nullopt);
    auto sidebar = bridge(clock);
    sidebar->refresh("/home/u/Riduve");
    settle(sidebar);
    const auto posts = fake.posts();
    ASSERT_EQ(posts.size(), 30u) << otherToken;
    // One token serves the whole handshake, so an answer to an early request still counts during a
    // later attempt.
    for (const auto& post : posts) EXPECT_EQ(post.second, posts[0].second);
    // Thirty sleeps for thirty posts: the last request gets its full interval too. The manual
    // clock spares the test the 7.5 seconds this would take.
    EXPECT_EQ(clock.sleeps(), std::vector<Duration>(30, std::chrono::milliseconds(250)));
    EXPECT_EQ(notices, (std::vector<std::optional<std::string>>{
                           "Riduve couldn’t restore its sidebar icon. Your files are available."}));
    // A failure forgets the root. If it were kept, the refresh below would pass for a repeat and
    // do nothing.
    EXPECT_FALSE(sidebar->root());
    // The next refresh starts over with a new token.
    fake.answer(true);
    sidebar->refresh("/home/u/Riduve");
    settle(sidebar);
    EXPECT_NE(fake.posts().back().second, posts[0].second);
    EXPECT_EQ(notices.back(), std::nullopt);
  }
}

TEST_F(FinderSidebarTest, DisabledGivesTheFirstNoticeAtOnceWithoutPosting) {
  ManualClock clock;
  enabled = false;
  auto sidebar = bridge(clock);
  sidebar->refresh("/home/u/Riduve");
  settle(sidebar);
  EXPECT_TRUE(fake.posts().empty());
  EXPECT_EQ(notices, (std::vector<std::optional<std::string>>{
                         "Enable Riduve’s sidebar helper to show its sidebar icon."}));
  // A stop keeps the failure notice.
  sidebar->stop();
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(FinderSidebarTest, VerifyDecidesAfterTheHandshake) {
  ManualClock clock;
  fake.answer(true);
  // The agent answers, but the volume is mounted elsewhere. That is neither success nor failure:
  // no notice is given and the root stays.
  mounted = "/elsewhere";
  auto sidebar = bridge(clock);
  sidebar->refresh("/home/u/Riduve");
  settle(sidebar);
  EXPECT_TRUE(notices.empty());  // not mounted there: silent
  EXPECT_EQ(sidebar->root(), fs::path("/home/u/Riduve"));

  // Here the handshake succeeds and the check itself throws. An exception other than
  // RiduveSidebarFailure leads to the same text as an unavailable agent, and the root is
  // forgotten.
  auto failing = RiduveFinderSidebar::create(
      []() -> std::optional<fs::path> { throw std::runtime_error("mount vanished"); }, [](const Uuid&) {},
      [this](std::optional<std::string> text) { notices.push_back(std::move(text)); });
  failing->refresh("/home/u/Riduve");
  settle(failing);
  EXPECT_EQ(notices, (std::vector<std::optional<std::string>>{
                         "Riduve couldn’t restore its sidebar icon. Your files are available."}));
  EXPECT_FALSE(failing->root());
}

TEST_F(FinderSidebarTest, ANewRootCancelsTheOldHandshake) {
  // Blocking sleeps hold the first handshake between two attempts, so it is certain to be running
  // when the root changes.
  ManualClock clock(ManualClock::Mode::block);
  auto sidebar = bridge(clock);
  sidebar->refresh("/home/u/Old");
  // The handshake posts before it sleeps, so once a sleep is seen the first post can be read.
  clock.waitForSleeps(1);
  const std::string oldToken = fake.posts().at(0).second;
  fake.answer(true);
  mounted = "/home/u/New";
  sidebar->refresh("/home/u/New");
  // The second sleep belongs to the new handshake, already answered by then; advancing by one
  // interval wakes it to find the reply.
  clock.waitForSleeps(2);
  clock.advance(std::chrono::milliseconds(250));
  settle(sidebar);
  const auto posts = fake.posts();
  // One post for each root: the cancelled handshake sent no second request, and the single notice
  // below shows that it reported nothing either.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].second, oldToken);
  EXPECT_NE(posts[1].second, oldToken);
  EXPECT_EQ(notices, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(sidebar->root(), fs::path("/home/u/New"));
}

TEST(SidebarAgentEnabled, AutostartEntryByTheXdgRules) {
  const fs::path dir = fs::path(::testing::TempDir()) / "sidebar-autostart";
  fs::remove_all(dir);
  fs::create_directories(dir / "user" / "autostart");
  fs::create_directories(dir / "system" / "autostart");
  ::setenv("XDG_CONFIG_HOME", (dir / "user").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", ("relative:" + (dir / "system").string()).c_str(), 1);
  const std::string name = "app.riduve.Riduve.finder.desktop";
  auto write = [&](const fs::path& where, const std::string& text) { std::ofstream(where / "autostart" / name) << text; };
  EXPECT_FALSE(sidebarAgentEnabled(name));
  // Found although a relative path comes first in XDG_CONFIG_DIRS; the XDG rules have such paths
  // ignored. An entry without a Hidden key counts as on.
  write(dir / "system", "[Desktop Entry]\nExec=riduve-sidebar\n");
  EXPECT_TRUE(sidebarAgentEnabled(name));
  // Carriage returns and blanks around the equals sign must not hide the key, and the user's entry
  // wins over the enabled system one.
  write(dir / "user", "[Desktop Entry]\r\nHidden = true\r\n");
  EXPECT_FALSE(sidebarAgentEnabled(name));
  // Hidden counts only inside the [Desktop Entry] group, so the key under [Other] changes nothing.
  write(dir / "user", "[Other]\nHidden=true\n[Desktop Entry]\nExec=riduve-sidebar\n");
  EXPECT_TRUE(sidebarAgentEnabled(name));
  write(dir / "system", "[Desktop Entry]\nHidden=true\n");
  // With the user's file gone the system entry decides again, and it is hidden by now.
  fs::remove(dir / "user" / "autostart" / name);
  EXPECT_FALSE(sidebarAgentEnabled(name));
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_CONFIG_DIRS");
  fs::remove_all(dir);
}

TEST(SidebarAgentEnabled, TheSwitchWritesTheUsersEntryOverWhatDecidedBefore) {
  const fs::path dir = fs::path(::testing::TempDir()) / "sidebar-autostart-switch";
  const std::string name = "app.riduve.Riduve.finder.desktop";
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Riduve sidebar\nExec=/opt/riduve/riduve-sidebar\n";
  struct Case {
    const char* what;
    const char* user;    // the user's entry before, or null
    const char* system;  // the system's entry before, or null
    bool enabled;
  };
  const Case cases[] = {
      {"on with no entry anywhere", nullptr, nullptr, true},
      {"off over an enabled system entry", nullptr, "[Desktop Entry]\nExec=riduve-sidebar\n", false},
      {"on over a hidden system entry", nullptr, "[Desktop Entry]\nHidden=true\n", true},
      {"on over the user's hidden entry", "[Desktop Entry]\nHidden=true\n", nullptr, true},
      {"off over the user's enabled entry", "[Desktop Entry]\nExec=riduve-sidebar\n", nullptr, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir / "system" / "autostart");
    ::setenv("XDG_CONFIG_HOME", (dir / "user").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir / "system").c_str(), 1);
    // The user's folder is made only for cases that start with a user entry; in the others the
    // switch has to create it.
    if (c.user != nullptr) {
      fs::create_directories(dir / "user" / "autostart");
      std::ofstream(dir / "user" / "autostart" / name) << c.user;
    }
    if (c.system != nullptr) std::ofstream(dir / "system" / "autostart" / name) << c.system;
    setSidebarAgentEnabled(name, entry, c.enabled);
    EXPECT_EQ(sidebarAgentEnabled(name), c.enabled) << c.what;
    std::ifstream written(dir / "user" / "autostart" / name);
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    // substr(16) skips "[Desktop Entry]" (15 characters) and its line break, so Hidden=true is
    // expected as the first key of the group with the other lines unchanged.
    EXPECT_EQ(text, c.enabled ? entry : "[Desktop Entry]\nHidden=true\n" + entry.substr(16)) << c.what;
  }

  // A link in the user's place is replaced, not written through.
  fs::remove_all(dir);
  fs::create_directories(dir / "user" / "autostart");
  std::ofstream(dir / "elsewhere") << "kept";
  fs::create_symlink(dir / "elsewhere", dir / "user" / "autostart" / name);
  setSidebarAgentEnabled(name, entry, false);
  EXPECT_FALSE(fs::is_symlink(dir / "user" / "autostart" / name));
  EXPECT_FALSE(sidebarAgentEnabled(name));
  std::ifstream elsewhere(dir / "elsewhere");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(elsewhere)), std::istreambuf_iterator<char>()), "kept");

  // A text without a desktop-entry group is refused and writes nothing.
  fs::remove(dir / "user" / "autostart" / name);
  // The first text has no group header at all; in the second the header does not start its line,
  // which must not count either.
  EXPECT_THROW(setSidebarAgentEnabled(name, "Exec=riduve-sidebar\n", true), std::system_error);
  EXPECT_THROW(setSidebarAgentEnabled(name, "X[Desktop Entry]\nExec=riduve-sidebar\n", true), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "user" / "autostart" / name));
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_CONFIG_DIRS");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace riduve
