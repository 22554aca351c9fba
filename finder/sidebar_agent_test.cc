/*
 * Runs the agent and its bookmarks against a temporary directory, with a hand-written mount table
 * in place of the system's, so nothing has to be mounted. A test sets the table, triggers a
 * rewrite through the agent, then compares the bookmarks file byte for byte. Refusals are checked
 * by the false result and by what is left on disk. The last test also listens on a notice centre
 * for the agent's answers.
 */
#include "finder/sidebar_agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace riduve {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so tests that care about absence ask
// fs::exists.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SidebarTest : public ::testing::Test {
 protected:
  static fs::path temporaryDirectory() {
    // A writable array, because mkdtemp puts the chosen name in place of the X's.
    char pattern[] = "/tmp/sidebar-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
  }

  void SetUp() override {
    // The root is only named here, not created, so a test starts without it.
    identity_ = RiduveSidebarIdentity{"app.riduve.Riduve", "riduve", dir_ / "Riduve Files"};
    table_ = dir_ / "mountinfo";
    // Leaves a table with just the ext4 line: listing the mounts succeeds and finds none.
    setMounts({});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // This installation's volumes at `points`, then `others`: volumes of the
  // same type mounted from another installation's data folder.
  void setMounts(const std::vector<std::string>& points, const std::vector<std::string>& others = {}) {
    // Opening truncates, so each call replaces the whole table, and the stream is closed on
    // return, before the agent reads it.
    std::ofstream out(table_);
    out << "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n";
    const std::string owner = " rw,user_id=" + std::to_string(::getuid()) + ",group_id=0\n";
    // Blanks separate the fields of mountinfo, so one inside a path is written as octal \040: "a
    // b" becomes "a\040b".
    auto escaped = [](std::string text) {
      for (std::size_t at = text.find(' '); at != std::string::npos; at = text.find(' ', at)) {
        text.replace(at, 1, "\\040");
      }
      return text;
    };
    for (const auto& point : points) {
      out << "40 22 0:40 / " << escaped(point) << " rw - fuse.riduve "
          << escaped((data_ / "NativeAccount/A/fskit-resource.json").string()) << owner;
    }
    for (const auto& point : others) {
      // This path has the same .local/share/Riduve/group tail as data_; the home in front of it
      // differs.
      out << "41 22 0:41 / " << escaped(point) << " rw - fuse.riduve "
          << escaped((dir_ / "other home/.local/share/Riduve/group/NativeAccount/B/fskit-resource.json").string())
          << owner;
    }
  }

  // The order of the members matters: data_ and file_ are built from dir_, and bookmarks_ from
  // file_.
  const fs::path dir_ = temporaryDirectory();
  const fs::path data_ = dir_ / "home/.local/share/Riduve/group";
  RiduveSidebarIdentity identity_;
  fs::path table_;
  const fs::path file_ = dir_ / "gtk-3.0" / "bookmarks";
  SidebarBookmarks bookmarks_{file_, "Riduve"};
};

TEST_F(SidebarTest, UserLinesStayByteForByteAndOwnLinesAreReplaced) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  const std::string mine = "file:///home/u/Riduve Riduve\n";
  const Case cases[] = {
      {"empty", "", mine},
      {"user lines", "file:///home/u/Music Music\nsftp://host/ Server\n",
       "file:///home/u/Music Music\nsftp://host/ Server\n" + mine},
      {"CRLF kept", "file:///a A\r\nfile:///b Riduve\r\n", "file:///a A\r\nfile:///b Riduve\r\n" + mine},
      {"no last newline", "file:///a A", "file:///a A\n" + mine},
      {"stale own line dropped", "file:///old/Riduve Riduve\nfile:///a A\n", "file:///a A\n" + mine},
      {"same label with spaces in it is the user's", "file:///a b Riduve\n", "file:///a b Riduve\n" + mine},
      {"empty lines kept", "\n\nx\n", "\n\nx\n" + mine},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bookmarks_.rewritten(c.before, {"/home/u/Riduve"}), c.after) << c.what;
  }
  // Encoding works on bytes: the two UTF-8 bytes of ä give %C3%A4, while the slashes stay.
  EXPECT_EQ(SidebarBookmarks::uri("/home/u/Riduve Dev/ä%#"), "file:///home/u/Riduve%20Dev/%C3%A4%25%23");
}

TEST_F(SidebarTest, DirectorySetIsTheExistingRootAndTheMountsOnce) {
  const SidebarAgent agent(identity_, NoticeCentre(dir_ / "notices"), bookmarks_, data_, table_);
  EXPECT_TRUE(agent.directories().empty());
  fs::create_directory(identity_.root);
  EXPECT_EQ(agent.directories(), std::vector<fs::path>{identity_.root});
  // The root is also a mount point here, listed between two others; it keeps its first place and
  // is not repeated.
  setMounts({"/m/one", identity_.root.string(), "/m/two"});
  EXPECT_EQ(agent.directories(), (std::vector<fs::path>{identity_.root, "/m/one", "/m/two"}));
}

// Two installations' volumes mounted on one computer: the file manager of
// each shows its own, never the other's (nor the other home's name).
TEST_F(SidebarTest, AnotherInstallationsVolumeIsNeverBookmarked) {
  const SidebarAgent agent(identity_, NoticeCentre(dir_ / "notices"), bookmarks_, data_, table_);
  setMounts({"/home/u/Riduve"}, {"/home/v/Riduve", "/home/v/Riduve Dev"});
  EXPECT_TRUE(agent.refreshDirectories());
  EXPECT_EQ(read(file_), "file:///home/u/Riduve Riduve\n");
  // With its own volume gone the old line is dropped and nothing replaces it, so the file becomes
  // empty.
  setMounts({}, {"/home/v/Riduve"});
  EXPECT_TRUE(agent.refreshDirectories());
  EXPECT_EQ(read(file_), "");
}

// A new account has no configuration folder yet: the bookmarks file is made
// with its folders once there is a line to write, and the volume shows;
// with nothing to bookmark nothing is made.
TEST_F(SidebarTest, AMissingConfigurationFolderIsMadeForTheBookmarks) {
  const fs::path home = dir_ / "new home";
  fs::create_directory(home);
  const fs::path file = home / ".config" / "gtk-3.0" / "bookmarks";
  const SidebarBookmarks bookmarks(file, "Riduve");
  const SidebarAgent agent(identity_, NoticeCentre(dir_ / "notices"), bookmarks, data_, table_);
  // Succeeds without writing: the missing file counts as empty text and the rewritten text is
  // empty too, so assign returns before it makes folders.
  EXPECT_TRUE(agent.refreshDirectories());
  EXPECT_FALSE(fs::exists(home / ".config"));
  setMounts({"/home/u/Riduve"});
  EXPECT_TRUE(agent.refreshDirectories());
  EXPECT_EQ(read(file), "file:///home/u/Riduve Riduve\n");
  struct stat status {};
  ASSERT_EQ(::stat((home / ".config").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // Without a home folder nothing is made.
  const SidebarBookmarks homeless(dir_ / "gone" / ".config" / "gtk-3.0" / "bookmarks", "Riduve");
  // The table still holds a mount, so there is a line to write. Only the two folders nearest the
  // file are made, and "gone" lies above them.
  EXPECT_FALSE(SidebarAgent(identity_, NoticeCentre(dir_ / "notices"), homeless, data_, table_).refreshDirectories());
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(SidebarTest, RefusedBookmarksFilesAreLeftAlone) {
  const SidebarAgent agent(identity_, NoticeCentre(dir_ / "notices"), bookmarks_, data_, table_);
  fs::create_directories(file_.parent_path());
  fs::path target = dir_ / "elsewhere";
  std::ofstream(target) << "file:///x X\n";
  fs::create_symlink(target, file_);
  // The link itself is examined, not its target, and it is refused before the texts are compared,
  // even though there is no line to add.
  EXPECT_FALSE(agent.refreshDirectories());
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(read(target), "file:///x X\n");
  fs::remove(file_);

  // One byte over the limit is enough for a refusal.
  const std::string big(SidebarBookmarks::kMaxFile + 1, 'x');
  std::ofstream(file_) << big;
  EXPECT_FALSE(agent.refreshDirectories());
  EXPECT_EQ(fs::file_size(file_), big.size());
  fs::remove(file_);

  // A megabyte of the user's lines is kept.
  std::string user;
  while (user.size() < (1 << 20)) user += "file:///home/u/Music Music\n";
  // The text ends on a whole line, 38837 lines of 27 bytes or 1048599 bytes, so the rewrite adds
  // no newline of its own to it.
  std::ofstream(file_) << user;
  ::chmod(file_.c_str(), 0640);
  setMounts({"/home/u/Riduve"});
  EXPECT_TRUE(agent.refreshDirectories());
  EXPECT_EQ(read(file_), user + "file:///home/u/Riduve Riduve\n");
  struct stat status {};
  ::stat(file_.c_str(), &status);
  // The mode of the replaced file is carried over; 0600 is used only for a new one.
  EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST_F(SidebarTest, RefreshRequestsAreAnsweredWithTheTokensExactBytes) {
  const NoticeCentre centre(dir_ / "notices");
  const SidebarAgent agent(identity_, centre, bookmarks_, data_, table_);
  std::vector<std::string> answers;
  std::mutex mutex;
  std::condition_variable changed;
  // Declared after the list, mutex and condition its callback uses, so it is destroyed before
  // them.
  NoticeWatch watch(centre, identity_.readyName(), [&](std::string token) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(token));
    changed.notify_all();
  });
  auto waitFor = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    // The count is tested under the lock before sleeping, so an answer that came earlier is not
    // missed.
    changed.wait(lock, [&] { return answers.size() >= count; });
  };
  setMounts({"/home/u/Riduve"});
  const std::string lower = "6f1c9a2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string upper = "11111111-2222-4333-8444-555555555555";
  for (const char* ignored : {"not-a-uuid", "", "6f1c9a2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b ", "{6f1c9a2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b}"}) {
    agent.handleRefresh(ignored);
  }
  // A volume is mounted, so a rewrite would have made the file: the ignored tokens were stopped
  // before it, not just left unanswered.
  EXPECT_FALSE(fs::exists(file_));
  agent.handleRefresh(lower);
  waitFor(1);
  EXPECT_EQ(read(file_), "file:///home/u/Riduve Riduve\n");
  setMounts({"/home/u/Riduve", "/home/u/Riduve 2"});
  // Sent only after the first answer has arrived, which fixes the order compared below.
  agent.handleRefresh(upper);
  waitFor(2);
  EXPECT_EQ(answers, (std::vector<std::string>{lower, upper}));
  EXPECT_EQ(read(file_), "file:///home/u/Riduve Riduve\nfile:///home/u/Riduve%202 Riduve\n");

  // The mounts cannot be listed: no answer, the bookmarks unchanged.
  fs::remove(table_);
  const std::string before = read(file_);
  // Listing fails before the bookmarks are touched, so the two lines written above remain.
  EXPECT_FALSE(agent.refreshDirectories());
  EXPECT_EQ(read(file_), before);
}

}  // namespace
}  // namespace riduve
