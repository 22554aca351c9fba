#include "shared/foundation/durable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"
#include "shared/foundation/uuid.h"

namespace riduve::NativeProfile {
namespace {

namespace fs = std::filesystem;
using crypto::Bytes;
using riduve::testing::expectValidation;

class DurableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/riduve-durable-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    setReadFileHookForTesting(nullptr);
    setDurableStepHookForTesting(nullptr);
    fs::remove_all(dir_);
  }
  void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(DurableFile, ReadsWholeFilesUpToTheCap) {
  write(dir_ / "a", "hello");
  EXPECT_EQ(readFile(dir_ / "a", 5), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  expectValidation([&] { readFile(dir_ / "a", 4); }, "NativeProfile", 148);
  write(dir_ / "empty", "");
  EXPECT_TRUE(readFile(dir_ / "empty", 0).empty());
}

TEST_F(DurableFile, ReadRefusesLinksDirectoriesAndMissingFiles) {
  write(dir_ / "target", "x");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_directory(dir_ / "sub");
  expectValidation([&] { readFile(dir_ / "link", 10); }, "NativeProfile", 146);
  expectValidation([&] { readFile(dir_ / "missing", 10); }, "NativeProfile", 146);
  expectValidation([&] { readFile(dir_ / "sub", 10); }, "NativeProfile", 148);
}

// Cut at the zero byte, these paths would name an existing file.
TEST_F(DurableFile, PathsHoldingAZeroByteAreRefused) {
  write(dir_ / "a", "x");
  const fs::path cut((dir_ / "a").string() + std::string(1, '\0') + "b");
  expectValidation([&] { readFile(cut, 10); }, "NativeProfile", 146);
  try {
    createFile(crypto::bytes_of("y"), cut);
    ADD_FAILURE() << "created";
  } catch (const PosixError& error) {
    EXPECT_EQ(error.errnoValue(), EINVAL);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
}

// A FIFO at a state file's path has no writer; the read refuses it at once
// instead of waiting in the open for one that never comes.
TEST_F(DurableFile, ReadRefusesAFifoWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  expectValidation([&] { readFile(dir_ / "fifo", 10); }, "NativeProfile", 148);
}

TEST_F(DurableFile, ReadRefusesAFileChangedWhileRead) {
  write(dir_ / "a", "abc");
  setReadFileHookForTesting([](int fd) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    ASSERT_EQ(::futimens(fd, times), 0);
  });
  expectValidation([&] { readFile(dir_ / "a", 10); }, "NativeProfile", 158);
}

// A disk that can no longer read a file makes it a damaged file: EIO is
// no shortage of this computer that passes, so even the read that tells
// such shortages refuses the file as it refuses a short one.
TEST_F(DurableFile, AFileTheDiskCannotReadIsRefusedAsDamaged) {
  write(dir_ / "part", "abc");
  setReadFileHookForTesting(riduve::testing::readsFailingWith(EIO, [](const fs::path&) { return true; }));
  expectValidation([&] { readFile(dir_ / "part", 10); }, "NativeProfile", 155);
  expectValidation([&] { readFileTellingSystemErrors(dir_ / "part", 10); }, "NativeProfile", 155);
}

TEST_F(DurableFile, CreatesNewFilesPrivatelyAndNeverReplaces) {
  Bytes bytes{1, 2, 3};
  createFile(bytes, dir_ / "state.json");
  EXPECT_EQ(readFile(dir_ / "state.json", 10), bytes);
  struct stat status {};
  ASSERT_EQ(::stat((dir_ / "state.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0077, 0u);

  try {
    createFile(Bytes{9}, dir_ / "state.json");
    ADD_FAILURE() << "replaced an existing file";
  } catch (const PosixError& error) {
    EXPECT_EQ(error.errnoValue(), EEXIST);
  }
  EXPECT_EQ(readFile(dir_ / "state.json", 10), bytes);
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});

  createFile(Bytes{}, dir_ / "empty");
  EXPECT_TRUE(readFile(dir_ / "empty", 0).empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"empty", "state.json"}));
}

// A batch may leave its files' directory entries unsynced until commit,
// but never links a name before its bytes are synced, and is durable as a
// whole when commit returns: whoever names the files afterwards (an anchor
// naming a page tree) never names a file a crash can lose.
TEST_F(DurableFile, ABatchLinksEachFileAfterItsSyncAndSyncsTheDirectoryOnceAtTheEnd) {
  std::vector<std::pair<std::string, fs::path>> steps;
  setDurableStepHookForTesting([&](std::string_view step, const fs::path& path) { steps.emplace_back(step, path); });
  constexpr std::size_t kFiles = 2 * FileBatch::kOpenFiles + 3;
  {
    FileBatch batch(dir_);
    for (std::size_t i = 0; i < kFiles; ++i) batch.add(Bytes(i + 1, static_cast<std::uint8_t>(i)), std::to_string(i));
    batch.commit();
  }
  ASSERT_EQ(steps.size(), 2 * kFiles + 1);
  EXPECT_EQ(steps.back(), std::make_pair(std::string("directory-synced"), dir_));
  std::map<fs::path, std::size_t> synced;
  for (std::size_t at = 0; at + 1 < steps.size(); ++at) {
    const auto& [step, path] = steps[at];
    if (step == "file-synced") {
      synced[path] = at;
    } else {
      ASSERT_EQ(step, "linked");
      EXPECT_TRUE(synced.contains(path)) << path << " linked before its sync";
    }
  }
  EXPECT_EQ(synced.size(), kFiles);
  EXPECT_EQ(names().size(), kFiles);  // no temporary name is left
  for (std::size_t i = 0; i < kFiles; ++i) {
    EXPECT_EQ(readFile(dir_ / std::to_string(i), kFiles + 1), Bytes(i + 1, static_cast<std::uint8_t>(i)));
  }

  // A name that exists stops the batch: the existing file is kept, and no
  // temporary name stays behind.
  try {
    FileBatch batch(dir_);
    batch.add(Bytes{7}, "fresh");
    batch.add(Bytes{8}, "0");
    batch.commit();
    ADD_FAILURE() << "replaced an existing file";
  } catch (const PosixError& error) {
    EXPECT_EQ(error.errnoValue(), EEXIST);
  }
  EXPECT_EQ(readFile(dir_ / "0", 10), Bytes{0});
  for (const auto& name : names()) EXPECT_FALSE(isTemporaryName(name)) << name;
  EXPECT_FALSE(fs::exists(dir_ / "fresh")) << "a file of the failed batch stayed";
}

// A batch that goes without a commit (a full disk stopped the change that
// held it) leaves nothing behind, not even the files it linked early
// because it held many: nothing names them, and their room is what the
// next change needs.
TEST_F(DurableFile, ABatchDroppedWithoutACommitLeavesNoFile) {
  const auto before = names();
  {
    FileBatch batch(dir_);
    for (std::size_t i = 0; i < FileBatch::kOpenFiles + 3; ++i) {
      batch.add(Bytes{1, 2, 3}, "dropped-" + std::to_string(i));
    }
  }
  EXPECT_EQ(names(), before);
}

// Batches committed together share one round of file syncs and one of
// directory syncs: no file is linked before every file is synced, no
// directory is synced before every file is linked, each directory is
// synced once, and that of a batch whose names are left to the caller not
// at all.
TEST_F(DurableFile, BatchesCommittedTogetherSyncEveryFileBeforeAnyLinkAndEachDirectoryOnce) {
  const fs::path first = dir_ / "first";
  const fs::path second = dir_ / "second";
  const fs::path third = dir_ / "third";
  for (const auto& directory : {first, second, third}) fs::create_directory(directory);
  std::vector<std::pair<std::string, fs::path>> steps;
  setDurableStepHookForTesting([&](std::string_view step, const fs::path& path) { steps.emplace_back(step, path); });
  {
    FileBatch a(first);
    FileBatch b(second);
    FileBatch alsoSecond(second);
    FileBatch named(third, FileBatch::Names::leftToCaller);
    a.add(Bytes{1}, "a1");
    a.add(Bytes{2}, "a2");
    b.add(Bytes{3}, "b1");
    alsoSecond.add(Bytes{4}, "b2");
    named.add(Bytes{5}, "n1");
    FileBatch::commitTogether({&a, &b, &alsoSecond, &named});
  }
  constexpr std::size_t kFiles = 5;
  ASSERT_EQ(steps.size(), 2 * kFiles + 2);
  for (std::size_t at = 0; at < kFiles; ++at) EXPECT_EQ(steps[at].first, "file-synced") << at;
  for (std::size_t at = kFiles; at < 2 * kFiles; ++at) EXPECT_EQ(steps[at].first, "linked") << at;
  EXPECT_EQ(std::vector(steps.end() - 2, steps.end()),
            (std::vector<std::pair<std::string, fs::path>>{{"directory-synced", first}, {"directory-synced", second}}));
  EXPECT_EQ(readFile(second / "b2", 1), Bytes{4});
  EXPECT_EQ(readFile(third / "n1", 1), Bytes{5});
}

// The threads that sync batches serve every caller: batches committed from
// several threads at once all end with every file in place, and so does a
// batch committed in a process forked after they started.
TEST_F(DurableFile, BatchesCommittedFromSeveralThreadsAndAForkedChildAllLand) {
  const auto commitFiles = [&](const std::string& prefix) {
    FileBatch batch(dir_);
    for (int i = 0; i < 20; ++i) batch.add(crypto::bytes_of(prefix), prefix + std::to_string(i));
    batch.commit();
  };
  commitFiles("first-");  // the pool is running before the fork
  {
    std::vector<std::jthread> committers;
    for (int t = 0; t < 4; ++t) committers.emplace_back([&, t] { commitFiles("thread" + std::to_string(t) + "-"); });
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    commitFiles("child-");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto all = names();
  for (const std::string prefix : {"first-", "thread0-", "thread1-", "thread2-", "thread3-", "child-"}) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(std::binary_search(all.begin(), all.end(), prefix + std::to_string(i))) << prefix << i;
    }
  }
  EXPECT_EQ(all.size(), 6u * 20u) << "a temporary name was left";
}

TEST_F(DurableFile, CreateIntoAMissingDirectoryFailsWithItsErrno) {
  try {
    createFile(Bytes{1}, dir_ / "missing" / "file");
    ADD_FAILURE();
  } catch (const PosixError& error) {
    EXPECT_EQ(error.errnoValue(), ENOENT);
  }
  EXPECT_THROW(syncDirectory(dir_ / "missing"), PosixError);
  syncDirectory(dir_);
}

TEST(RandomBytes, DrawsFreshBytes) {
  EXPECT_TRUE(randomBytes(0).empty());
  EXPECT_NE(randomBytes(32), randomBytes(32));
}

TEST(Uuid, TextIsUpperCaseAndParsesBack) {
  auto id = Uuid::random();
  auto text = id.text();
  EXPECT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(Uuid::parse(text), id);
  EXPECT_EQ(Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")->text(),
            "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  for (auto bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
                   "E621E1F-8C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace riduve::NativeProfile

namespace riduve::NativeProfile {
namespace {

TEST(DurableFileNames, TemporaryNamesAreThoseCreateFileWrites) {
  auto fresh = "." + Uuid::random().text() + ".preparing";
  EXPECT_TRUE(isTemporaryName(fresh));
  EXPECT_TRUE(isTemporaryName(".e621e1f8-c36c-495a-93fc-0c247a3e6e5f.preparing"));
  for (const std::string& name : std::vector<std::string>{fresh.substr(1), fresh + "x", ".not-a-uuid.preparing", std::string(".") + ".preparing",
                           "." + Uuid::random().text() + ".prepared", "x" + fresh.substr(1)}) {
    EXPECT_FALSE(isTemporaryName(name)) << name;
  }
}

}  // namespace
}  // namespace riduve::NativeProfile
