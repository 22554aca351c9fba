// The installation's keychain items and credentials lock, over the file
// keychain in a scratch data directory.
#include "shared/account/keychain_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shared/account/testing/credential_scratch.h"
#include "platform/fs/testing/refused_call.h"
#include "shared/foundation/lock_busy.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using namespace riduve::testing;
namespace fs = std::filesystem;
using Kind = NativeFailure::Kind;
using Credentials = NativeKeychainCredentials;

// Two installations over one scratch directory show that items of one are not visible to the
// other.
const Uuid kKeychainInstallation = CredentialScratch::installation();
const Uuid kKeychainOther = CredentialScratch::otherInstallation();

// Copies the characters alone, without a terminating zero, so stored and expected bytes compare
// exactly.
crypto::Bytes textBytes(std::string_view text) { return crypto::Bytes(text.begin(), text.end()); }

// GoogleTest builds a new fixture for each test, so every test starts with its own scratch_. All
// backends made within one test share that scratch area.
class KeychainCredentialsTest : public ::testing::Test {
 protected:
  // Each call runs the backend's constructor again, including its check of the lock directory.
  // Some tests call it for that effect alone and drop the result.
  Credentials credentials(const Uuid& id = kKeychainInstallation) const {
    return Credentials(id, scratch_.bundle(), scratch_.keychain());
  }
  // Spelled out here rather than taken from the backend's lockDirectory(), so a change of the
  // on-disk location makes the tests fail.
  fs::path lockDirectory() const { return scratch_.container() / "NativeOnboardingLocks" / kKeychainInstallation.text(); }

  CredentialScratch scratch_;
};

TEST_F(KeychainCredentialsTest, ItemsLiveInTheirGroupsUnderTheInstallation) {
  Credentials backend = credentials();
  backend.write("device", textBytes("device"));
  backend.write("setup-draft", textBytes("draft"));
  backend.write("recovery-attempt", textBytes("attempt"));
  const std::string uuid = kKeychainInstallation.text();
  EXPECT_TRUE(fs::exists(scratch_.itemFile(CredentialScratch::kSharedGroup, uuid, "device")));
  EXPECT_TRUE(fs::exists(scratch_.itemFile(CredentialScratch::kDraftGroup, uuid, "setup-draft")));
  EXPECT_TRUE(fs::exists(scratch_.itemFile(CredentialScratch::kDraftGroup, uuid, "recovery-attempt")));
  // The device item must be absent from the draft group as well as present in the shared one,
  // which rules out a write to both.
  EXPECT_FALSE(fs::exists(scratch_.itemFile(CredentialScratch::kDraftGroup, uuid, "device")));

  // The other installation has the same groups and item name; only the UUID in the account part
  // differs.
  EXPECT_FALSE(credentials(kKeychainOther).read("device").has_value());
  // The second write must replace the value: the read below expects "device 2", not the earlier
  // "device".
  backend.write("device", textBytes("device 2"));
  std::optional<crypto::SecretBytes> value = backend.read("device");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(crypto::Bytes(value->view().begin(), value->view().end()), textBytes("device 2"));
  backend.deleteItem("device");
  // The repeated call is deliberate: deleting an item that is already gone must succeed too.
  backend.deleteItem("device");
  EXPECT_FALSE(backend.read("device").has_value());
  EXPECT_TRUE(backend.read("setup-draft").has_value());
}

// Without a session bus the machine's keychain is the file one under the
// data directory, and the configuration comes from the running bundle.
TEST_F(KeychainCredentialsTest, TheRunningBundleAndTheMachinesKeychainAreTheDefaults) {
  // Remembers whether each variable was set at all, not just its text, so that an unset one is not
  // put back as an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    const char* value = ::getenv(name);
    saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
  // The main bundle is needed only while the constructor runs. The backend keeps its own group
  // names and its keychain choice, so both the bundle and the environment can be put back before
  // it is used.
  Bundle::setMain(std::make_shared<const Bundle>(scratch_.bundle()));
  Credentials backend(kKeychainInstallation);
  Bundle::setMain(nullptr);
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }
  EXPECT_EQ(backend.keychain().name(), "file");
  EXPECT_EQ(backend.sharedGroup(), CredentialScratch::kSharedGroup);
  EXPECT_EQ(backend.draftGroup(), CredentialScratch::kDraftGroup);
  backend.write("device", textBytes("device"));
  EXPECT_TRUE(fs::exists(scratch_.itemFile(CredentialScratch::kSharedGroup, kKeychainInstallation.text(), "device")));
}

TEST_F(KeychainCredentialsTest, OtherItemNamesAreRefusedBeforeTheKeychain) {
  Credentials backend = credentials();
  // Near misses of the real names: wrong case, a part of "setup-draft", nothing, a path that
  // climbs out, and a trailing space. The comparison is exact, so none is trimmed or normalised.
  for (std::string_view name : {"Device", "draft", "", "../device", "device "}) {
    SCOPED_TRACE(std::string(name));
    expectValidation([&] { backend.read(name); }, "NativeAccount", Credentials::kUnknownItem);
    expectValidation([&] { backend.write(name, textBytes("x")); }, "NativeAccount", Credentials::kUnknownItem);
    expectValidation([&] { backend.deleteItem(name); }, "NativeAccount", Credentials::kUnknownItem);
  }
  // The refused writes of the empty name must not have left a file behind either.
  EXPECT_FALSE(fs::exists(scratch_.itemFile(CredentialScratch::kSharedGroup, kKeychainInstallation.text(), "")));
}

TEST_F(KeychainCredentialsTest, BadConfigurationsRefuseToStart) {
  struct Case {
    const char* name;
    nlohmann::json values;
  };
  // Each case starts from a complete configuration and spoils one value, so the failure can come
  // only from that value. Here both group names are present and not empty, and only the equality
  // test can refuse them.
  nlohmann::json equal = CredentialScratch::bundleValues();
  equal["RiduveDraftKeychainGroup"] = equal["RiduveKeychainGroup"];
  nlohmann::json empty = CredentialScratch::bundleValues();
  empty["RiduveKeychainGroup"] = "";
  nlohmann::json notText = CredentialScratch::bundleValues();
  notText["RiduveDraftKeychainGroup"] = 7;
  nlohmann::json noShared = CredentialScratch::bundleValues();
  noShared.erase("RiduveKeychainGroup");
  nlohmann::json noGroup = CredentialScratch::bundleValues();
  noGroup.erase("RiduveGroup");
  nlohmann::json badGroup = CredentialScratch::bundleValues();
  // The two keychain groups are valid and RiduveGroup is text, so this case gets as far as the
  // container lookup, which yields nothing.
  badGroup["RiduveGroup"] = "../elsewhere";
  for (const Case& c : {Case{"equal groups", equal}, Case{"empty group", empty}, Case{"group not text", notText},
                        Case{"no shared group", noShared}, Case{"no app group", noGroup},
                        Case{"app group without container", badGroup}}) {
    SCOPED_TRACE(c.name);
    expectFailure([&] { Credentials(kKeychainInstallation, scratch_.bundle(c.values), scratch_.keychain()); },
                  Kind::unavailable);
  }
}

TEST_F(KeychainCredentialsTest, TheLockDirectoryIsMadePrivateAndNeverRepaired) {
  // The temporary backend is gone at once, but the directory it made stays, since nothing removes
  // it on destruction.
  credentials();
  struct stat info {};
  ASSERT_EQ(::lstat(lockDirectory().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ::chmod(lockDirectory().c_str(), 0755);
  // mkdir accepts the existing directory, then the permission test refuses it: 0755 & 077 leaves
  // 055.
  expectValidation([&] { credentials(); }, "NativeAccount", Credentials::kLockDirectory);
  struct stat after {};
  ::lstat(lockDirectory().c_str(), &after);
  // Still 0755, so the refusal did not tighten the mode on the way.
  EXPECT_EQ(after.st_mode & 0777, 0755u);

  // This works because no lock was taken in this test: the directory is empty, and fs::remove does
  // not delete a full one.
  fs::remove(lockDirectory());
  fs::create_directory(scratch_.container() / "elsewhere");
  ::chmod((scratch_.container() / "elsewhere").c_str(), 0700);
  // The target is a private directory of the same user, so the link itself is the only thing left
  // to refuse.
  fs::create_directory_symlink(scratch_.container() / "elsewhere", lockDirectory());
  expectValidation([&] { credentials(); }, "NativeAccount", Credentials::kLockDirectory);
}

TEST_F(KeychainCredentialsTest, ALockDirectoryOrLockFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kNobody = 65534;
  Credentials backend = credentials();
  // Takes the lock once so that the lock file exists and can change hands below.
  backend.withCredentialsLock([] {});
  const fs::path lock = lockDirectory() / "credentials.lock";
  ASSERT_EQ(::chown(lock.c_str(), kNobody, kNobody), 0);
  // Root can still open the file, so the refusal comes from the ownership check after the open and
  // not from the open itself.
  expectValidation([&] { backend.withCredentialsLock([] {}); }, "NativeAccount", Credentials::kLockFile);
  // The lock file has to be tried before this step's check: an existing backend does not examine
  // the directory again, only a new one does.
  ASSERT_EQ(::chown(lockDirectory().c_str(), kNobody, kNobody), 0);
  expectValidation([&] { credentials(); }, "NativeAccount", Credentials::kLockDirectory);
}

TEST_F(KeychainCredentialsTest, TheLockReturnsResultsAndPassesFailuresOnAfterReleasing) {
  Credentials backend = credentials();
  EXPECT_EQ(backend.withCredentialsLock([] { return 42; }), 42);
  EXPECT_THROW(backend.withCredentialsLock([]() -> int { throw std::runtime_error("inner"); }), std::runtime_error);
  // The lock never waits, so this call would fail if the exception above had left it held.
  EXPECT_EQ(backend.withCredentialsLock([] { return 7; }), 7);
  struct stat info {};
  ASSERT_EQ(::lstat((lockDirectory() / "credentials.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Each attempt opens the lock file for itself, and flock locks belong to the open file, not to the
// process. Two holders in one process therefore exclude each other just as two processes would.
TEST_F(KeychainCredentialsTest, TheLockNeverWaits) {
  Credentials backend = credentials();
  Credentials second = credentials();
  backend.withCredentialsLock([&] {
    EXPECT_EQ(riduve::testing::expectLockBusy([&] { second.withCredentialsLock([] {}); },
                                              lockDirectory() / "credentials.lock"),
              "the lock " + (lockDirectory() / "credentials.lock").string() +
                  " was held elsewhere; it is not waited for");
    // The same backend is refused too: the lock is not recursive, so an operation that runs under
    // it must not take it again.
    expectFailure([&] { backend.withCredentialsLock([] {}); }, Kind::unavailable);
  });
  EXPECT_NO_THROW(second.withCredentialsLock([] {}));
}

// A lock the system refuses for another reason than another holder (here:
// no lock records left) is not worded as held elsewhere: the detail names
// the refusal.
TEST_F(KeychainCredentialsTest, ALockTheSystemRefusesIsNotHeldElsewhere) {
  Credentials backend = credentials();
  bool ran = false;
  // Only flock is made to fail, so opening and checking the file still succeed. ENOLCK is neither
  // EINTR, which would repeat the call, nor EWOULDBLOCK, which would mean another holder.
  withCallRefused(SYS_flock, ENOLCK, [&] {
    try {
      backend.withCredentialsLock([&] { ran = true; });
      ADD_FAILURE() << "the lock was taken";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.kind(), Kind::unavailable);
      try {
        // Does nothing when the failure carries no nested exception, in which case the next line
        // reports the missing cause.
        std::rethrow_if_nested(failure);
        ADD_FAILURE() << "nothing named under " << failure.what();
      } catch (const LockBusy& busy) {
        ADD_FAILURE() << busy.what();
      } catch (const PosixError& refused) {
        EXPECT_EQ(refused.errnoValue(), ENOLCK);
        EXPECT_NE(std::string(refused.what()).find((lockDirectory() / "credentials.lock").string()), std::string::npos)
            << refused.what();
      }
    }
  });
  EXPECT_FALSE(ran);
  // The refusal leaves nothing behind: the same backend takes the lock once the call works again.
  EXPECT_NO_THROW(backend.withCredentialsLock([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(KeychainCredentialsTest, ALockFileThatIsNotPrivateOrIsALinkIsRefused) {
  Credentials backend = credentials();
  const fs::path lock = lockDirectory() / "credentials.lock";
  // The file exists before the first lock, so the backend's open does not create it and its 0600
  // does not apply. The 0644 set next stays, and 0644 & 077 leaves 044.
  std::ofstream(lock).put('x');
  ::chmod(lock.c_str(), 0644);
  bool ran = false;
  expectValidation([&] { backend.withCredentialsLock([&] { ran = true; }); }, "NativeAccount", Credentials::kLockFile);
  ::chmod(lock.c_str(), 0600);
  // The file is checked at each attempt, so the corrected mode is enough and no new backend is
  // needed.
  EXPECT_NO_THROW(backend.withCredentialsLock([&] { ran = true; }));
  EXPECT_TRUE(ran);

  ran = false;
  fs::remove(lock);
  // The link points at nothing. An open that followed it would create the target, which is why the
  // test also checks that "target" does not exist afterwards.
  fs::create_symlink(scratch_.container() / "target", lock);
  expectValidation([&] { backend.withCredentialsLock([&] { ran = true; }); }, "NativeAccount", Credentials::kLockOpen);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(fs::exists(scratch_.container() / "target"));
}

// A keychain that is locked: reads and writes would have to ask the user.
class LockedKeychain final : public Keychain {
 public:
  // No return statement is needed, because fail() is declared never to return.
  std::optional<crypto::SecretBytes> read(const KeychainItem&) override { fail(); }
  void write(const KeychainItem&, crypto::ByteView, KeychainAccessibility) override { fail(); }
  void remove(const KeychainItem&) override { fail(); }
  std::string_view name() const override { return "locked"; }

 private:
  [[noreturn]] static void fail() { throw KeychainError(KeychainError::Code::locked, "locked"); }
};

TEST_F(KeychainCredentialsTest, ALockedKeychainIsUnavailableAndOtherFailuresPassThrough) {
  // One operation of each kind, each on a different item, so all three calls are shown to go
  // through the translation of the locked state.
  Credentials locked(kKeychainInstallation, scratch_.bundle(), std::make_shared<LockedKeychain>());
  expectFailure([&] { locked.read("device"); }, Kind::unavailable);
  expectFailure([&] { locked.write("setup-draft", textBytes("x")); }, Kind::unavailable);
  expectFailure([&] { locked.deleteItem("recovery-attempt"); }, Kind::unavailable);

  Credentials backend = credentials();
  const fs::path file = scratch_.itemFile(CredentialScratch::kSharedGroup, kKeychainInstallation.text(), "device");
  // The item must be written first so that its file exists. Opening its mode to others then makes
  // the file keychain refuse the read.
  backend.write("device", textBytes("x"));
  ::chmod(file.c_str(), 0644);
  try {
    backend.read("device");
    ADD_FAILURE() << "expected a KeychainError";
  } catch (const KeychainError& error) {
    // Code refused is not locked, so the error arrives as the KeychainError it was and not as a
    // NativeFailure.
    EXPECT_EQ(error.code(), KeychainError::Code::refused);
  }
}

}  // namespace
}  // namespace riduve
