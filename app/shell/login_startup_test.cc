/*
 * Tests the model and the desktop entry first apart, then together. The LoginStartup tests run
 * against ScriptedItem, a service in memory that records its calls and fails on demand. The
 * AutostartTest cases use real files in a temporary folder made for each test, so no entry of the
 * user running them is touched. The last two put a LoginStartup on top of an AutostartLoginItem,
 * to check the message and the status that real file errors lead to.
 */
#include "app/shell/login_startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace riduve {
namespace {

// A login item whose status and failures the test scripts.
struct ScriptedItem : LoginItemService {
  LoginItemStatus current = LoginItemStatus::notRegistered;
  // The status that a successful registration leaves; requiresApproval plays a service that still
  // waits for the user.
  LoginItemStatus afterRegister = LoginItemStatus::enabled;
  // An errno value, with 0 for success. The throw comes before current changes, so a failed call
  // leaves the status as it was.
  int failWith = 0;
  std::vector<std::string> calls;

  LoginItemStatus status() const override { return current; }
  void registerItem() override {
    // Recorded before the possible throw, so a failed attempt counts as a call as well.
    calls.push_back("register");
    if (failWith != 0) throw std::system_error(failWith, std::generic_category(), "register");
    current = afterRegister;
  }
  void unregisterItem() override {
    calls.push_back("unregister");
    if (failWith != 0) throw std::system_error(failWith, std::generic_category(), "unregister");
    current = LoginItemStatus::notRegistered;
  }
};

TEST(LoginStartup, ChangesOnlyWhatDiffersFromTheWish) {
  struct Case {
    LoginItemStatus before;
    bool wish;
    std::vector<std::string> calls;
  };
  // The four statuses with both wishes. Only the two that already match exactly, enabled with on
  // and notRegistered with off, expect no call.
  const std::vector<Case> cases = {
      {LoginItemStatus::enabled, true, {}},
      {LoginItemStatus::notRegistered, false, {}},
      {LoginItemStatus::notRegistered, true, {"register"}},
      {LoginItemStatus::requiresApproval, true, {"register"}},
      {LoginItemStatus::notFound, true, {"register"}},
      {LoginItemStatus::enabled, false, {"unregister"}},
      {LoginItemStatus::requiresApproval, false, {"unregister"}},
      {LoginItemStatus::notFound, false, {"unregister"}},
  };
  for (const auto& c : cases) {
    // The trace number is the status times ten plus the wish: 31 is notFound switched on, 20 is
    // requiresApproval switched off.
    SCOPED_TRACE(static_cast<int>(c.before) * 10 + c.wish);
    ScriptedItem item;
    item.current = c.before;
    LoginStartup startup(item);
    startup.setEnabled(c.wish);
    EXPECT_EQ(item.calls, c.calls);
    EXPECT_EQ(startup.errorMessage.get(), std::nullopt);
    EXPECT_EQ(startup.isEnabled(), c.wish);
  }
}

TEST(LoginStartup, AnItemAwaitingApprovalCountsAsOn) {
  ScriptedItem item;
  item.afterRegister = LoginItemStatus::requiresApproval;
  LoginStartup startup(item);
  // The model read notRegistered in its constructor; afterRegister takes effect only once
  // registerItem has run.
  EXPECT_FALSE(startup.isEnabled());
  startup.setEnabled(true);
  EXPECT_EQ(startup.status.get(), LoginItemStatus::requiresApproval);
  EXPECT_TRUE(startup.isEnabled());
}

TEST(LoginStartup, AFailureIsReportedWithTheStatusReadAfterItAndClearedByTheNextCall) {
  ScriptedItem item;
  // EACCES is the error whose generic text is the "Permission denied" expected below.
  item.failWith = EACCES;
  LoginStartup startup(item);
  std::vector<std::optional<std::string>> messages;
  auto observation = startup.errorMessage.observe([&](const auto& message) { messages.push_back(message); });
  startup.setEnabled(true);
  ASSERT_TRUE(startup.errorMessage.get().has_value());
  EXPECT_EQ(*startup.errorMessage.get(), "Couldn’t change login startup: Permission denied");
  EXPECT_EQ(startup.status.get(), LoginItemStatus::notRegistered);
  item.failWith = 0;
  // With the item already enabled the second call returns early, which shows that the message is
  // cleared even when nothing is registered.
  item.current = LoginItemStatus::enabled;
  startup.setEnabled(true);
  EXPECT_EQ(startup.errorMessage.get(), std::nullopt);
  // Cleared first, before anything else happened.
  ASSERT_EQ(messages.size(), 3u);
  // The failure's text is the entry before this one; the last is the clearing by the second call.
  EXPECT_EQ(messages[2], std::nullopt);
}

// Gives each test an executable program and the path of an entry whose two parent folders do not
// exist yet, so that registering has to create them.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/riduve-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The name needs every kind of treatment in execArgument: it is written as ri\\"du\\$ve 100%%,
    // and status finds the program only if programOf turns that back exactly.
    program_ = root_ / "bin dir" / "ri\"du$ve 100%";
    std::filesystem::create_directories(program_.parent_path());
    std::ofstream(program_) << "#!/bin/sh\n";
    // status asks for an execute bit, which a newly written file does not have.
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    entry_ = root_ / "config" / "autostart" / "app.riduve.Riduve.desktop";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  std::filesystem::path program_;
  std::filesystem::path entry_;
};

TEST_F(AutostartTest, TheEntryFollowsTheConfigurationDirectory) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied before the first setenv, which may invalidate the pointer that getenv returned.
  const std::string keep = saved != nullptr ? saved : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(AutostartLoginItem::entryFor("app.riduve.Riduve"),
            std::filesystem::path("/cfg/autostart/app.riduve.Riduve.desktop"));
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(AutostartLoginItem::entryFor("app.riduve.Riduve"),
            std::filesystem::path("/home/u/.config/autostart/app.riduve.Riduve.desktop"));
  // Refused because of its slash, before the configuration directory is looked up.
  EXPECT_EQ(AutostartLoginItem::entryFor("../evil"), std::nullopt);
  if (saved != nullptr) {
    ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST_F(AutostartTest, ARegisteredEntryIsValidAndStartsTheProgramForALogin) {
  AutostartLoginItem item(entry_, program_, "Riduve");
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  item.registerItem();
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  struct stat st {};
  ASSERT_EQ(::stat(entry_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(entry_);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  // The quote at the end of the searched text shows that the program is quoted straight after the
  // prefix.
  EXPECT_NE(text.find("Exec=env RIDUVE_LAUNCH_REASON=login \""), std::string::npos);
  EXPECT_NE(text.find("100%%"), std::string::npos);  // no field code

  // The shell returns non-zero when the tool is not found. The checks above have run by then, so
  // only the validation is skipped.
  if (::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
  }
  // Single quotes suffice because the path consists of the mkdtemp name and fixed parts without a
  // quote. Sending stderr to stdout lets the test see those messages as well.
  const std::string command = "desktop-file-validate '" + entry_.string() + "' 2>&1";
  FILE* validate = ::popen(command.c_str(), "r");
  ASSERT_NE(validate, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, validate) != nullptr) output += buffer;
  EXPECT_EQ(::pclose(validate), 0) << output;
  // Stricter than the exit status: output from a validator that ended with success fails the test
  // too.
  EXPECT_EQ(output, "");
}

TEST_F(AutostartTest, TheStatusReadsWhatIsOnDisk) {
  AutostartLoginItem item(entry_, program_, "Riduve");
  struct Case {
    const char* what;
    // Brings the disk into the state to be read; it runs after the loop below has reset what
    // earlier cases left.
    std::function<void()> make;
    LoginItemStatus status;
  };
  const std::vector<Case> cases = {
      {"absent", [] {}, LoginItemStatus::notRegistered},
      {"registered", [&] { item.registerItem(); }, LoginItemStatus::enabled},
      {"hidden",
       [&] {
         item.registerItem();
         // The text from entryText has a single group, so a line appended at the end still belongs
         // to [Desktop Entry].
         std::ofstream(entry_, std::ios::app) << "Hidden=true\n";
       },
       LoginItemStatus::notRegistered},
      {"program gone",
       [&] {
         item.registerItem();
         std::filesystem::remove(program_);
       },
       LoginItemStatus::notFound},
      {"program not executable",
       [&] {
         item.registerItem();
         // The program is still there as a regular file; only the missing execute bit makes the
         // difference.
         std::filesystem::permissions(program_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
       },
       LoginItemStatus::notFound},
      {"another Exec line",
       [&] {
         std::filesystem::create_directories(entry_.parent_path());
         // This is a proper entry, but without the expected prefix no program is taken from it.
         std::ofstream(entry_) << "[Desktop Entry]\nType=Application\nName=Riduve\nExec=/usr/bin/riduve %U\n";
       },
       LoginItemStatus::notFound},
      {"a link to a valid entry",
       [&] {
         item.registerItem();
         // The link leads to a valid entry, so the result can only come from the entry being a
         // link.
         std::filesystem::rename(entry_, root_ / "real.desktop");
         std::filesystem::create_symlink(root_ / "real.desktop", entry_);
       },
       LoginItemStatus::notFound},
      {"a FIFO",
       [&] {
         std::filesystem::create_directories(entry_.parent_path());
         // Opening a FIFO for reading normally waits for a writer, so a plain blocking open in
         // status would hang here instead of failing.
         ASSERT_EQ(::mkfifo(entry_.c_str(), 0600), 0);
       },
       LoginItemStatus::notFound},
      {"a directory", [&] { std::filesystem::create_directories(entry_); }, LoginItemStatus::notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all handles each kind of leftover, such as a directory in the entry's place, and does
    // not mind an absent path.
    std::filesystem::remove_all(root_ / "config");
    std::filesystem::remove_all(root_ / "real.desktop");
    std::ofstream(program_) << "#!/bin/sh\n";
    // Needed after the case that took the execute bit away: writing to an existing file keeps its
    // permissions.
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    c.make();
    EXPECT_EQ(item.status(), c.status);
  }
}

TEST_F(AutostartTest, RegisteringReplacesALinkWithoutWritingThroughIt) {
  AutostartLoginItem item(entry_, program_, "Riduve");
  std::filesystem::create_directories(entry_.parent_path());
  std::ofstream(root_ / "target") << "keep";
  std::filesystem::create_symlink(root_ / "target", entry_);
  LoginStartup startup(item);
  // The link reads as notFound, which differs from enabled, so this call does register.
  startup.setEnabled(true);
  EXPECT_EQ(startup.status.get(), LoginItemStatus::enabled);
  std::ifstream in(root_ / "target");
  // The unchanged text shows that the link itself was replaced rather than the file behind it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  startup.setEnabled(false);
  EXPECT_EQ(startup.status.get(), LoginItemStatus::notRegistered);
  EXPECT_TRUE(std::filesystem::exists(root_ / "target"));
}

TEST_F(AutostartTest, AnUnwritableFolderReportsTheFailureAndTheStatusAfterIt) {
  // The autostart folder's name is taken by a file.
  std::filesystem::create_directories(entry_.parent_path().parent_path());
  // With a file in the folder's place, making the folder fails, and lstat on the entry gives
  // ENOTDIR, hence notRegistered below.
  std::ofstream(entry_.parent_path()) << "not a folder";
  AutostartLoginItem item(entry_, program_, "Riduve");
  LoginStartup startup(item);
  startup.setEnabled(true);
  ASSERT_TRUE(startup.errorMessage.get().has_value());
  EXPECT_TRUE(startup.errorMessage.get()->starts_with("Couldn’t change login startup: ")) << *startup.errorMessage.get();
  EXPECT_EQ(startup.status.get(), LoginItemStatus::notRegistered);

  // An entry that is a non-empty directory cannot be removed either.
  std::filesystem::remove(entry_.parent_path());
  // The entry now exists as a directory, so the status is notFound. That differs from
  // notRegistered, so switching off does attempt the removal.
  std::filesystem::create_directories(entry_ / "inside");
  startup.setEnabled(false);
  EXPECT_EQ(startup.status.get(), LoginItemStatus::notFound);
  ASSERT_TRUE(startup.errorMessage.get().has_value());
  // The failed removal must not have emptied the directory either.
  EXPECT_TRUE(std::filesystem::exists(entry_ / "inside"));
}

}  // namespace
}  // namespace riduve
