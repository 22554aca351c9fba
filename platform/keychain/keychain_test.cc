// One conformance suite over both keychains (the Secret Service one runs
// under with-private-keyring and skips elsewhere), then what only one of
// them does: the file keychain's refusals and durability, the Secret
// Service's locked collection, and the choice between them.
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/crypto/random.h"
#include "platform/keychain/file_keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/keychain/system_keychain.h"
#include "platform/log/log.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using Code = KeychainError::Code;
constexpr auto kWhenUnlocked = KeychainAccessibility::whenUnlockedThisDeviceOnly;
constexpr auto kAfterFirstUnlock = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;

// A temporary directory for one test, deleted with its contents at the end. mkdtemp creates it
// with mode 0700, which is what FileKeychain demands of its root, so the path can be used as one
// directly.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "riduve-keychain-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `pattern` holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~Scratch() {
    // The overload taking an error code keeps a failed clean-up from throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

crypto::Bytes bytesOf(std::string_view text) { return crypto::Bytes(text.begin(), text.end()); }

// An absent item and an empty value both come out as empty bytes, so tests that mean "absent"
// check has_value() instead.
crypto::Bytes valueOf(const std::optional<crypto::SecretBytes>& value) {
  return value ? crypto::Bytes(value->view().begin(), value->view().end()) : crypto::Bytes{};
}

// Passes only when the action throws KeychainError with this code. Any other exception is not
// caught here and fails the test through gtest.
void expectCode(const std::function<void()>& action, Code code) {
  try {
    action();
    ADD_FAILURE() << "expected KeychainError " << to_string(code);
  } catch (const KeychainError& error) {
    EXPECT_EQ(error.code(), code) << error.what();
  }
}

// Each test gets its own service name, so runs against one keyring never
// see each other's items.
KeychainItem itemNamed(const std::string& service, const std::string& account, const std::string& group) {
  // The order is service, account, group, while the file path starts with the group. All three are
  // strings, so a swap would compile.
  return KeychainItem{service, account, group};
}

// Appends six random digits, one per byte: 203 % 10 gives "3". The result has no "/" and no
// leading ".", so the file keychain accepts it as a directory name.
std::string freshService() {
  crypto::Bytes random = crypto::random_bytes(6);
  std::string text = "Riduve keychain test ";
  for (std::uint8_t b : random) text += std::to_string(b % 10);
  return text;
}

bool privateKeyring() {
  const char* flag = std::getenv("RIDUVE_PRIVATE_KEYRING");
  return flag != nullptr && std::string(flag) == "1";
}

// --- The conformance suite -------------------------------------------------

enum class Backend { file, secretService };
void PrintTo(Backend backend, std::ostream* out) { *out << (backend == Backend::file ? "files" : "secretService"); }

// Runs each test below against one backend through the Keychain interface alone. A skip in SetUp
// leaves the test body unrun, so the bodies can use keychain_ without checking it.
class KeychainConformance : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::file) {
      keychain_ = std::make_unique<FileKeychain>(scratch_.path());
    } else {
      if (!privateKeyring()) GTEST_SKIP() << "needs the private keyring of with-private-keyring";
      std::string reason;
      keychain_ = SecretServiceKeychain::connect(reason);
      if (!keychain_) GTEST_SKIP() << "no Secret Service: " << reason;
    }
    service_ = freshService();
  }

  KeychainItem item(const std::string& account, const std::string& group = "app.riduve.Riduve.drafts") const {
    return itemNamed(service_, account, group);
  }

  // Declared before keychain_ so that the directory outlives the keychain using it; members are
  // destroyed in reverse order.
  Scratch scratch_;
  std::unique_ptr<Keychain> keychain_;
  std::string service_;
};

// For the files not even the directory "A" exists here; the read must report absence and not an io
// failure.
TEST_P(KeychainConformance, AnItemNeverWrittenReadsAsAbsent) {
  EXPECT_FALSE(keychain_->read(item("A/setup-draft")).has_value());
}

TEST_P(KeychainConformance, WriteCreatesThenReplaces) {
  keychain_->write(item("A/setup-draft"), bytesOf("first"), kWhenUnlocked);
  EXPECT_EQ(valueOf(keychain_->read(item("A/setup-draft"))), bytesOf("first"));
  keychain_->write(item("A/setup-draft"), bytesOf("second, longer"), kWhenUnlocked);
  EXPECT_EQ(valueOf(keychain_->read(item("A/setup-draft"))), bytesOf("second, longer"));
  // Going from 14 bytes down to 1 shows that no tail of the longer value remains.
  keychain_->write(item("A/setup-draft"), bytesOf("3"), kWhenUnlocked);
  EXPECT_EQ(valueOf(keychain_->read(item("A/setup-draft"))), bytesOf("3"));
}

TEST_P(KeychainConformance, ValuesKeepEveryByte) {
  // 1 << 20 is 1,048,576 bytes, well under the 16 MiB limit. The two zero bytes set below make
  // sure that code treating the value as a C string would cut it short and fail the comparison.
  crypto::Bytes binary = crypto::random_bytes(1 << 20);
  binary[0] = 0;
  binary[100] = 0;
  keychain_->write(item("A/device"), binary, kAfterFirstUnlock);
  EXPECT_EQ(valueOf(keychain_->read(item("A/device"))), binary);
}

// Each read differs from the written item in exactly one attribute, so a backend that ignored any
// of the three would return a value where none is expected. The last read shows that writing B
// left A alone.
TEST_P(KeychainConformance, ServiceAccountAndGroupEachNameAnotherItem) {
  keychain_->write(item("A/device", "app.riduve.Riduve.shared"), bytesOf("device of A"), kAfterFirstUnlock);
  EXPECT_FALSE(keychain_->read(item("B/device", "app.riduve.Riduve.shared")).has_value());
  EXPECT_FALSE(keychain_->read(item("A/device", "app.riduve.Riduve.drafts")).has_value());
  EXPECT_FALSE(keychain_->read(itemNamed(service_ + " other", "A/device", "app.riduve.Riduve.shared")).has_value());
  keychain_->write(item("B/device", "app.riduve.Riduve.shared"), bytesOf("device of B"), kAfterFirstUnlock);
  EXPECT_EQ(valueOf(keychain_->read(item("A/device", "app.riduve.Riduve.shared"))), bytesOf("device of A"));
}

TEST_P(KeychainConformance, RemoveTakesTheItemAwayAndMissingItemsAreFine) {
  // Covers removal before anything was written; for the files the directories are missing too. The
  // later repeat finds the directory present, because "A/setup-draft" still lives in it, but the
  // file gone.
  keychain_->remove(item("A/device"));
  keychain_->write(item("A/device"), bytesOf("x"), kAfterFirstUnlock);
  keychain_->write(item("A/setup-draft"), bytesOf("y"), kWhenUnlocked);
  keychain_->remove(item("A/device"));
  EXPECT_FALSE(keychain_->read(item("A/device")).has_value());
  EXPECT_EQ(valueOf(keychain_->read(item("A/setup-draft"))), bytesOf("y"));
  keychain_->remove(item("A/device"));
  keychain_->write(item("A/device"), bytesOf("again"), kAfterFirstUnlock);
  EXPECT_EQ(valueOf(keychain_->read(item("A/device"))), bytesOf("again"));
  keychain_->remove(item("A/device"));
  keychain_->remove(item("A/setup-draft"));
}

// gtest accepts only letters, digits and underscores in these suffixes.
std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::file ? "files" : "secretService";
}
// Two instantiations, so that a test filter can pick one backend by its prefix, "File/" or
// "SecretService/".
INSTANTIATE_TEST_SUITE_P(File, KeychainConformance, ::testing::Values(Backend::file), backendName);
INSTANTIATE_TEST_SUITE_P(SecretService, KeychainConformance, ::testing::Values(Backend::secretService), backendName);

// --- The file keychain -------------------------------------------------------

class FileKeychainTest : public ::testing::Test {
 protected:
  fs::path root() const { return scratch_.path(); }
  // Where the items of item() end up: the account "A/device" contributes the directory "A" and the
  // file "device".
  fs::path directory() const { return root() / "group" / "service" / "A"; }
  KeychainItem item(const std::string& name = "device") const { return {"service", "A/" + name, "group"}; }

  Scratch scratch_;
  // The initialiser reads scratch_, which therefore has to be declared first.
  FileKeychain keychain_{scratch_.path()};
};

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  // lstat reports on a link itself, not on its target. The mask on the next line drops the file
  // type and keeps the permission and special bits.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string contentsOf(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FileKeychainTest, ItemsArePrivateFilesUnderPrivateDirectoriesWithNothingLeftOver) {
  ::umask(022);
  // Under the umask 022 set above, the usual 0777 and 0666 would end as 0755 and 0644, so the
  // modes found below must come from the keychain. The second write takes the path where the
  // directories and the item already exist.
  keychain_.write(item(), bytesOf("secret"), kAfterFirstUnlock);
  keychain_.write(item(), bytesOf("secret 2"), kAfterFirstUnlock);
  for (const fs::path& path : {root() / "group", root() / "group" / "service", directory()}) {
    EXPECT_EQ(modeOf(path), 0700u) << path;
  }
  EXPECT_EQ(modeOf(directory() / "device"), 0600u);
  EXPECT_EQ(contentsOf(directory() / "device"), "secret 2");
  // One entry means that neither write left its temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory()), {}), 1);
}

TEST_F(FileKeychainTest, ALinkAtTheItemIsRefusedAndItsTargetUntouched) {
  keychain_.write(item(), bytesOf("mine"), kAfterFirstUnlock);
  // The target is made a private file of the same user, so the link itself is the only ground for
  // a refusal.
  const fs::path target = root() / "target";
  std::ofstream(target) << "someone else's";
  ::chmod(target.c_str(), 0600);
  fs::remove(directory() / "device");
  fs::create_symlink(target, directory() / "device");

  expectCode([&] { keychain_.read(item()); }, Code::refused);
  expectCode([&] { keychain_.write(item(), bytesOf("overwrite"), kAfterFirstUnlock); }, Code::refused);
  expectCode([&] { keychain_.remove(item()); }, Code::refused);
  EXPECT_EQ(contentsOf(target), "someone else's");
  // The refused calls must leave the link as it was, neither replaced by the write nor unlinked by
  // the remove.
  EXPECT_TRUE(fs::is_symlink(directory() / "device"));
  // contains() counts a link because it only asks whether the name is taken.
  EXPECT_TRUE(keychain_.contains(item()));
}

// Each case spoils one thing on an otherwise valid path, and read and write must both refuse it.
// The modes each leave a bit under the mask 077: 0644 leaves 044, 0750 leaves 050, 0701 leaves 01
// and 0755 leaves 055. The FIFO case also shows that read() returns at once instead of waiting for
// a writer.
TEST_F(FileKeychainTest, EntriesThatAreNotPrivateAreRefused) {
  keychain_.write(item(), bytesOf("mine"), kAfterFirstUnlock);
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"item readable by others", [&] { ::chmod((directory() / "device").c_str(), 0644); }},
      {"item directory open to the group", [&] { ::chmod(directory().c_str(), 0750); }},
      {"service directory open to others", [&] { ::chmod((root() / "group" / "service").c_str(), 0701); }},
      {"root open to others", [&] { ::chmod(root().c_str(), 0755); }},
      {"a directory at the item's name",
       [&] {
         fs::remove(directory() / "device");
         fs::create_directory(directory() / "device");
       }},
      {"a FIFO at the item's name",
       [&] {
         fs::remove_all(directory() / "device");
         ::mkfifo((directory() / "device").c_str(), 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    expectCode([&] { keychain_.read(item()); }, Code::refused);
    expectCode([&] { keychain_.write(item(), bytesOf("new"), kAfterFirstUnlock); }, Code::refused);
    // Repair for the next case.
    ::chmod(root().c_str(), 0700);
    ::chmod((root() / "group" / "service").c_str(), 0700);
    ::chmod(directory().c_str(), 0700);
    // remove_all, because the entry may be a directory by now. The write that follows would throw
    // if any part of the path were still spoilt.
    fs::remove_all(directory() / "device");
    keychain_.write(item(), bytesOf("mine"), kAfterFirstUnlock);
  }
}

// Root can open files whoever owns them, so here the refusal has to come from the owner check and
// not from the system's own permissions.
TEST_F(FileKeychainTest, EntriesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kNobody = 65534;
  keychain_.write(item(), bytesOf("mine"), kAfterFirstUnlock);
  for (const fs::path& path : {directory() / "device", directory()}) {
    SCOPED_TRACE(path.string());
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    expectCode([&] { keychain_.read(item()); }, Code::refused);
    expectCode([&] { keychain_.write(item(), bytesOf("new"), kAfterFirstUnlock); }, Code::refused);
    expectCode([&] { keychain_.remove(item()); }, Code::refused);
    // Given back before the next round, so that only one entry at a time has the foreign owner.
    ASSERT_EQ(::chown(path.c_str(), ::getuid(), ::getgid()), 0);
  }
  EXPECT_EQ(contentsOf(directory() / "device"), "mine");
}

TEST_F(FileKeychainTest, ALinkedDirectoryOnTheWayIsRefused) {
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  // create_directories follows the umask, so the modes are narrowed afterwards. Otherwise "group"
  // could be refused for its permissions and the walk would never reach the link at "A".
  fs::create_directories(root() / "group" / "service");
  ::chmod((root() / "group").c_str(), 0700);
  ::chmod((root() / "group" / "service").c_str(), 0700);
  fs::create_directory_symlink(elsewhere, directory());
  expectCode([&] { keychain_.read(item()); }, Code::refused);
  expectCode([&] { keychain_.write(item(), bytesOf("x"), kAfterFirstUnlock); }, Code::refused);
  // Shows that the write created nothing through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(FileKeychainTest, NamesThatAreNotPlainComponentsAreRefused) {
  // In order: a ".." inside the account, an empty component, a leading ".", a ".." as group, a "/"
  // in the service, and an empty account, which splits into one empty component.
  for (const KeychainItem& bad : {KeychainItem{"service", "A/../device", "group"},
                                  KeychainItem{"service", "A//device", "group"},
                                  KeychainItem{"service", "A/.device", "group"},
                                  KeychainItem{"service", "A/device", ".."},
                                  KeychainItem{"ser/vice", "A/device", "group"},
                                  KeychainItem{"service", "", "group"}}) {
    SCOPED_TRACE(bad.service + " " + bad.account + " " + bad.group);
    expectCode([&] { keychain_.read(bad); }, Code::refused);
    expectCode([&] { keychain_.write(bad, bytesOf("x"), kAfterFirstUnlock); }, Code::refused);
  }
  // Even the writes created no directory, since names are checked before anything is opened.
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(FileKeychainTest, RemoveAlsoClearsWhatAnInterruptedWriteLeftBehind) {
  keychain_.write(item(), bytesOf("mine"), kAfterFirstUnlock);
  keychain_.write(item("setup-draft"), bytesOf("draft"), kWhenUnlocked);
  // Built like the names write() makes: a dot, the item's name, a dot, 16 hex digits and ".tmp".
  // The one for "setup-draft" lacks the prefix ".device." and so must survive the removal of
  // "device".
  std::ofstream(directory() / ".device.0011223344556677.tmp") << "half";
  std::ofstream(directory() / ".setup-draft.0011223344556677.tmp") << "half";
  keychain_.remove(item());
  EXPECT_FALSE(fs::exists(directory() / ".device.0011223344556677.tmp"));
  EXPECT_TRUE(fs::exists(directory() / ".setup-draft.0011223344556677.tmp"));
  EXPECT_EQ(valueOf(keychain_.read(item("setup-draft"))), bytesOf("draft"));
}

TEST_F(FileKeychainTest, OversizedFilesAreRefused) {
  keychain_.write(item(), bytesOf("mine"), kAfterFirstUnlock);
  // Grows the file to 16,777,217 bytes, one above the limit. Its mode and owner stay valid, so
  // only the size can cause the refusal.
  fs::resize_file(directory() / "device", FileKeychain::kMaxValueBytes + 1);
  expectCode([&] { keychain_.read(item()); }, Code::refused);
}

// --- The Secret Service keychain --------------------------------------------

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!privateKeyring()) GTEST_SKIP() << "needs the private keyring of with-private-keyring";
    std::string reason;
    keychain_ = SecretServiceKeychain::connect(reason);
    if (!keychain_) GTEST_SKIP() << "no Secret Service: " << reason;
    service_ = freshService();
  }

  // Locks the default collection; nothing can unlock it again without
  // asking, so the test that locks runs on a keyring of its own.
  static void lockDefaultCollection();

  KeychainItem item(const std::string& account) const { return {service_, account, "app.riduve.Riduve.shared"}; }

  std::unique_ptr<SecretServiceKeychain> keychain_;
  std::string service_;
};

// The ASSERT macros return only from this function, so a failure is recorded while the calling
// test goes on.
void SecretServiceKeychainTest::lockDefaultCollection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  // The list only borrows the collection: g_list_free frees the list nodes, and the reference is
  // dropped separately.
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
}

TEST_F(SecretServiceKeychainTest, AccessibilityIsSetOnCreationAndKeptByUpdates) {
  keychain_->write(item("A/device"), bytesOf("one"), kAfterFirstUnlock);
  EXPECT_EQ(keychain_->accessibility(item("A/device")), "after-first-unlock-this-device-only");
  // Passes the other accessibility on purpose: the value has to change while the recorded
  // attribute stays as created.
  keychain_->write(item("A/device"), bytesOf("two"), kWhenUnlocked);
  EXPECT_EQ(keychain_->accessibility(item("A/device")), "after-first-unlock-this-device-only");
  EXPECT_EQ(valueOf(keychain_->read(item("A/device"))), bytesOf("two"));
  keychain_->remove(item("A/device"));
}

TEST_F(SecretServiceKeychainTest, ChoosingPrefersTheServiceUnlessFilesHoldTheItems) {
  Scratch data;
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string savedText = saved != nullptr ? saved : "";
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  EXPECT_EQ(systemKeychain({item("A/device")})->name(), "secret-service");
  FileKeychain(*FileKeychain::defaultRoot()).write(item("A/device"), bytesOf("x"), kAfterFirstUnlock);
  // The stored item comes second in the list, so looking at the first one alone would choose
  // wrongly.
  EXPECT_EQ(systemKeychain({item("B/device"), item("A/device")})->name(), "file");
  if (saved != nullptr) ::setenv("XDG_DATA_HOME", savedText.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

TEST_F(SecretServiceKeychainTest, LockedCollectionFailsAsLockedWithoutAsking) {
  // Written while the collection is still open, so that the calls below meet both an existing item
  // and, with "B/device", one that would have to be created.
  keychain_->write(item("A/device"), bytesOf("stored"), kAfterFirstUnlock);
  lockDefaultCollection();
  std::string reason;
  bool locked = false;
  // Connecting succeeds on a locked collection and reports the lock through the second argument;
  // the operations are what fails.
  ASSERT_NE(SecretServiceKeychain::connect(reason, &locked), nullptr);
  EXPECT_TRUE(locked);
  expectCode([&] { keychain_->read(item("A/device")); }, Code::locked);
  expectCode([&] { keychain_->write(item("A/device"), bytesOf("new"), kAfterFirstUnlock); }, Code::locked);
  expectCode([&] { keychain_->write(item("B/device"), bytesOf("new"), kAfterFirstUnlock); }, Code::locked);
  expectCode([&] { keychain_->remove(item("A/device")); }, Code::locked);
  // A locked keyring is still the choice: its items must not be looked for
  // elsewhere.
  EXPECT_EQ(systemKeychain({item("A/device")})->name(), "secret-service");
}

// --- Choosing without a session bus -----------------------------------------

TEST(SystemKeychainTest, WithoutASessionBusTheFilesAreChosen) {
  Scratch data;
  // The optional tells an unset variable from an empty one, so each is put back as it was.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    saved[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  // Every account operation chooses again; the log names the choice once,
  // at info (every program start makes it).
  Scratch logs;
  // Sends the log to a scratch directory, where it can be read back below.
  Logger::configure("riduve-keychain-test", false, {.syslogSocket = logs.path() / "no-syslog", .stateHome = logs.path()});
  std::shared_ptr<Keychain> chosen;
  for (int i = 0; i < 3; ++i) chosen = systemKeychain({KeychainItem{"service", "A/device", "group"}});
  std::ifstream file(logs.path() / "riduve" / "riduve-keychain-test.log");
  const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Moves the logger off the scratch directory before that is deleted.
  Logger::configure("riduve-keychain-test", false);
  EXPECT_EQ(chosen->name(), "file");
  EXPECT_EQ(static_cast<FileKeychain&>(*chosen).root(), data.path() / "Riduve");
  EXPECT_NE(log.find(" info [app.riduve.Riduve:keychain] Keychain backend: file reason="), std::string::npos) << log;
  const std::size_t first = log.find("Keychain backend:");
  // The search resumes one character after the first match, so any hit is a second line. With no
  // first match, npos + 1 wraps to 0 and nothing is found again; the expectation above reports
  // that case.
  EXPECT_EQ(log.find("Keychain backend:", first + 1), std::string::npos) << log;
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
  }
}

}  // namespace
}  // namespace riduve
