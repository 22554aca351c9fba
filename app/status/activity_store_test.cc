#include "app/status/activity_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs/file_descriptor.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;

const Uuid kStoreInstallation = *Uuid::parse("6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B");
const Uuid kOtherInstallation = *Uuid::parse("11111111-2222-4333-8444-555555555555");

NativeDeviceAccess access(std::uint8_t journal, bool withJournalKey = true) {
  NativeDeviceAccess keys;
  keys.identity.account = crypto::Bytes(32, 0xAC);
  keys.epochKey = crypto::SecretBytes(crypto::Bytes(32, 0xE0));
  if (withJournalKey) keys.journalKey = crypto::SecretBytes(crypto::Bytes(32, journal));
  return keys;
}

RiduveActivityLog logWith(std::size_t entries, bool observed = true) {
  RiduveActivityLog log;
  log.observed = observed;
  for (std::size_t i = 0; i < entries; ++i) {
    log.entries.push_back(RiduveActivity{"deleted/fskit/" + std::to_string(i) + "/v", "f.txt",
                                         RiduveActivity::Kind::deleted, 1.5, "fskit/" + std::to_string(i), {}, {}});
  }
  return log;
}

class ActivityStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/activity-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { fs::remove_all(directory_); }

  RiduveActivityStore store(std::uint8_t journal = 1, Uuid installation = kStoreInstallation) {
    return RiduveActivityStore(directory_, access(journal), installation);
  }
  fs::path file() const { return directory_ / RiduveActivityStore::kFileName; }
  std::string bytes() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void put(const std::string& content, mode_t mode = 0600) {
    fs::remove(file());
    {
      std::ofstream out(file(), std::ios::binary);
      out << content;
    }
    ::chmod(file().c_str(), mode);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(directory_)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path directory_;
};

TEST_F(ActivityStoreTest, NoFileLoadsTheEmptyLogAndSavingItWritesNothing) {
  auto s = store();
  EXPECT_EQ(s.load(), RiduveActivityLog{});
  s.save(RiduveActivityLog{});
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(names(), std::vector<std::string>{"sign-out.lock"});
}

TEST_F(ActivityStoreTest, SavedLogReadsBackInANewStoreAndTheFileIs60PlusJsonBytes) {
  const RiduveActivityLog log = logWith(20);
  store().save(log);
  struct stat status {};
  ASSERT_EQ(::lstat(file().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::size_t>(status.st_size), 60 + RiduveActivityStore::encodeRecord(log).size());
  EXPECT_EQ(store().load(), log);
  // No temporary file is left.
  EXPECT_EQ(names(), (std::vector<std::string>{"activity-v1.enc", "sign-out.lock"}));
}

TEST_F(ActivityStoreTest, RecordJsonIsByteStable) {
  RiduveActivityLog log;
  log.entries.push_back(
      RiduveActivity{"pending/ab", "a b.txt", RiduveActivity::Kind::pending, 12.25, "fskit/4", true, 7});
  log.baseline["fskit/1"] = {"b", {1, 2}, {3}, std::nullopt};
  log.observed = true;
  log.observedReceipts = {"trashed/fskit/2/v", "deleted/fskit/1/v"};
  log.pendingIDs = {"pending/ab"};
  EXPECT_EQ(RiduveActivityStore::encodeRecord(log),
            "{\"log\":{\"baseline\":{\"fskit\\/1\":{\"name\":\"b\",\"parent\":\"Aw==\",\"version\":\"AQI=\"}},"
            "\"entries\":[{\"date\":12.25,\"deleting\":true,\"fileIdentity\":\"fskit\\/4\",\"id\":\"pending\\/ab\","
            "\"kind\":\"pending\",\"name\":\"a b.txt\",\"size\":7}],\"observed\":true,"
            "\"observedReceipts\":[\"deleted\\/fskit\\/1\\/v\",\"trashed\\/fskit\\/2\\/v\"],"
            "\"pendingIDs\":[\"pending\\/ab\"]},\"version\":1}");
  EXPECT_EQ(RiduveActivityStore::decodeRecord(RiduveActivityStore::encodeRecord(log)), log);
}

TEST_F(ActivityStoreTest, EqualLogWritesNothingAndAChangeOfObservedWrites) {
  auto s = store();
  s.save(logWith(1, false));
  const std::string first = bytes();
  s.save(logWith(1, false));
  EXPECT_EQ(bytes(), first);
  s.save(logWith(1, true));
  const std::string second = bytes();
  EXPECT_NE(second, first);
  // Fresh salt and nonce on every write.
  EXPECT_NE(second.substr(0, 44), first.substr(0, 44));
  // A new store loads first and so does not write an equal log again.
  auto again = store();
  again.save(logWith(1, true));
  EXPECT_EQ(bytes(), second);
}

TEST_F(ActivityStoreTest, RefusedFilesMakeTheStoreUnreadableAndAreNeverOverwritten) {
  store().save(logWith(2));
  const std::string good = bytes();
  std::string flipped = good;
  flipped[50] ^= 1;
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
  };
  const Case cases[] = {
      {"59 bytes", good.substr(0, 59), 0600},
      {"mode 0644", good, 0644},
      {"truncated", good.substr(0, good.size() - 1), 0600},
      {"flipped", flipped, 0600},
  };
  for (const auto& c : cases) {
    put(c.content, c.mode);
    auto s = store();
    EXPECT_THROW(s.load(), NativeFailure) << c.what;
    EXPECT_FALSE(s.readable());
    EXPECT_THROW(s.save(logWith(3)), NativeFailure) << c.what;
    EXPECT_EQ(bytes(), c.content) << c.what;
  }
}

TEST_F(ActivityStoreTest, AnotherInstallationsOrKeysFileIsUnreadableOnceAndKept) {
  store().save(logWith(2));
  const std::string good = bytes();
  struct Case {
    const char* what;
    RiduveActivityStore store;
  };
  Case cases[] = {
      {"other installation", RiduveActivityStore(directory_, access(1), kOtherInstallation)},
      {"other journal key", RiduveActivityStore(directory_, access(2), kStoreInstallation)},
      {"epoch key instead", RiduveActivityStore(directory_, access(1, false), kStoreInstallation)},
  };
  for (auto& c : cases) {
    try {
      c.store.save(logWith(5));
      ADD_FAILURE() << c.what;
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.line(), RiduveActivityStore::kSealed) << c.what;
    }
    EXPECT_THROW(c.store.save(logWith(5)), NativeFailure) << c.what;
    EXPECT_EQ(bytes(), good) << c.what;
  }
  EXPECT_EQ(store().load(), logWith(2));
}

TEST_F(ActivityStoreTest, AccessWithoutJournalKeyUsesTheEpochKey) {
  RiduveActivityStore(directory_, access(1, false), kStoreInstallation).save(logWith(1));
  EXPECT_EQ(RiduveActivityStore(directory_, access(9, false), kStoreInstallation).load(), logWith(1));
  EXPECT_THROW(store().load(), NativeFailure);
}

TEST_F(ActivityStoreTest, LinkedFileAndLinkedOrOpenDirectoryAreRefused) {
  store().save(logWith(1));
  fs::rename(file(), directory_ / "real");
  fs::create_symlink("real", file());
  EXPECT_THROW(store().load(), NativeFailure);

  fs::remove(file());
  fs::create_symlink(directory_, directory_.string() + "-link");
  EXPECT_THROW(RiduveActivityStore(directory_.string() + "-link", access(1), kStoreInstallation).load(), NativeFailure);
  fs::remove(directory_.string() + "-link");

  ::chmod(directory_.c_str(), 0750);
  try {
    store().load();
    ADD_FAILURE();
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.line(), RiduveActivityStore::kDirectory);
  }
  ::chmod(directory_.c_str(), 0700);
}

TEST_F(ActivityStoreTest, HeldSignOutLockMakesBothOperationsBusy) {
  posix::FileDescriptor held(::open((directory_ / "sign-out.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  auto s = store();
  EXPECT_THROW(s.load(), RiduveActivityStore::Busy);
  EXPECT_THROW(s.save(logWith(1)), RiduveActivityStore::Busy);
  EXPECT_TRUE(s.readable());
  held.reset();
  s.save(logWith(1));
  EXPECT_EQ(store().load(), logWith(1));
}

TEST_F(ActivityStoreTest, JsonAtTheCapIsWrittenAndOneByteMoreIsRefused) {
  // One entry whose name pads the record to the exact length wanted; the
  // name check allows 255 bytes, so the padding goes in as baseline data.
  auto padded = [](std::size_t length) {
    RiduveActivityLog log = logWith(1);
    log.baseline["p"] = {"", {}, {}, std::nullopt};
    const std::size_t base = RiduveActivityStore::encodeRecord(log).size();
    log.baseline["p"].name = std::string(length - base, 'x');
    return log;
  };
  const RiduveActivityLog atCap = padded(RiduveActivityStore::kMaxJSON);
  ASSERT_EQ(RiduveActivityStore::encodeRecord(atCap).size(), 33'554'372u);
  auto s = store();
  s.save(atCap);
  EXPECT_EQ(fs::file_size(file()), 33'554'432u);
  EXPECT_EQ(store().load(), atCap);

  const RiduveActivityLog over = padded(RiduveActivityStore::kMaxJSON + 1);
  try {
    s.save(over);
    ADD_FAILURE();
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.line(), RiduveActivityStore::kTooLarge);
  }
  EXPECT_EQ(fs::file_size(file()), 33'554'432u);
  EXPECT_EQ(names(), (std::vector<std::string>{"activity-v1.enc", "sign-out.lock"}));
}

TEST(ActivityRecord, RefusesOtherVersionsAndInvalidLogs) {
  const std::string log = RiduveActivityLog{}.toJson().dump();
  EXPECT_NO_THROW(RiduveActivityStore::decodeRecord("{\"log\":" + log + ",\"version\":1}"));
  for (const std::string& record : {"{\"log\":" + log + ",\"version\":2}", "{\"log\":" + log + ",\"version\":1.5}",
                                    "{\"log\":" + log + "}", std::string("{\"version\":1}"), std::string("[]"),
                                    std::string("{")}) {
    EXPECT_ANY_THROW(RiduveActivityStore::decodeRecord(record)) << record;
  }
}

}  // namespace
}  // namespace riduve
