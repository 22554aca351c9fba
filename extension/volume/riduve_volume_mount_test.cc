// The volume served through a real FUSE mount, driven with ordinary POSIX
// calls; what it wrote must be in the journal once the mount is gone.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "extension/journal/testing/boundary_gate.h"
#include "extension/journal/testing/journal_fixture.h"
#include "extension/journal/testing/sync_scene.h"
#include "extension/volume/riduve_volume.h"
#include "extension/volume/testing/volume_making.h"
#include "platform/fskit/fuse_connection.h"
#include "platform/fskit/testing/mounted_volume.h"
#include "platform/fskit/testing/posix_files.h"
#include "platform/runtime/task.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using fskit::testing::MountedVolume;
using fskit::testing::listNames;
using fskit::testing::readFile;
using fskit::testing::readStart;
using fskit::testing::writeFile;


class VolumeMount : public riduve::testing::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    openSeeded();
  }
  // The journal opened again with its boundary through `gate`.
  void reopenThrough(riduve::testing::BoundaryGate& gate) {
    auto hooks = this->hooks();
    hooks.boundary = [&gate](std::string_view label) { gate.meet(label); };
    journal_.reset();
    journal_ = std::make_shared<NativeFSJournal>(context(), std::move(hooks), clock_);
  }
};

TEST_F(VolumeMount, PosixCallsReachTheJournalAndOutliveTheMount) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  const std::string payload(300000, 'q');
  {
    MountedVolume mount(std::make_shared<RiduveVolume>(journal_, std::nullopt, clock_), "riduvevoltest");

    struct stat st {};
    ASSERT_EQ(stat(mount.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());

    // The seeded remote file reads through the journal's reader.
    ASSERT_EQ(stat(mount.at("small.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(readFile(mount.at("small.txt")).size(), 10u);

    writeFile(mount.at("notes.txt"), payload);
    EXPECT_EQ(readFile(mount.at("notes.txt")), payload);
    ASSERT_EQ(mkdir(mount.at("Work").c_str(), 0755), 0);
    ASSERT_EQ(rename(mount.at("notes.txt").c_str(), mount.at("Work/plan.txt").c_str()), 0);
    writeFile(mount.at("scratch"), "x");

    // Replacing rename: the destination is named as the replaced item.
    writeFile(mount.at("Work/draft"), "final");
    ASSERT_EQ(rename(mount.at("Work/draft").c_str(), mount.at("Work/plan.txt").c_str()), 0);
    EXPECT_EQ(readFile(mount.at("Work/plan.txt")), "final");
    writeFile(mount.at("Work/plan2.txt"), payload);

    EXPECT_EQ(listNames(mount.path().string()),
              (std::set<std::string>{".", "..", "Docs", "big.bin", "small.txt", "Work", "scratch"}));
    EXPECT_EQ(listNames(mount.at("Work")), (std::set<std::string>{".", "..", "plan.txt", "plan2.txt"}));

    EXPECT_EQ(fskit::testing::errnoOf(rmdir(mount.at("Work").c_str())), ENOTEMPTY);
    EXPECT_EQ(fskit::testing::errnoOf(symlink("scratch", mount.at("link").c_str())), EROFS);
    EXPECT_EQ(fskit::testing::errnoOf(link(mount.at("scratch").c_str(), mount.at("link").c_str())), EROFS);
    // The decomposed form of a stored name finds it.
    writeFile(mount.at("caf\xC3\xA9"), "nfc");
    EXPECT_EQ(readFile(mount.at("cafe\xCC\x81")), "nfc");
    ASSERT_EQ(unlink(mount.at("scratch").c_str()), 0);
    EXPECT_EQ(fskit::testing::errnoOf(stat(mount.at("scratch").c_str(), &st)), ENOENT);

    ASSERT_EQ(setxattr(mount.at("Work/plan2.txt").c_str(), "user.tag", "blue", 4, 0), 0);
    EXPECT_EQ(getxattr(mount.at("Work/plan2.txt").c_str(), "user.tag", nullptr, 0), 4);
    EXPECT_EQ(getxattr(mount.at("Work/plan2.txt").c_str(), "user.none", nullptr, 0), -1);
    EXPECT_EQ(errno, ENODATA);

    struct statvfs fs {};
    ASSERT_EQ(statvfs(mount.path().c_str(), &fs), 0);
    EXPECT_EQ(fs.f_files, RiduveVolume::kTotalFiles);
  }
  // The mount's end stopped the journal: a new one on the same directory
  // takes the lease and finds the files.
  open();
  const auto work = idOfName("Work");
  EXPECT_EQ(entryOf(idOfName("plan2.txt", work)).xattrs.at("user.tag"), (crypto::Bytes{'b', 'l', 'u', 'e'}));
  const auto plan = idOfName("plan.txt", work);
  const crypto::Bytes final = journal_->read(plan, 0, 100);
  EXPECT_EQ(std::string(final.begin(), final.end()), "final");
  const crypto::Bytes second = journal_->read(idOfName("plan2.txt", work), 0, payload.size() + 1);
  EXPECT_EQ(std::string(second.begin(), second.end()), payload);
  EXPECT_EQ(riduve::testing::errnoOf([&] { idOfName("scratch"); }), ENOENT);
  EXPECT_EQ(riduve::testing::errnoOf([&] { idOfName("draft", work); }), ENOENT);
}

// The content sweep runs without the journal's mutex: a stat through the
// mount answers while the sweep is held on its step.
TEST_F(VolumeMount, AStatAnswersWhileTheContentSweepIsHeld) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  const std::uint64_t held = journal_->create("held.txt", false, NativeFSJournal::kRootID, 0644).id;
  journal_->write(held, 0, crypto::Bytes(70000, 'h'));
  riduve::testing::BoundaryGate gate("content-sweep");
  reopenThrough(gate);
  MountedVolume mount(std::make_shared<RiduveVolume>(journal_, std::nullopt, clock_), "riduvevoltest");
  // The first background pass may take the sweep first; either meets the gate.
  auto sweep = startTask([&] { journal_->sweepContentStores(); });
  gate.awaitReached();
  struct stat st {};
  EXPECT_EQ(stat(mount.at("held.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 70000);
  EXPECT_EQ(stat(mount.at("small.txt").c_str(), &st), 0);
  gate.open();
  sweep.join();
}

// Pruning removes the content of a deleted file without the journal's
// mutex: a stat through the mount answers while the removal is held.
TEST_F(VolumeMount, AStatAnswersWhilePruningIsHeld) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  const std::uint64_t gone = journal_->create("gone.txt", false, NativeFSJournal::kRootID, 0644).id;
  journal_->write(gone, 0, crypto::Bytes(70000, 'g'));
  journal_->remove(gone, "gone.txt", NativeFSJournal::kRootID);
  riduve::testing::BoundaryGate gate("content-prune");
  reopenThrough(gate);
  MountedVolume mount(std::make_shared<RiduveVolume>(journal_, std::nullopt, clock_), "riduvevoltest");
  // No background pass meanwhile: its content sweep pins the store, and
  // pruning passes over a pinned store.
  journal_->pauseForQuit();
  auto prune = startTask([&] { journal_->pruneContentDirectories(); });
  gate.awaitReached();
  struct stat st {};
  EXPECT_EQ(stat(mount.at("small.txt").c_str(), &st), 0);
  EXPECT_EQ(stat(mount.at("gone.txt").c_str(), &st), -1);
  gate.open();
  prune.join();
}

// An upload waits for the service with the journal's mutex released: while
// the service holds the upload's first object, a stat of a published file
// and of the file being uploaded answer through the mount (only the test
// lets the held request go on). Neither was looked up before, so both
// reach the volume.
TEST(VolumeMountService, AStatAnswersWhileTheServiceHoldsAnUpload) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  riduve::testing::SyncScene scene;
  riduve::testing::SyncedJournal journal(scene.first());
  journal.writeFile("published.txt", riduve::testing::patterned(1000, 1));
  journal->sync();
  journal.writeFile("pending.bin", riduve::testing::patterned(300000, 2));
  MountedVolume mount(std::make_shared<RiduveVolume>(journal->shared_from_this()), "riduvevoltest");

  scene.account().control("/dev/fault",
                          {{"match", {{"purpose", "put"}}}, {"count", 1}, {"action", {{"hold", "before"}}}});
  auto upload = startTask([&] { journal->sync(); });
  EXPECT_EQ(scene.account().control("/dev/held", {{"count", 1}}).at("held").size(), 1u);
  struct stat published {};
  struct stat pending {};
  EXPECT_EQ(stat(mount.at("published.txt").c_str(), &published), 0);
  EXPECT_EQ(stat(mount.at("pending.bin").c_str(), &pending), 0);
  EXPECT_EQ(published.st_size, 1000);
  EXPECT_EQ(pending.st_size, 300000);
  scene.account().control("/dev/release", nlohmann::json::object());
  upload.join();
  EXPECT_FALSE(journal->hasPendingWork());
}

// The kernel caches writes: what an fsync or a close of writes in place
// returned for is in the journal even when the daemon is killed right
// after, and the next mount loads. Writes no fsync or close returned for
// may be lost.
// The volume served by a child process until it is killed; however the
// test ends, the child goes and its mount is taken away.
class ServedInChild {
 public:
  ServedInChild() {
    char pattern[] = "/tmp/riduve-mount-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    mountPoint_ = pattern;
  }
  ~ServedInChild() {
    kill();
    try {
      fskit::unmountFuse(mountPoint_, true);
    } catch (const std::exception&) {
      // Never mounted, or already gone.
    }
    std::error_code ignored;
    std::filesystem::remove(mountPoint_, ignored);
  }
  ServedInChild(const ServedInChild&) = delete;
  ServedInChild& operator=(const ServedInChild&) = delete;

  // Forks; the child runs `serve` with the mount point and a descriptor to
  // write one byte to once it is mounted. Returns whether that byte came.
  bool start(const std::function<void(const std::filesystem::path&, int)>& serve) {
    int ready[2];
    if (::pipe(ready) != 0) return false;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      try {
        serve(mountPoint_, ready[1]);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char up = 0;
    const bool started = child_ > 0 && ::read(ready[0], &up, 1) == 1;
    ::close(ready[0]);
    return started;
  }
  void kill() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = 0;
  }
  const std::filesystem::path& mountPoint() const { return mountPoint_; }

 private:
  std::filesystem::path mountPoint_;
  pid_t child_ = 0;
};

// The fixture's volume served by a child process (which takes the
// journal's writer lease) until the test kills it.
class KilledDaemon : public VolumeMount {
 protected:
  void SetUp() override {
    VolumeMount::SetUp();
    RIDUVE_SKIP_WITHOUT_FUSE();
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer cannot run the threads of a forked daemon";
#endif
    journal_.reset();
    daemon_.emplace();
    ASSERT_TRUE(daemon_->start([this](const std::filesystem::path& mountPoint, int ready) {
      open();
      fskit::FuseSession session(std::make_shared<RiduveVolume>(journal_, std::nullopt, clock_),
                                 fskit::MountOptions{mountPoint.string() + "-source", "riduvevoltest"});
      session.mount(mountPoint);
      const char up = 1;
      if (::write(ready, &up, 1) != 1) ::_exit(2);
      session.serve();
    }));
  }
  // The child goes, and its mount, before the fixture's directories.
  void TearDown() override {
    daemon_.reset();
    VolumeMount::TearDown();
  }

  std::optional<ServedInChild> daemon_;
};

TEST_F(KilledDaemon, WhatFsyncAndCloseReturnedForOutlivesIt) {

  std::string synced;
  for (int k = 0; k < 3; ++k) synced += std::string(1 << 20, static_cast<char>('a' + k));
  const std::string path = (daemon_->mountPoint() / "synced.bin").string();
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  for (std::size_t at = 0; at < synced.size(); at += 1 << 20) {
    ASSERT_EQ(::write(fd, synced.data() + at, 1 << 20), 1 << 20);
  }
  ASSERT_EQ(::fsync(fd), 0);
  // Written in place: its close installs it (a rewrite's last release,
  // which the kernel sends after the close returned, would).
  const std::string inPlace = (daemon_->mountPoint() / "closed.txt").string();
  const int other = ::open(inPlace.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::fsync(other), 0);
  ASSERT_EQ(::pwrite(other, "closed", 6, 0), 6);
  ASSERT_EQ(::close(other), 0);
  // Appended after the fsync, returned for by nothing.
  ASSERT_EQ(::write(fd, "tail", 4), 4);

  daemon_->kill();
  ::close(fd);

  open();
  const std::uint64_t file = idOfName("synced.bin");
  EXPECT_GE(entryOf(file).size, synced.size());
  const crypto::Bytes stored = journal_->read(file, 0, synced.size());
  EXPECT_TRUE(std::string(stored.begin(), stored.end()) == synced);
  const crypto::Bytes closed = journal_->read(idOfName("closed.txt"), 0, 100);
  EXPECT_EQ(std::string(closed.begin(), closed.end()), "closed");
}

// Programs saving files in place (an open that truncates) when the daemon
// is killed before their last close; the kernel had sent the new bytes
// (sync_file_range starts its writeback without an fsync). The close of a
// descriptor of the open before (a shell's "cmd > file" closes the one it
// opened before cmd writes; a child that exits; close(dup(fd))) and a
// rename of the file end none of it. A rewrite the volume still gathered
// leaves the previous version, whole and as it was in the journal (under
// the file's new name); one past what the volume gathers went in ahead,
// with its cut, and is a beginning of the new bytes, damaged, named as
// cut short.
TEST_F(KilledDaemon, ARewriteInPlaceCutShortByItLeavesThePreviousVersionOrANamedBeginning) {
  constexpr std::size_t mib = 1 << 20;
  const std::string notes(200000, 'n');
  const auto at = [&](const std::string& name) { return (daemon_->mountPoint() / name).string(); };
  struct Case {
    std::string name;
    std::function<void(int fd)> meanwhile;  // after the open, before the writes
    std::string renamed;                     // its name after `meanwhile`
  };
  const std::vector<Case> cases = {
      {"plain.bin", [](int) {}, "plain.bin"},
      {"shell.bin",
       [](int fd) {
         // As a shell's "cmd > file": the descriptor cmd writes to is a
         // copy, the one the shell opened is closed first.
         const int copy = ::dup(fd);
         EXPECT_EQ(::dup2(copy, fd), fd);
         EXPECT_EQ(::close(copy), 0);
       },
       "shell.bin"},
      {"child.bin",
       [](int) {
         const pid_t child = ::fork();
         if (child == 0) ::_exit(0);
         int status = 0;
         EXPECT_EQ(::waitpid(child, &status, 0), child);
       },
       "child.bin"},
      {"renamed.bin", [&](int) { EXPECT_EQ(::rename(at("renamed.bin").c_str(), at("moved.bin").c_str()), 0); },
       "moved.bin"},
  };
  for (const Case& c : cases) writeFile(at(c.name), notes);
  writeFile(at("large.bin"), std::string(mib, 'l'));
  const auto rewrite = [&](const std::string& name, std::size_t size, char value,
                           const std::function<void(int)>& meanwhile) {
    const int fd = ::open(at(name).c_str(), O_WRONLY | O_TRUNC);
    EXPECT_GE(fd, 0) << name;
    meanwhile(fd);
    const std::string chunk(mib, value);
    for (std::size_t at = 0; at < size; at += mib) {
      const std::size_t count = std::min(mib, size - at);
      EXPECT_EQ(::write(fd, chunk.data(), count), static_cast<ssize_t>(count)) << name;
    }
    EXPECT_EQ(::sync_file_range(fd, 0, 0,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER),
              0)
        << name;
    return fd;
  };
  std::vector<int> held;
  for (const Case& c : cases) held.push_back(rewrite(c.name, 100000, 'N', c.meanwhile));
  held.push_back(rewrite("large.bin", 17 * mib, 'L', [](int) {}));

  daemon_->kill();
  for (const int fd : held) ::close(fd);

  open();
  for (const Case& c : cases) {
    const NativeFSJournal::Entry kept = entryOf(idOfName(c.renamed));
    EXPECT_EQ(kept.size, notes.size()) << c.name;
    EXPECT_FALSE(kept.content->unfinished) << c.name;
    const crypto::Bytes previous = journal_->read(kept.id, 0, notes.size());
    EXPECT_TRUE(std::string(previous.begin(), previous.end()) == notes) << c.name << ": the previous version, whole";
  }

  const NativeFSJournal::Entry begun = entryOf(idOfName("large.bin"));
  // Past the cap the gathered writes went in as far as they continued the
  // file: the kernel's concurrent requests may have left a gap, so the
  // beginning may be shorter than one installation.
  EXPECT_GT(begun.size, 0u);
  EXPECT_LE(begun.size, 17 * mib);
  for (std::uint64_t at = 0; at < begun.size; at += NativeFSJournal::kMaxTransfer) {
    const std::uint64_t count = std::min<std::uint64_t>(NativeFSJournal::kMaxTransfer, begun.size - at);
    const crypto::Bytes beginning = journal_->read(begun.id, at, count);
    EXPECT_EQ(beginning.size(), count);
    EXPECT_TRUE(std::all_of(beginning.begin(), beginning.end(), [](std::uint8_t b) { return b == 'L'; })) << at;
  }
  const NativeFSStatus status = journal_->status();
  EXPECT_EQ(status.damaged, std::vector<std::string>{"large.bin"});
  EXPECT_EQ(status.interrupted, std::vector<std::string>{"large.bin"});
}

// The daemon's volume answers on its control socket while mounted; the
// kernel's unmount stops it and takes the socket file away.
class MadeVolumeMount : public riduve::testing::VolumeMaking {};

TEST_F(MadeVolumeMount, AnswersStatusOnItsSocketUntilTheKernelUnmountsIt) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  {
    MountedVolume mount(make(container_), "riduvevoltest");
    writeFile(mount.at("seen.txt"), "x");
    const crypto::Bytes reply = ask("status");
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(crypto::Bytes(reply.begin(), reply.begin() + 4), (crypto::Bytes{0, 0, 0, 0}));
    const NativeFSStatus status = NativeFSStatus::decode(std::string(reply.begin() + 4, reply.end()));
    EXPECT_TRUE(std::any_of(status.files.begin(), status.files.end(),
                            [](const NativeFSStatus::File& file) { return file.name == "seen.txt"; }));
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(container_ / "fs.sock")));
  EXPECT_TRUE(replacementLockFree());
}

// Changes that do not come through the kernel (here made on the test's
// thread, as reconciliation makes them on its own) replace the pages a
// descriptor already read and the names the kernel resolved.
TEST_F(MadeVolumeMount, ChangesTheJournalMakesByItselfReplaceWhatTheKernelCached) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  const auto volume = make(container_);
  MountedVolume mount(volume, "riduvevoltest");
  NativeFSJournal& journal = volume->journal();
  const std::string published = readFile(mount.at("small.txt"));
  ASSERT_EQ(published.size(), 10u);

  writeFile(mount.at("notes.txt"), "written here");
  EXPECT_EQ(readFile(mount.at("notes.txt")), "written here");
  const int fd = ::open(mount.at("notes.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readStart(fd), "written here");
  // The kernel sends the writer's release after close returns; until it
  // comes, the pages are the writer's and a change by itself waits to
  // drop them (the bound is only against a hang).
  ASSERT_TRUE(mount.session().awaitPagesDropped(journal.lookup("notes.txt", NativeFSJournal::kRootID).id,
                                                std::chrono::minutes(2)));

  // Another device's version of the file is adopted.
  const NativeFSJournal::Entry small = journal.lookup("small.txt", NativeFSJournal::kRootID);
  const std::uint64_t notes = journal.lookup("notes.txt", NativeFSJournal::kRootID).id;
  NativeFSJournal::State state = journal.state();
  for (auto& entry : state.entries) {
    if (entry.id != notes) continue;
    entry.content.reset();
    entry.file = small.file;
    entry.size = small.size;
    ++entry.generation;
  }
  journal.persistState(std::move(state));
  volume->settleKernelCache();
  // The descriptor reads the new bytes; the kernel, which caches writes,
  // keeps the size it knew until the file is looked up again.
  EXPECT_EQ(readStart(fd).substr(0, published.size()), published);
  close(fd);
  // Looked up afresh once the descriptor's release, which the kernel sends
  // after close returns, has been told (the bound is only against a hang).
  ASSERT_TRUE(mount.session().awaitReleased(notes, std::chrono::minutes(2)));
  struct stat resized {};
  ASSERT_EQ(stat(mount.at("notes.txt").c_str(), &resized), 0);
  EXPECT_EQ(resized.st_size, static_cast<off_t>(published.size()));
  EXPECT_EQ(readFile(mount.at("notes.txt")), published);

  // Another device renamed a file the kernel just resolved.
  struct stat st {};
  ASSERT_EQ(stat(mount.at("small.txt").c_str(), &st), 0);
  state = journal.state();
  for (auto& entry : state.entries) {
    if (entry.id == small.id) entry.name = "moved.txt";
  }
  journal.persistState(std::move(state));
  volume->settleKernelCache();
  EXPECT_EQ(fskit::testing::errnoOf(stat(mount.at("small.txt").c_str(), &st)), ENOENT);
  EXPECT_EQ(readFile(mount.at("moved.txt")), published);
}

}  // namespace
}  // namespace riduve
