/*
 * Exercises the replacement lock and its markers against a real temporary bundle and container,
 * with real flock calls and a forked process as the competing program. The fixture installs a
 * small bundle, points the process-wide main bundle and running executable link at it, and clears
 * both afterwards. Tests then write a marker by hand or through the lock object, open the lock as
 * one of two kinds of program, and compare the errno, the recovery target and the bytes left on
 * disk. The order of install calls carries meaning: currentRecord() describes what is installed at
 * that moment, so a marker belongs to the build installed when it was made.
 */
#include "shared/foundation/replacement_access.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <optional>

#include "platform/bundle/bundle.h"
#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using testing::errnoOf;
using Json = nlohmann::json;

// Used both as the id of the program "riduve" in the install record and as the main bundle's
// identifier, so that the two agree.
constexpr const char* kApp = "app.riduve.Riduve";

// Another process that holds the lock (shared or exclusive) until told to
// let go; it reports that it holds the lock before the constructor returns.
class OtherHolder {
 public:
  // Two pipes join the processes: the child sends one byte over the first once it has tried the
  // lock, and waits on the second, which never carries data and only signals by being closed.
  OtherHolder(const std::filesystem::path& lock, int operation) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release_[1]);  // else the read below would never see the end
      // The child opens the file itself instead of using an inherited descriptor: flock belongs to
      // the open file description, so only a separate open competes with the parent's holds.
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // With LOCK_NB a lock that is already taken is reported as 'n' at once; without it the child
      // would block here and the parent would hang in its read.
      const char held = (fd >= 0 && ::flock(fd, operation | LOCK_NB) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &held, 1);
      // Blocks until the parent closes its write end. The exit that follows closes the child's
      // descriptor and with it drops the lock, without running the test program's own exit
      // handlers.
      char c;
      (void)!::read(release_[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    // Starts as 'n' so that a child that dies before reporting is not taken for one that holds the
    // lock.
    char held = 'n';
    EXPECT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    ::close(ready[0]);
  }
  ~OtherHolder() { letGo(); }
  // Closing the write end gives the child end of file, and waiting for its exit means the child's
  // lock is gone when this returns. May be called early; the destructor's call then does nothing.
  void letGo() {
    if (pid_ <= 0) return;
    ::close(release_[1]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as reaped, so a second call neither closes the descriptor again nor waits
    // for a process that no longer exists.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

// Gives each test its own tree: "container" is the root with lock and markers, "bundle" holds the
// programs and their record, and "self" is a link standing for the running executable. Build 1
// with two programs is installed at the start.
class ReplacementAccessTest : public ::testing::Test {
 protected:
  ReplacementAccessTest() {
    char pattern[] = "/tmp/riduve-ra-XXXXXX";
    base_ = ::mkdtemp(pattern);
    root = base_ / "container";
    bundle_ = base_ / "bundle";
    std::filesystem::create_directories(root);
    // Sets the root to mode 0700 whatever the umask left, since the lock refuses places that are
    // not private.
    std::filesystem::permissions(root, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(bundle_);
    install("1", {"riduve", "riduve-fs"});
    std::filesystem::create_symlink(bundle_ / "riduve", base_ / "self");
    NativeReplacementAccess::setRunningExecutableLink(base_ / "self");
  }
  ~ReplacementAccessTest() override {
    // The link and the main bundle are process-wide, so they are cleared before the tree goes;
    // otherwise the next user in this process would still be pointed at deleted paths.
    NativeReplacementAccess::setRunningExecutableLink(std::nullopt);
    Bundle::setMain(nullptr);
    std::filesystem::remove_all(base_);
  }

  // Installs build `build` of the bundle with the given programs (each
  // holding `build` and its name, so each build has other digests) and its
  // install record; the bundle's manifest values as given.
  void install(const std::string& build, const std::vector<std::string>& programs,
               const std::string& group = "group.app.riduve.Riduve", const std::string& contents = "") {
    Json components = Json::array();
    for (const std::string& program : programs) {
      // By default "riduve-fs" of build 12 holds "riduve-fs build 12", so installing the same
      // build again gives the same digests. A non-empty `contents` goes into every program
      // instead, which changes the digests while the build number stays.
      const std::string bytes = contents.empty() ? program + " build " + build : contents;
      std::ofstream(bundle_ / program, std::ios::binary | std::ios::trunc) << bytes;
      const std::string id = program == "riduve" ? kApp : program == "riduve-fs" ? "app.riduve.Riduve.fs"
                                                                                  : "app.riduve.Riduve.finder";
      components.push_back({{"id", id},
                            {"build", build},
                            {"executable", program},
                            {"sha256", NativeProfile::hex(crypto::sha256(crypto::bytes_of(bytes)))}});
    }
    // The record lists just the programs of this call. A program from an earlier install stays on
    // disk but is no longer recorded, which is how a test drops the daemon.
    std::ofstream(bundle_ / "riduve-install.json", std::ios::trunc)
        << Json{{"version", 1}, {"components", components}}.dump();
    Bundle::setMain(std::make_shared<Bundle>(Json{{"CFBundleIdentifier", kApp},
                                                  {"CFBundleVersion", build},
                                                  {"RiduveGroup", group},
                                                  {"RiduveServiceEnvironment", "production"}},
                                             bundle_));
  }

  void writePrivate(std::string_view name, const std::string& bytes, mode_t mode = 0600) {
    const auto file = root / std::string(name);
    // Removing the old entry first makes this a new regular file; writing through a link or into a
    // FIFO left there would do something else. The chmod afterwards sets the exact mode regardless
    // of the umask.
    std::filesystem::remove(file);
    std::ofstream(file, std::ios::binary) << bytes;
    ::chmod(file.c_str(), mode);
  }
  // A file that cannot be opened reads as an empty string, so tests that care about absence ask
  // exists() instead.
  std::string stored(std::string_view name) const {
    std::ifstream in(root / std::string(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  bool exists(std::string_view name) const {
    struct stat st {};
    // lstat does not follow links, so a link counts as present even if its target is gone.
    return ::lstat((root / std::string(name)).c_str(), &st) == 0;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(root)) found.push_back(e.path().filename());
    // Directory order is unspecified; sorting lets tests compare against an exact list.
    std::sort(found.begin(), found.end());
    return found;
  }
  // Uses the sorted key order so that tests can compare a stored marker byte for byte, not merely
  // as equal JSON.
  static std::string bytesOf(const Json& marker) { return platformJson(marker, JsonKeyOrder::sorted); }
  // Takes the record by value, so the caller's record stays without phase and target and can be
  // used for further markers.
  static Json withUpdate(Json record, const std::string& phase, const std::string& target) {
    record["phase"] = phase;
    record["targetBuild"] = target;
    return record;
  }

  std::filesystem::path root;
  std::filesystem::path base_;
  std::filesystem::path bundle_;
};

TEST_F(ReplacementAccessTest, AnotherExclusiveHolderKeepsEveryProgramOut) {
  { NativeReplacementAccess first(root, false); }
  OtherHolder preparation(root / "replacement.lock", LOCK_EX);
  // Both kinds of opening are refused at once with EBUSY; neither waits for the holder.
  EXPECT_EQ(errnoOf([&] { NativeReplacementAccess held(root, true); }), EBUSY);
  EXPECT_EQ(errnoOf([&] { NativeReplacementAccess held(root, false); }), EBUSY);
  // letGo() returns after the child has exited, so the opening below cannot race with the release.
  preparation.letGo();
  NativeReplacementAccess after(root, true);
}

TEST_F(ReplacementAccessTest, TakingExclusiveWhileAnotherProgramRunsFailsAndKeepsTheSharedHold) {
  NativeReplacementAccess access(root, true);
  {
    OtherHolder daemon(root / "replacement.lock", LOCK_SH);
    // The other program's shared hold rules out an exclusive one, so the conversion fails while
    // both shared holds could coexist.
    EXPECT_EQ(errnoOf([&] { access.takeExclusive(); }), EBUSY);
    EXPECT_FALSE(access.exclusive());
  }
  // Our own shared hold is still there: a separate open cannot take it.
  const int probe = ::open((root / "replacement.lock").c_str(), O_RDWR | O_CLOEXEC);
  // The daemon has exited with its scope, so a refusal here can only come from the hold of
  // `access`. The probe is a separate open file description and therefore conflicts even inside
  // the same process.
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
  access.takeExclusive();
  EXPECT_TRUE(access.exclusive());
  access.takeExclusive();  // already exclusive: nothing to do
  access.releaseExclusive();
  EXPECT_FALSE(access.exclusive());
}

// A refused conversion may lose the shared hold, and another program may
// take the lock exclusively in that moment: taking the hold back gives up
// instead of waiting for that program (the caller is the main thread).
TEST_F(ReplacementAccessTest, ARefusedConversionDoesNotWaitBehindAnotherExclusiveHolder) {
  NativeReplacementAccess access(root, true);
  // Built in place, because a temporary copy's destructor would let the child go.
  std::optional<OtherHolder> daemon(std::in_place, root / "replacement.lock", LOCK_SH);
  std::optional<OtherHolder> preparation;
  // The hook runs after the conversion was refused and swaps the shared holder for an exclusive
  // one, which makes the unlucky moment happen every time instead of by chance.
  NativeReplacementAccess::setConversionRefusedHookForTesting([&] {
    // The shared holder must go first; while it lives, the new child's non-blocking LOCK_EX would
    // fail and it would report 'n'.
    daemon.reset();
    preparation.emplace(root / "replacement.lock", LOCK_EX);
  });
  // EIO, unlike the EBUSY of an ordinary refusal, tells the caller that the shared hold could not
  // be taken back either.
  EXPECT_EQ(errnoOf([&] { access.takeExclusive(std::chrono::milliseconds(20)); }), EIO);
  // The hook is process-wide and captures this test's locals by reference, so it must not outlive
  // them.
  NativeReplacementAccess::setConversionRefusedHookForTesting(nullptr);
  EXPECT_FALSE(access.exclusive());
}

TEST_F(ReplacementAccessTest, RefusesLockFilesAndRootsThatAreNotPrivate) {
  const auto lock = root / "replacement.lock";
  struct Case {
    const char* what;
    std::function<void()> make;
    int error;
  };
  // The expected errors fall into two groups: a link or a directory in place of the lock file
  // gives EACCES, while a file of the wrong mode or owner, or a FIFO, gives EBUSY.
  const std::vector<Case> cases = {
      {"mode 0644", [&] { ::close(::open(lock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); ::chmod(lock.c_str(), 0644); }, EBUSY},
      {"another owner",
       [&] {
         ::close(::open(lock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
         if (::chown(lock.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a file away";
       },
       EBUSY},
      {"a link", [&] { std::filesystem::create_symlink(base_ / "elsewhere", lock); }, EACCES},
      {"a directory", [&] { std::filesystem::create_directory(lock); }, EACCES},
      {"a FIFO", [&] { ::mkfifo(lock.c_str(), 0600); }, EBUSY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, which may be a file, a link, a directory or a FIFO; a
    // link is removed without touching its target.
    std::filesystem::remove_all(lock);
    c.make();
    EXPECT_EQ(errnoOf([&] { NativeReplacementAccess held(root, false); }), c.error);
  }
  std::filesystem::remove_all(lock);
  // The root is checked as well: a link to a perfectly good root, a path that does not exist and a
  // regular file are each refused with EACCES.
  std::filesystem::create_symlink(root, base_ / "link-to-root");
  EXPECT_EQ(errnoOf([&] { NativeReplacementAccess held(base_ / "link-to-root", false); }), EACCES);
  EXPECT_EQ(errnoOf([&] { NativeReplacementAccess held(base_ / "missing", false); }), EACCES);
  EXPECT_EQ(errnoOf([&] { NativeReplacementAccess held(bundle_ / "riduve", false); }), EACCES);
}

TEST_F(ReplacementAccessTest, RefusesMarkerFilesOfTheWrongKind) {
  // Valid for the running build 1, so each case below is refused for the way the file is stored or
  // sized, or for its nesting, not for what the update says.
  const Json armed = withUpdate(NativeReplacementAccess::currentRecord(), "armed", "2");
  struct Case {
    const char* what;
    std::function<void()> make;
    int error;
  };
  // The oversized case pads with trailing spaces, which JSON allows, so the text stays valid and
  // only its length of 65,537 bytes, one over the limit, is at fault.
  const std::vector<Case> cases = {
      {"empty", [&] { writePrivate("riduve-update-armed.json", ""); }, EINVAL},
      {"65,537 bytes", [&] { writePrivate("riduve-update-armed.json", bytesOf(armed) + std::string(65537 - bytesOf(armed).size(), ' ')); }, EINVAL},
      {"mode 0644", [&] { writePrivate("riduve-update-armed.json", bytesOf(armed), 0644); }, EINVAL},
      {"a link",
       [&] {
         // The link's target has valid bytes and mode 0600, so it is the link itself that gets
         // refused.
         std::ofstream(base_ / "marker") << bytesOf(armed);
         ::chmod((base_ / "marker").c_str(), 0600);
         std::filesystem::create_symlink(base_ / "marker", root / "riduve-update-armed.json");
       },
       EIO},
      {"a FIFO", [&] { ::mkfifo((root / "riduve-update-armed.json").c_str(), 0600); }, EINVAL},
      // Within the size limit, a value nested this deep would overflow the
      // stack when the settlement copies or compares the marker.
      {"nested 30,000 deep",
       [&] {
         // substr(1) drops the marker's opening brace, so the deep value becomes the first member
         // of an otherwise valid marker. The brackets take 60,000 bytes, which leaves 5,536 under
         // the limit for the rest.
         const Json complete = withUpdate(NativeReplacementAccess::currentRecord(), "complete", "1");
         writePrivate("riduve-update-armed.json",
                      "{\"x\":" + std::string(30000, '[') + std::string(30000, ']') + "," + bytesOf(complete).substr(1));
       },
       EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root / "riduve-update-armed.json");
    c.make();
    // The application and the other programs read the marker under the same rules, so both kinds
    // of opening must give the same error.
    EXPECT_EQ(errnoOf([&] { NativeReplacementAccess held(root, true); }), c.error);
    EXPECT_EQ(errnoOf([&] { NativeReplacementAccess held(root, false); }), c.error);
  }
  // At 65,536 bytes the same marker is read (and recognised as this
  // build's own unfinished update).
  writePrivate("riduve-update-armed.json", bytesOf(armed) + std::string(65536 - bytesOf(armed).size(), ' '));
  EXPECT_EQ(NativeReplacementAccess(root, true).recoveryTargetBuild(), "2");
}

TEST(ReplacementBuildNumber, OnlyPlainNonZeroDecimalsFittingSixtyFourBits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // Leading zeros are accepted ("007" is 7), but a value of zero is not, however written.
  // 18446744073709551615 is the largest 64-bit value; one more must give no value instead of
  // wrapping round to 0.
  const Case cases[] = {
      {"007", 7},      {"1", 1},        {"18446744073709551615", UINT64_MAX},
      {"0", {}},       {"", {}},        {"1.2", {}},
      {"-3", {}},      {"+3", {}},      {"18446744073709551616", {}},
      {"100000000000000000000", {}},    {" 1", {}},
      {"12a", {}},     {"000", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(NativeReplacementAccess::buildNumber(c.text), c.value) << c.text;
}

// Each start of the application against a stored marker, from the
// settlement table: what the marker was written by, what runs now, and
// what the start ends with.
TEST_F(ReplacementAccessTest, SettlesEachMarkerAsTheTableSays) {
  struct Outcome {
    int error = 0;                       // the opening's errno, or 0
    std::optional<std::string> recovery; // recoveryTargetBuild
    std::optional<Json> marker;          // the marker on disk afterwards
  };
  struct Case {
    const char* what;
    std::function<Outcome()> run;
  };
  // Performs one start as the application. The access object is gone before the marker is read
  // back, and a refused start still reports the marker it left, so a case can check that a refusal
  // changed nothing.
  auto open = [&]() -> Outcome {
    Outcome outcome;
    try {
      NativeReplacementAccess access(root, true);
      outcome.recovery = access.recoveryTargetBuild();
    } catch (const PosixError& failure) {
      outcome.error = failure.errnoValue();
    }
    if (exists("riduve-update-armed.json")) outcome.marker = Json::parse(stored("riduve-update-armed.json"));
    return outcome;
  };
  // Leaves `build` installed and a marker from it on disk. A case that wants another build to
  // start then calls install() again, as the marker keeps describing the earlier one.
  auto armedBy = [&](const std::string& build, const std::vector<std::string>& programs, const std::string& target) {
    install(build, programs);
    const Json marker = withUpdate(NativeReplacementAccess::currentRecord(), "armed", target);
    writePrivate("riduve-update-armed.json", bytesOf(marker));
    return marker;
  };
  // As armedBy, but for a finished update; the cases pass the same number twice, as in build 12
  // that completed the update to 12.
  auto completeFor = [&](const std::string& build, const std::string& target) {
    install(build, {"riduve", "riduve-fs"});
    const Json marker = withUpdate(NativeReplacementAccess::currentRecord(), "complete", target);
    writePrivate("riduve-update-armed.json", bytesOf(marker));
    return marker;
  };
  const std::vector<Case> cases = {
      {"no marker: nothing to settle, the manual marker goes",
       [&] {
         writePrivate("manual-update-ready.json", "{}");
         Outcome o = open();
         EXPECT_FALSE(exists("manual-update-ready.json"));
         return o;
       }},
      {"armed by this build, nothing changed: recovery, all kept",
       [&] {
         const Json marker = armedBy("10", {"riduve", "riduve-fs"}, "12");
         writePrivate("manual-update-ready.json", "{}");
         Outcome o = open();
         EXPECT_EQ(o.recovery, "12");
         EXPECT_EQ(o.marker, marker);
         // While recovery is pending the manual marker stays too, unlike in the case above, where
         // there is no update marker.
         EXPECT_TRUE(exists("manual-update-ready.json"));
         return o;
       }},
      {"armed by this build, a digest changed: refused",
       [&] {
         Json marker = armedBy("10", {"riduve", "riduve-fs"}, "12");
         // Has the length of a hexadecimal SHA-256 but is not the installed program's digest, so
         // the marker is well formed and fails on the comparison.
         marker["digests"]["app.riduve.Riduve.fs"] = std::string(64, '0');
         writePrivate("riduve-update-armed.json", bytesOf(marker));
         Outcome o = open();
         EXPECT_EQ(o.error, EACCES);
         return o;
       }},
      {"armed by 10 for 12, started by 12 with the Finder agent added: complete",
       [&] {
         armedBy("10", {"riduve", "riduve-fs"}, "12");
         install("12", {"riduve", "riduve-fs", "riduve-sidebar"});
         // Must be computed after install("12"): the finished marker carries the record of the new
         // build, including the added program, and not the one build 10 wrote.
         const Json expected = withUpdate(NativeReplacementAccess::currentRecord(), "complete", "12");
         Outcome o = open();
         EXPECT_EQ(o.error, 0);
         EXPECT_EQ(o.marker, expected);
         EXPECT_EQ(stored("riduve-update-armed.json"), bytesOf(expected));
         return o;
       }},
      {"armed by 10 for 12, started by 11: refused",
       [&] {
         const Json marker = armedBy("10", {"riduve", "riduve-fs"}, "12");
         install("11", {"riduve", "riduve-fs"});
         Outcome o = open();
         EXPECT_EQ(o.error, EBUSY);
         // A refused start leaves the armed marker as it was, so build 12 could still complete the
         // update later.
         EXPECT_EQ(o.marker, marker);
         return o;
       }},
      {"armed by 10, started by 12 without the daemon: refused",
       [&] {
         armedBy("10", {"riduve", "riduve-fs"}, "12");
         // The file of riduve-fs from build 10 is still in the bundle directory, but the new
         // record does not list it, and the record is what counts.
         install("12", {"riduve"});
         return open();
       }},
      {"complete of 12 started by 12 with the same digests: unchanged, nothing written",
       [&] {
         const Json marker = completeFor("12", "12");
         const auto before = std::filesystem::last_write_time(root / "riduve-update-armed.json");
         // Another running program: a rewrite would need the exclusive hold.
         OtherHolder daemon(root / "replacement.lock", LOCK_SH);
         Outcome o = open();
         EXPECT_EQ(o.error, 0);
         EXPECT_EQ(o.marker, marker);
         EXPECT_EQ(std::filesystem::last_write_time(root / "riduve-update-armed.json"), before);
         return o;
       }},
      {"complete of 12 started by 12 with other digests: refused",
       [&] {
         completeFor("12", "12");
         // Same build number, other contents: both programs now hold "rebuilt", so the digests in
         // the marker no longer match although 12 equals 12.
         install("12", {"riduve", "riduve-fs"}, "group.app.riduve.Riduve", "rebuilt");
         // The running program is the rebuilt one; only the record differs.
         return open();
       }},
      {"complete of 12 started by 14 after a clean quit: complete for 14",
       [&] {
         const Json marker = completeFor("12", "12");
         // Without phase and target this is the plain record of build 12. Its agreement with the
         // completed marker is what lets build 14 take over; without a manual marker the start
         // ends in EIO, with a differing one in EACCES.
         Json manual = marker;
         manual.erase("phase");
         manual.erase("targetBuild");
         writePrivate("manual-update-ready.json", bytesOf(manual));
         install("14", {"riduve", "riduve-fs"});
         const Json expected = withUpdate(NativeReplacementAccess::currentRecord(), "complete", "14");
         Outcome o = open();
         EXPECT_EQ(o.error, 0);
         EXPECT_EQ(o.marker, expected);
         // The manual marker is used up by the settlement, so it cannot vouch for a second change
         // of build.
         EXPECT_FALSE(exists("manual-update-ready.json"));
         return o;
       }},
      {"complete of 12 started by 14 without a clean quit: refused",
       [&] {
         completeFor("12", "12");
         install("14", {"riduve", "riduve-fs"});
         return open();
       }},
      {"complete of 12 started by 14 with a manual marker of other bundles: refused",
       [&] {
         completeFor("12", "12");
         writePrivate("manual-update-ready.json", bytesOf(Json{{"version", 1}, {"build", "11"}}));
         install("14", {"riduve", "riduve-fs"});
         return open();
       }},
      {"complete of 12 started by 11: refused",
       [&] {
         completeFor("12", "12");
         install("11", {"riduve", "riduve-fs"});
         return open();
       }},
  };
  // Matched to the cases by position, so a case added or moved above needs its entry moved here
  // too; the size check catches a missing entry but not a swapped one.
  const std::vector<int> errors = {0, 0, EACCES, 0, EBUSY, EBUSY, 0, EBUSY, 0, EIO, EACCES, EBUSY};
  ASSERT_EQ(errors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // names() returns a finished list, so entries can be deleted while looping over it. The lock
    // file goes as well, and each case starts from an empty root with build 1.
    for (const auto& name : names()) std::filesystem::remove_all(root / name);
    install("1", {"riduve", "riduve-fs"});
    const Outcome outcome = cases[i].run();
    EXPECT_EQ(outcome.error, errors[i]);
    // Checked after refused starts as well as successful ones: no outcome may leave an entry with
    // this prefix in the container.
    for (const auto& name : names()) EXPECT_FALSE(name.starts_with(".replacement-")) << name;
  }
}

TEST_F(ReplacementAccessTest, AMovedOrForeignBundleFailsTheSettlement) {
  const Json record = NativeReplacementAccess::currentRecord();
  Json marker = withUpdate(record, "armed", "2");
  // Everything else still matches the running build, so the different bundle path alone makes the
  // settlement fail.
  marker["path"] = "/elsewhere";
  EXPECT_EQ(errnoOf([&] { NativeReplacementAccess::settle(marker, record, std::nullopt); }), EINVAL);
  // A marker of another group is refused already when parsed.
  install("1", {"riduve", "riduve-fs"}, "group.other");
  EXPECT_EQ(errnoOf([&] { NativeReplacementAccess::parseMarker(bytesOf(marker)); }), EINVAL);
}

// A build run where it was built has no install record, which its caller
// tells apart from a record that is there and cannot be used.
TEST_F(ReplacementAccessTest, AMissingInstallRecordIsToldApartFromAnUnusableOne) {
  const std::filesystem::path record = bundle_ / "riduve-install.json";
  const struct {
    const char* what;
    std::function<void()> make;
    int expected;
  } cases[] = {
      {"missing", [&] { std::filesystem::remove(record); }, ENOENT},
      {"empty", [&] { std::ofstream(record, std::ios::trunc); }, EINVAL},
      {"a link", [&] {
         // The real record is intact behind the link, so the refusal is about the link and not the
         // contents. It counts as unusable, not as missing.
         std::filesystem::rename(record, bundle_ / "elsewhere.json");
         std::filesystem::create_symlink(bundle_ / "elsewhere.json", record);
       }, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install("1", {"riduve", "riduve-fs"});
    c.make();
    EXPECT_EQ(errnoOf([] { NativeReplacementAccess::currentRecord(); }), c.expected);
    // After the link case, the next install() would otherwise write through the link. Removing a
    // record that is already gone is no error.
    std::filesystem::remove(record);
  }
}

TEST_F(ReplacementAccessTest, AnInstallRecordNestedTooDeepIsRefused) {
  // The install record needs the same depth limit as the marker: parsing must end in an ordinary
  // EINVAL, not in an exhausted stack.
  std::ofstream(bundle_ / "riduve-install.json", std::ios::trunc)
      << R"({"version":)" << std::string(30000, '[') << std::string(30000, ']') << "}";
  EXPECT_EQ(errnoOf([] { NativeReplacementAccess::currentRecord(); }), EINVAL);
}

TEST_F(ReplacementAccessTest, ArmingTwiceAndDisarmingRestoresTheMarkerThatStoodBefore) {
  install("12", {"riduve", "riduve-fs"});
  const std::string before = bytesOf(withUpdate(NativeReplacementAccess::currentRecord(), "complete", "12"));
  writePrivate("riduve-update-armed.json", before);
  NativeReplacementAccess access(root, true);
  EXPECT_EQ(errnoOf([&] { access.arm("13"); }), EBUSY);  // not exclusive
  access.takeExclusive();
  // With build 12 running, "12" and "11" are not newer, and the other four are not build numbers
  // at all. The check below confirms that a refused arming leaves the stored bytes alone.
  for (const char* target : {"12", "0", "+5", "12a", "", "11"}) {
    EXPECT_EQ(errnoOf([&] { access.arm(target); }), EINVAL) << target;
  }
  EXPECT_EQ(stored("riduve-update-armed.json"), before);
  access.arm("13");
  // The second arming replaces the first, but must not take the marker for 13 as the one to
  // restore; disarming goes back to the completed marker from before both.
  access.arm("14");
  EXPECT_EQ(Json::parse(stored("riduve-update-armed.json"))["targetBuild"], "14");
  access.disarm();
  EXPECT_EQ(stored("riduve-update-armed.json"), before);
  EXPECT_FALSE(access.hasOwnedMarker());
  // The exclusive hold alone is not enough to disarm: once the earlier marker is restored, there
  // is no owned marker left to take back.
  EXPECT_EQ(errnoOf([&] { access.disarm(); }), EBUSY);
}

TEST_F(ReplacementAccessTest, AFailedMarkerWriteLeavesTheArmedMarkerDisarmable) {
  NativeReplacementAccess access(root, true);
  access.takeExclusive();
  access.arm("2");
  const std::string first = stored("riduve-update-armed.json");
  // Files of at most one byte: the second arming's write fails.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Only the soft limit is lowered, so it can be raised again without privileges. With SIGXFSZ
  // ignored, a write past the limit returns an error instead of ending the process.
  rlimit tiny = saved;
  tiny.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // The result is kept and the limit restored before anything is checked, because the limit covers
  // the whole process, including test output sent to a file.
  const int error = errnoOf([&] { access.arm("3"); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(stored("riduve-update-armed.json"), first);
  // The failed second arming must not lose track of the first, or the marker for 2 would stay on
  // disk with nobody able to disarm it.
  EXPECT_TRUE(access.hasOwnedMarker());
  access.disarm();
  // No marker stood before the first arming, so here disarming means removing the file; the list
  // below shows that the failed write left nothing behind either.
  EXPECT_FALSE(exists("riduve-update-armed.json"));
  EXPECT_EQ(names(), std::vector<std::string>{"replacement.lock"});
}

TEST_F(ReplacementAccessTest, MarkersAreWrittenOnlyUnderTheExclusiveHold) {
  NativeReplacementAccess access(root, true);
  EXPECT_EQ(errnoOf([&] { access.writeMarker("{}", "manual-update-ready.json"); }), EBUSY);
  EXPECT_FALSE(exists("manual-update-ready.json"));
  access.takeExclusive();
  access.writeMarker("{}", "manual-update-ready.json");
  struct stat st {};
  ASSERT_EQ(::stat((root / "manual-update-ready.json").c_str(), &st), 0);
  // The mask 07777 also takes in the set-id and sticky bits, so the mode must be exactly 0600, as
  // the marker reader demands.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  access.removeManualUpdateMarker();
  // Removing a marker that is already gone is no error, so callers need not check first.
  access.removeManualUpdateMarker();
  EXPECT_EQ(names(), std::vector<std::string>{"replacement.lock"});
}

TEST_F(ReplacementAccessTest, TheRunningCodeMustBeTheRecordedExecutableOnDisk) {
  // The untouched installation passes; this shows that the refusals below come from what each case
  // changes.
  NativeReplacementAccess::verifyRunningCode();
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"another file",
       [&] {
         // Holds the same bytes as the installed program of build 1, so the digest would match; it
         // is refused because it is not the recorded executable in the bundle.
         std::ofstream(base_ / "other") << "riduve build 1";
         std::filesystem::remove(base_ / "self");
         std::filesystem::create_symlink(base_ / "other", base_ / "self");
       }},
      {"deleted",
       [&] {
         std::filesystem::remove(base_ / "self");
         // Linux adds " (deleted)" to the target of /proc/self/exe once the running file has been
         // unlinked; the link imitates that.
         std::filesystem::create_symlink(bundle_ / "riduve (deleted)", base_ / "self");
       }},
      {"replaced on disk", [&] { std::ofstream(bundle_ / "riduve", std::ios::trunc) << "riduve build 2"; }},
      {"no install record", [&] { std::filesystem::remove(bundle_ / "riduve-install.json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install("1", {"riduve", "riduve-fs"});
    std::filesystem::remove(base_ / "self");
    std::filesystem::create_symlink(bundle_ / "riduve", base_ / "self");
    c.make();
    // Every cause ends in EACCES here, even the absent install record, for which currentRecord()
    // by itself gives ENOENT.
    EXPECT_EQ(errnoOf([] { NativeReplacementAccess::verifyRunningCode(); }), EACCES);
  }
}

TEST_F(ReplacementAccessTest, TheDaemonStartsOnlyWithoutAnArmedMarker) {
  install("12", {"riduve", "riduve-fs"});
  // Taken while the main bundle is still the application's, because the markers the daemon meets
  // are those the application wrote.
  const Json record = NativeReplacementAccess::currentRecord();
  // The daemon's own bundle: the same install, its own identity.
  auto daemonBundle = [&] {
    Bundle::setMain(std::make_shared<Bundle>(Json{{"CFBundleIdentifier", "app.riduve.Riduve.fs"},
                                                  {"CFBundleVersion", "12"},
                                                  {"RiduveGroup", "group.app.riduve.Riduve"},
                                                  {"RiduveServiceEnvironment", "production"}},
                                             bundle_));
    std::filesystem::remove(base_ / "self");
    std::filesystem::create_symlink(bundle_ / "riduve-fs", base_ / "self");
  };
  daemonBundle();
  { NativeReplacementAccess none(root, false); }
  writePrivate("riduve-update-armed.json", bytesOf(withUpdate(record, "armed", "13")));
  // The same kind of marker, armed by the installed build, lets the application start in recovery;
  // the daemon is turned away with EBUSY.
  EXPECT_EQ(errnoOf([&] { NativeReplacementAccess held(root, false); }), EBUSY);
  writePrivate("riduve-update-armed.json", bytesOf(withUpdate(record, "complete", "12")));
  { NativeReplacementAccess complete(root, false); }
  // A completed marker is enough only if it describes the installed programs: with one digest
  // changed, the phase and build still fit but the daemon must not start.
  Json stale = withUpdate(record, "complete", "12");
  stale["digests"]["app.riduve.Riduve.fs"] = std::string(64, 'a');
  writePrivate("riduve-update-armed.json", bytesOf(stale));
  EXPECT_EQ(errnoOf([&] { NativeReplacementAccess held(root, false); }), EBUSY);
}

}  // namespace
}  // namespace riduve
