/*
 * Checks the preferences object against real files: what it reads from odd or damaged ones, what a
 * write leaves on disk, whom a change tells, and which path the environment yields. The fixture
 * gives a test its own temporary directory and removes it afterwards. Most tests plant bytes with
 * store(), build a Preferences on that path, then compare what the object reports with what the
 * disk holds. The planting comes first because the constructor reads the file once, so a later
 * change on disk stays unseen by that object.
 */
#include "platform/preferences/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace riduve {
namespace {

class PreferencesTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/riduve-prefs-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // root_ is taken from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    file_ = root_ / "app.riduve.Riduve" / "preferences.json";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void store(const std::string& bytes) {
    std::filesystem::create_directories(file_.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the bytes are flushed
    // before a test reads the file.
    std::ofstream(file_, std::ios::binary) << bytes;
    ::chmod(file_.c_str(), 0600);
  }
  std::string stored() const {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path root_;
  std::filesystem::path file_;
};

TEST_F(PreferencesTest, UnreadableFilesReadAsEmpty) {
  struct Case {
    const char* what;
    std::function<void(PreferencesTest&)> make;
  };
  const std::vector<Case> cases = {
      {"missing", [](PreferencesTest&) {}},
      {"not JSON", [](PreferencesTest& t) { t.store("{\"RiduveSettingsSection\":"); }},
      {"an array", [](PreferencesTest& t) { t.store("[\"RiduveSettingsSection\"]"); }},
      {"empty", [](PreferencesTest& t) { t.store(""); }},
      {"oversized",
       [](PreferencesTest& t) {
         // Valid JSON, so only its size can reject it: the value alone fills the limit of
         // 1,048,576 bytes, and the 28 bytes around it go past.
         t.store("{\"RiduveSettingsSection\":\"" + std::string(Preferences::kMaxFileSize, 'a') + "\"}");
       }},
      {"a link",
       [](PreferencesTest& t) {
         // The target holds a good value for the key checked below, so following the link would
         // show up as "storage".
         const auto target = t.root_ / "elsewhere.json";
         std::ofstream(target) << "{\"RiduveSettingsSection\":\"storage\"}";
         std::filesystem::create_directories(t.file_.parent_path());
         std::filesystem::create_symlink(target, t.file_);
       }},
      {"a FIFO",
       [](PreferencesTest& t) {
         std::filesystem::create_directories(t.file_.parent_path());
         // Opening a FIFO to read normally blocks until a writer comes, so a reader that did so
         // would hang here rather than fail.
         ASSERT_EQ(::mkfifo(t.file_.c_str(), 0600), 0);
       }},
      {"a directory", [](PreferencesTest& t) { std::filesystem::create_directories(t.file_); }},
      // Copied or written back, a value nested this deep would overflow the
      // stack.
      {"nested 100,000 deep",
       [](PreferencesTest& t) {
         // About 200,000 bytes, well under the size limit, so it is the depth that counts. The
         // shallow key beside the deep one must vanish too.
         t.store("{\"RiduveSettingsSection\":\"storage\",\"deep\":" + std::string(100000, '[') +
                 std::string(100000, ']') + "}");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_ / "app.riduve.Riduve");
    // remove_all deletes a link itself and not what it points to, so the link's target needs its
    // own removal.
    std::filesystem::remove_all(root_ / "elsewhere.json");
    c.make(*this);
    const Preferences preferences(file_);
    EXPECT_EQ(preferences.string("RiduveSettingsSection"), std::nullopt);
  }
}

// Writing keeps the other keys: a value nested too deep to copy or write
// back must not be among them.
TEST_F(PreferencesTest, AFileNestedTooDeepIsReplacedByTheNextWrite) {
  store("{\"keep\":true,\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  Preferences preferences(file_);
  preferences.set("RiduveSettingsSection", "general");
  // The exact text shows that "keep" went with the rejected file, and that output is compact with
  // no trailing newline.
  EXPECT_EQ(stored(), R"({"RiduveSettingsSection":"general"})");
}

TEST_F(PreferencesTest, ValuesOfTheWrongTypeReadAsAbsent) {
  store(R"({"flag":"yes","count":3,"big":18446744073709551615,"ratio":0.5,"name":"storage","list":[1]})");
  const Preferences preferences(file_);
  EXPECT_EQ(preferences.boolean("flag"), std::nullopt);
  EXPECT_EQ(preferences.string("count"), std::nullopt);
  EXPECT_EQ(preferences.integer("count"), 3);
  // 18446744073709551615 is 2^64 - 1, beyond the signed 64-bit maximum of 9223372036854775807; it
  // must read as absent, not wrap to -1.
  EXPECT_EQ(preferences.integer("big"), std::nullopt);
  EXPECT_EQ(preferences.integer("ratio"), std::nullopt);
  EXPECT_EQ(preferences.number("ratio"), 0.5);
  EXPECT_EQ(preferences.number("count"), 3.0);
  EXPECT_EQ(preferences.string("name"), "storage");
  EXPECT_EQ(preferences.boolean("unknown"), std::nullopt);
  EXPECT_TRUE(preferences.value("list").has_value());
}

TEST_F(PreferencesTest, WritesReplaceTheFileWithAPrivateOneAndKeepOtherKeys) {
  store(R"({"keep":true})");
  Preferences preferences(file_);
  preferences.set("RiduveSettingsSection", "storage");
  struct stat st {};
  // lstat reports on the entry itself, so a link would not pass with its target's mode.
  ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A fresh object reads the disk again, so this proves what was written and not what the first
  // object remembers.
  EXPECT_EQ(Preferences(file_).string("RiduveSettingsSection"), "storage");
  EXPECT_EQ(Preferences(file_).boolean("keep"), true);
  preferences.remove("keep");
  EXPECT_EQ(Preferences(file_).boolean("keep"), std::nullopt);
  // Nothing but the file is left in its directory.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"preferences.json"});
}

TEST_F(PreferencesTest, ALinkInPlaceOfTheFileIsReplacedNotFollowed) {
  const auto target = root_ / "elsewhere.json";
  std::ofstream(target) << "{}";
  std::filesystem::create_directories(file_.parent_path());
  std::filesystem::create_symlink(target, file_);
  Preferences preferences(file_);
  preferences.set("RiduveOverLimitHandled", true);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");
  EXPECT_FALSE(std::filesystem::is_symlink(file_));
}

TEST_F(PreferencesTest, AFailedWriteChangesNeitherTheFileNorTheValues) {
  store(R"({"RiduveSettingsSection":"general"})");
  Preferences preferences(file_);
  int calls = 0;
  auto observation = preferences.observe("RiduveSettingsSection", [&] { ++calls; });
  // A directory took the file's place: the rename cannot replace it.
  std::filesystem::remove(file_);
  // rename cannot put a regular file over a directory; the inner one shows that its contents
  // survived as well.
  std::filesystem::create_directories(file_ / "inside");
  EXPECT_THROW(preferences.set("RiduveSettingsSection", "storage"), std::system_error);
  EXPECT_EQ(preferences.string("RiduveSettingsSection"), "general");
  EXPECT_TRUE(std::filesystem::is_directory(file_ / "inside"));
  EXPECT_EQ(calls, 0);
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file_.parent_path())) ++entries;
  // The one entry is the directory standing in the file's place.
  EXPECT_EQ(entries, 1);
}

TEST_F(PreferencesTest, ObserversOfAKeyHearEachAssignmentOfThatKeyOnly) {
  Preferences preferences(file_);
  std::vector<std::string> heard;
  auto section = preferences.observe("RiduveSettingsSection", [&] {
    // Reading the value inside the callback shows that it was stored before the observer ran; "-"
    // stands for a removed key.
    heard.push_back(preferences.string("RiduveSettingsSection").value_or("-"));
  });
  auto other = preferences.observe("RiduveOverLimitHandled", [&] { heard.push_back("other"); });
  preferences.set("RiduveSettingsSection", "storage");
  preferences.set("RiduveSettingsSection", "storage");
  preferences.remove("RiduveSettingsSection");
  preferences.remove("RiduveSettingsSection");  // absent: nothing to tell
  EXPECT_EQ(heard, (std::vector<std::string>{"storage", "storage", "-"}));
}

TEST(PreferencesFile, FollowsTheConfigurationDirectory) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards `saved` serves
  // only to tell unset from set.
  const std::string keep = saved != nullptr ? saved : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(Preferences::defaultFile("app.riduve.Riduve"), std::filesystem::path("/cfg/app.riduve.Riduve/preferences.json"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  // A relative XDG_CONFIG_HOME is ignored, and the path falls back to .config under HOME.
  EXPECT_EQ(Preferences::defaultFile("app.riduve.Riduve"), std::filesystem::path("/home/u/.config/app.riduve.Riduve/preferences.json"));
  EXPECT_EQ(Preferences::defaultFile("../x"), std::nullopt);
  // Has no slash, unlike the case above, yet would still climb out of the configuration directory.
  EXPECT_EQ(Preferences::defaultFile(".."), std::nullopt);
  if (saved != nullptr) ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace riduve
