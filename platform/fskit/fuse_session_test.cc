#include "platform/fskit/fuse_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs/file_descriptor.h"
#include "platform/fskit/testing/memory_volume.h"
#include "platform/fskit/testing/mounted_volume.h"
#include "platform/fskit/testing/posix_files.h"

namespace riduve::fskit {
namespace {

using testing::MemoryVolume;
using testing::MountedVolume;
using testing::listNames;
using testing::readFile;
using testing::readStart;
using testing::writeFile;

TEST(MountOptions, ValuesCannotStartAnotherOption) {
  EXPECT_EQ(escapeOptionValue("plain"), "plain");
  EXPECT_EQ(escapeOptionValue("a,allow_other"), "a\\,allow_other");
  EXPECT_EQ(escapeOptionValue("back\\slash"), "back\\\\slash");
  EXPECT_EQ(escapeOptionValue("x=y"), "x=y");
  EXPECT_EQ(mountOptionList({"/home/u/r,x.json", "riduve"}),
            "fsname=/home/u/r\\,x.json,subtype=riduve,default_permissions,auto_unmount,max_read=1048576");
}

// True when the calling thread blocks every stop signal; false when it
// blocks none; -1 otherwise.
int stopSignalsBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  const int count = sigismember(&mask, SIGHUP) + sigismember(&mask, SIGINT) + sigismember(&mask, SIGTERM);
  return count == 3 ? 1 : count == 0 ? 0 : -1;
}

// Run in a process of its own, so the test's process keeps its mask. A
// child forked later (as libfuse runs fusermount3) must not keep them
// blocked: what it executes would ignore being asked to stop.
TEST(StopSignals, AreBlockedInTheProcessAndNotInChildrenItForksLater) {
  ASSERT_EQ(stopSignalsBlocked(), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit status names the step that failed.
    try {
      blockStopSignals();
    } catch (...) {
      _exit(1);
    }
    if (stopSignalsBlocked() != 1) _exit(2);
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(stopSignalsBlocked() == 0 ? 0 : 1);
    int status = 0;
    if (grandchild < 0 || waitpid(grandchild, &status, 0) != grandchild) _exit(3);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(4);
    _exit(stopSignalsBlocked() == 1 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A stop signal that is not blocked would end the process at once, with
// its volume mounted; asking to stop on them is then refused.
TEST(StopSignals, UnblockedTheyAreRefusedBeforeServing) {
  ASSERT_EQ(stopSignalsBlocked(), 0);
  FuseSession session(std::make_shared<MemoryVolume>(), MountOptions{"/tmp/riduve-unmounted", "riduvetest"});
  try {
    session.stopOnSignals();
    ADD_FAILURE() << "accepted";
  } catch (const std::system_error& failure) {
    EXPECT_EQ(failure.code().value(), EINVAL);
  }
  EXPECT_EQ(session.serve(true), EINVAL);
}

// Errno of a call that returns -1 on failure, 0 on success.
int errnoOf(int result) { return result == 0 ? 0 : errno; }

class FuseMount : public ::testing::Test {
 protected:
  void SetUp() override {
    RIDUVE_SKIP_WITHOUT_FUSE();
    volume = std::make_shared<MemoryVolume>();
    mounted = std::make_unique<MountedVolume>(volume);
  }
  void TearDown() override { mounted.reset(); }

  std::shared_ptr<MemoryVolume> volume;
  std::unique_ptr<MountedVolume> mounted;
};

TEST_F(FuseMount, RootIsInodeOneAndTheVolumeIsStartedOnce) {
  struct stat st {};
  ASSERT_EQ(stat(mounted->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, 1u);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(volume->activations, 1);
  EXPECT_EQ(volume->mounts, 1);
  EXPECT_EQ(volume->unmounts, 0);
}

TEST_F(FuseMount, UnmountingEndsTheVolume) {
  struct stat st {};
  ASSERT_EQ(stat(mounted->path().c_str(), &st), 0);  // the volume has started
  mounted.reset();
  EXPECT_EQ(volume->unmounts, 1);
}

TEST_F(FuseMount, FilesAreCreatedWrittenReadAndListed) {
  writeFile(mounted->at("a.txt"), "hello");
  ASSERT_EQ(mkdir(mounted->at("folder").c_str(), 0755), 0);
  writeFile(mounted->at("folder/b.txt"), "inner");
  EXPECT_EQ(readFile(mounted->at("a.txt")), "hello");
  EXPECT_EQ(readFile(mounted->at("folder/b.txt")), "inner");
  EXPECT_EQ(listNames(mounted->path()), (std::set<std::string>{".", "..", "a.txt", "folder"}));

  struct stat st {};
  ASSERT_EQ(stat(mounted->at("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(stat(mounted->at("folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ASSERT_EQ(truncate(mounted->at("a.txt").c_str(), 2), 0);
  EXPECT_EQ(readFile(mounted->at("a.txt")), "he");
  ASSERT_EQ(chmod(mounted->at("a.txt").c_str(), 0600), 0);
  ASSERT_EQ(stat(mounted->at("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The connection is found through a link on the mount point's way, and
// ended only while it serves the mount point: busy, and also while another
// mount covers the volume's (its abort file reaches the connection, where
// a forced unmount would reach that other mount).
TEST_F(FuseMount, AConnectionIsEndedOnlyWhileItServesTheMountPointThoughCovered) {
  const std::optional<std::uint64_t> connection = fuseConnectionAt(mounted->path());
  ASSERT_TRUE(connection);
  char pattern[] = "/tmp/riduve-links-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path links = pattern;
  std::filesystem::create_directory_symlink(mounted->path().parent_path(), links / "parent");
  EXPECT_EQ(fuseConnectionAt(links / "parent" / mounted->path().filename()), connection);
  std::filesystem::remove_all(links);

  // Whether the volume still answers: a new file needs the daemon (what
  // is known of an existing one may come from the kernel's caches).
  const auto creating = [&](const char* name) {
    const int made = open(mounted->at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int error = made >= 0 ? 0 : errno;
    if (made >= 0) close(made);
    return error;
  };
  writeFile(mounted->at("held"), "x");
  // Held open, the volume is busy.
  // Closed whatever happens while the volume is still served: a close
  // waits for the daemon's answer.
  posix::FileDescriptor held(open(mounted->at("held").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  const ConnectionAbort elsewhere = abortFuseConnection(*connection + 1, mounted->path());
  EXPECT_FALSE(elsewhere.ended);
  EXPECT_FALSE(elsewhere.why.empty());
  EXPECT_EQ(creating("while-served"), 0);

  const bool controlFiles = access(("/sys/fs/fuse/connections/" + std::to_string(*connection) + "/abort").c_str(), W_OK) == 0;
  // Only the privileged can mount over the volume.
  const bool covered = geteuid() == 0;
  if (covered) {
    ASSERT_EQ(mount("riduvetest", mounted->path().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  }
  const ConnectionAbort own = abortFuseConnection(*connection, mounted->path());
  if (covered) {
    EXPECT_EQ(umount2(mounted->path().c_str(), 0), 0) << std::strerror(errno);
  }
  held.reset();
  if (!controlFiles && geteuid() != 0) {
    EXPECT_FALSE(own.ended);
    EXPECT_THAT(own.why, ::testing::HasSubstr("needs privileges"));
    return;
  }
  EXPECT_TRUE(own.ended) << own.why;
  EXPECT_EQ(creating("after"), ENOTCONN);
}

TEST_F(FuseMount, TransfersAreAtMostOneMebibyteAndReadBackWhole) {
  std::string contents(3 * (1 << 20) + 123, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7 % 251);
  writeFile(mounted->at("big"), contents);
  EXPECT_EQ(readFile(mounted->at("big")), contents);
  EXPECT_LE(volume->largestWrite.load(), kMaxTransfer);
  EXPECT_LE(volume->largestRead.load(), kMaxTransfer);
}

TEST_F(FuseMount, VolumeFailuresReachTheCallerAsErrorNumbers) {
  ASSERT_EQ(mkdir(mounted->at("full").c_str(), 0700), 0);
  writeFile(mounted->at("full/x"), "x");
  writeFile(mounted->at("file"), "f");
  struct Case {
    const char* what;
    int result;
    int expected;
  };
  const Case cases[] = {
      {"rmdir of a folder with children", errnoOf(rmdir(mounted->at("full").c_str())), ENOTEMPTY},
      {"symbolic link", errnoOf(symlink("file", mounted->at("link").c_str())), EROFS},
      {"hard link", errnoOf(link(mounted->at("file").c_str(), mounted->at("hard").c_str())), EROFS},
      {"named pipe", errnoOf(mkfifo(mounted->at("fifo").c_str(), 0600)), EOPNOTSUPP},
      {"missing name", errnoOf(access(mounted->at("nothing").c_str(), F_OK)), ENOENT},
      {"exclusive create of a present name",
       [&] {
         const int fd = open(mounted->at("file").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
         return fd < 0 ? errno : 0;
       }(),
       EEXIST},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
}

// The kernel hands O_TRUNC to the open (atomic O_TRUNC) and sends no size
// change: a shorter rewrite in place must not keep the old tail.
TEST_F(FuseMount, AnOpenWithTruncEmptiesTheFile) {
  writeFile(mounted->at("f"), "abcdefghij");
  writeFile(mounted->at("f"), "AB");
  EXPECT_EQ(readFile(mounted->at("f")), "AB");
  const int fd = open(mounted->at("f").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st {};
  ASSERT_EQ(stat(mounted->at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// The kernel keeps a file's pages across opens while the volume says the
// contents are unchanged; its own writes show through every descriptor.
TEST_F(FuseMount, UnchangedFilesAreReadFromTheKernelsPagesAcrossOpens) {
  writeFile(mounted->at("f"), "first");
  EXPECT_EQ(readFile(mounted->at("f")), "first");
  const int readsBefore = volume->reads;
  EXPECT_EQ(readFile(mounted->at("f")), "first");
  EXPECT_EQ(volume->reads, readsBefore) << "the second open read through the volume";

  const int writer = open(mounted->at("f").c_str(), O_WRONLY);
  const int reader = open(mounted->at("f").c_str(), O_RDONLY);
  ASSERT_GE(writer, 0);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(pwrite(writer, "SECOND", 6, 0), 6);
  EXPECT_EQ(readStart(reader), "SECOND");
  close(writer);
  close(reader);
  EXPECT_EQ(readFile(mounted->at("f")), "SECOND");
}

// The volume learns each open by an id of its own, from the open to its
// release: every close of every descriptor of it (a duplicate's, a
// child's) is a flush, and the release comes once, when its last
// reference goes (the last descriptor, or the last mapping). The kernel
// sends the cached writes before each flush, fsync and release, and a
// failure of the volume's flush or fsync is the close's or fsync's.
TEST_F(FuseMount, EveryOpenIsNamedFromItsOpenThroughItsFlushesToItsOneRelease) {
  using Call = MemoryVolume::Call;
  const std::string path = mounted->at("f");
  // The calls the volume saw of the open whose descriptor is `fd`, once
  // its release came (the kernel sends it after close returns).
  const auto callsOf = [&](OpenID open) {
    std::vector<Call> found;
    for (const Call& call : volume->calls()) {
      if (call.open == open) found.push_back(call);
    }
    return found;
  };
  // The last open's call: the release of an earlier one may come after it.
  const auto lastOpenCall = [&] {
    const std::vector<Call> calls = volume->calls();
    const auto found = std::find_if(calls.rbegin(), calls.rend(), [](const Call& call) { return call.kind == "open"; });
    return found == calls.rend() ? Call{} : *found;
  };
  const auto lastOpen = [&] { return lastOpenCall().open; };

  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  const OpenID writer = lastOpen();
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const ItemID item = st.st_ino;
  ASSERT_EQ(write(fd, "abc", 3), 3);
  ASSERT_EQ(fsync(fd), 0);
  ASSERT_EQ(close(dup(fd)), 0);
  // A reader is an open of its own.
  const int reader = open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  const OpenID read = lastOpen();
  ASSERT_EQ(close(reader), 0);
  ASSERT_EQ(write(fd, "def", 3), 3);
  // A child inherits the descriptor: its close at exit is a flush.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(close(fd), 0);
  ASSERT_TRUE(volume->awaitRelease(writer, std::chrono::minutes(2)));
  ASSERT_TRUE(volume->awaitRelease(read, std::chrono::minutes(2)));
  EXPECT_EQ(callsOf(writer), (std::vector<Call>{{"open", item, writer, true, std::nullopt},
                                                {"fsync", item, writer, false, "abc"},
                                                {"flush", item, writer, false, "abc"},
                                                {"flush", item, writer, false, "abcdef"},
                                                {"flush", item, writer, false, "abcdef"},
                                                {"release", item, writer, false, "abcdef"}}));
  EXPECT_EQ(callsOf(read), (std::vector<Call>{{"open", item, read, false, std::nullopt},
                                              {"flush", item, read, false, "abc"},
                                              {"release", item, read, false, "abc"}}));

  // A mapping keeps the open after its descriptor closed: what was
  // written through it comes before the release. The program is a process
  // of its own, as it is beside a daemon: its munmap writes the page back
  // holding its address space, which this process's threads need to start
  // or to allocate while they answer. The child only makes system calls:
  // another thread may have held the allocator's lock at the fork.
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    const int mapping = open(path.c_str(), O_RDWR);
    void* const map = mapping < 0 ? MAP_FAILED : mmap(nullptr, 6, PROT_READ | PROT_WRITE, MAP_SHARED, mapping, 0);
    if (map == MAP_FAILED || close(mapping) != 0) _exit(1);
    std::memcpy(map, "ABC", 3);
    _exit(munmap(map, 6) == 0 ? 0 : 1);
  }
  ASSERT_EQ(waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const OpenID mapped = lastOpen();
  ASSERT_TRUE(volume->awaitRelease(mapped, std::chrono::minutes(2)));
  const std::vector<Call> calls = callsOf(mapped);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].kind, "flush");
  EXPECT_EQ(calls[2], (Call{"release", item, mapped, false, "ABCdef"}));

  fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "g", 1), 1);
  volume->failSynchronize(ENOSPC);
  EXPECT_EQ(errnoOf(fsync(fd)), ENOSPC);
  EXPECT_EQ(errnoOf(close(fd)), ENOSPC);
  volume->failSynchronize(0);

  // An open that truncates writes, even one for reading only.
  fd = open(path.c_str(), O_RDONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(lastOpenCall().writing);
  ASSERT_EQ(close(fd), 0);
}

// A change the volume makes by itself reaches a descriptor that was open
// (and had read the old pages) before it, and a name it moved is gone at
// once, not after the kernel's entry time-out.
TEST_F(FuseMount, ChangesTheVolumeMakesByItselfReplaceWhatTheKernelCached) {
  writeFile(mounted->at("f"), "old contents");
  struct stat st {};
  ASSERT_EQ(stat(mounted->at("f").c_str(), &st), 0);
  // The writer's release comes after its close returned: while it is open
  // for writing, the file's pages stay (see the test below).
  ASSERT_TRUE(mounted->session().awaitReleased(st.st_ino, std::chrono::minutes(2)));
  const int fd = open(mounted->at("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readStart(fd), "old contents");
  const std::string replacement = "new";
  volume->replaceContents(st.st_ino, std::vector<std::byte>(reinterpret_cast<const std::byte*>(replacement.data()),
                                                             reinterpret_cast<const std::byte*>(replacement.data()) +
                                                                 replacement.size()));
  // The new bytes, within the size the kernel knew: it caches writes, so
  // it keeps a file's size until it looks the file up again.
  EXPECT_EQ(readStart(fd).substr(0, 3), "new");
  close(fd);
  // Looked up afresh once the descriptor's release, which the kernel sends
  // after close returns, has been told (the bound is only against a hang).
  ASSERT_TRUE(mounted->session().awaitReleased(st.st_ino, std::chrono::minutes(2)));
  ASSERT_EQ(stat(mounted->at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(readFile(mounted->at("f")), "new");

  volume->moveByItself(st.st_ino, "g");
  EXPECT_EQ(errnoOf(stat(mounted->at("f").c_str(), &st)), ENOENT);
  EXPECT_EQ(readFile(mounted->at("g")), "new");
}

// A file open for writing keeps its pages while the volume changes it by
// itself (dropping them would wait for writes only this daemon takes);
// once its last writer has closed they go, and a descriptor that read the
// old pages reads the new bytes.
TEST_F(FuseMount, AFileChangedByItselfWhileOpenForWritingReadsAsChangedOnceClosed) {
  writeFile(mounted->at("f"), "old contents");
  const int reader = open(mounted->at("f").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  const int writer = open(mounted->at("f").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(readStart(reader), "old contents");
  struct stat st {};
  ASSERT_EQ(fstat(reader, &st), 0);
  const std::string replacement = "new contents";  // the same size: only the pages go
  volume->replaceContents(st.st_ino, std::vector<std::byte>(reinterpret_cast<const std::byte*>(replacement.data()),
                                                             reinterpret_cast<const std::byte*>(replacement.data()) +
                                                                 replacement.size()));
  close(writer);
  // The release reaches the volume after close returns, and the pages go
  // on the cache's own thread after that. (The bound is only against a
  // hang.)
  EXPECT_TRUE(mounted->session().awaitPagesDropped(st.st_ino, std::chrono::minutes(2)));
  EXPECT_EQ(readStart(reader), replacement) << "the pages kept while the file was open for writing were kept";
  close(reader);
}

// Once a close has reported writes the volume refused, a program that
// looks at the file (to retry, copy or check it) is answered at once, also
// while the release of the refused open has not come: the kernel sends it
// after the close returned, held here until the look has answered. The
// kernel keeps the size the refused writes gave its file until it takes a
// fresh one, which it may only once no descriptor holds the file; so once
// the release has come (and any reader has closed), the next look finds
// the file as the volume kept it, size and bytes. A write the kernel
// cached and the volume refused is reported at the close by the kernel
// alone, without a flush.
TEST_F(FuseMount, AfterACloseReportedRefusedWritesLooksAnswerAtOnceAndFindWhatTheVolumeKeptOnceReleased) {
  struct Case {
    const char* refused;
    bool synced;  // its writes reached the volume: the close refuses them
    bool reader;  // another descriptor has it open to read meanwhile
  };
  const Case cases[] = {
      {"a cached write", false, false},
      {"the close", true, false},
      {"the close, a reader holding the file", true, true},
  };
  const auto sizeAt = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : off_t{-1};
  };
  for (const Case& c : cases) {
    const std::string path = mounted->at(c.refused);
    writeFile(path, "old");
    const int reader = c.reader ? open(path.c_str(), O_RDONLY) : -1;
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << c.refused;
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    ASSERT_EQ(write(fd, "never kept", 10), 10);
    if (c.synced) {
      ASSERT_EQ(fsync(fd), 0) << c.refused;
    }
    volume->refuseWrites(st.st_ino, ENOSPC, "old");
    volume->holdReleases(true);
    EXPECT_EQ(errnoOf(close(fd)), ENOSPC) << c.refused;
    volume->refuseWrites(st.st_ino, 0, "");
    // Answered while the release waits: the size the kernel keeps or the
    // one the volume kept, never a wait.
    const off_t meanwhile = sizeAt(path);
    EXPECT_TRUE(meanwhile == 10 || meanwhile == 3) << c.refused << ": " << meanwhile;
    volume->holdReleases(false);
    if (c.reader) {
      close(reader);
    }
    ASSERT_TRUE(mounted->session().awaitReleased(st.st_ino, std::chrono::minutes(2))) << c.refused;
    EXPECT_EQ(sizeAt(path), 3) << c.refused;
    EXPECT_EQ(readFile(path), "old") << c.refused;
  }
}

// A look at a file never waits for what other programs do with it: here
// the file's writes are refused while another thread keeps closing copies
// of a descriptor that holds it (a shell loop's children, a program that
// forks), each close a flush and a refusal. The stat, of the file and of
// the mount's root, answers while the closes go on (the closer goes on
// until both have answered; its bound is only against a hang).
TEST_F(FuseMount, ALookAtAFileNeverWaitsForOtherProgramsClosingIt) {
  const std::string path = mounted->at("log");
  writeFile(path, "old");
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  volume->refuseWrites(st.st_ino, ENOSPC, "old");
  std::atomic<bool> looked{false};
  std::atomic<bool> outlasted{false};
  std::atomic<int> closes{0};
  std::thread closer([&] {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!looked) {
      if (std::chrono::steady_clock::now() > bound) {
        outlasted = true;
        break;
      }
      if (write(fd, "line\n", 5) < 0) {
      }
      close(dup(fd));
      ++closes;
    }
  });
  while (closes < 3) std::this_thread::yield();
  struct stat looks {};
  EXPECT_EQ(stat(path.c_str(), &looks), 0);
  EXPECT_EQ(stat(mounted->path().c_str(), &looks), 0);
  EXPECT_EQ(listNames(mounted->path().string()).count("log"), 1u);
  const int other = open(path.c_str(), O_RDONLY);
  EXPECT_GE(other, 0);
  if (other >= 0) close(other);
  looked = true;
  closer.join();
  EXPECT_FALSE(outlasted) << "the looks waited for the closes to end";
  volume->refuseWrites(st.st_ino, 0, "");
  close(fd);
}

// The kernel keeps the pages of a write-back the volume refused readable,
// and tells only the file's next close or fsync (without asking the
// volume): they are dropped, so that the program reads back what the
// volume kept, not bytes it refused.
TEST_F(FuseMount, ThePagesOfARefusedWriteBackAreNotReadBack) {
  const std::string path = mounted->at("f");
  writeFile(path, "old contents");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_TRUE(mounted->session().awaitReleased(st.st_ino, std::chrono::minutes(2)));
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "never", 5, 0), 5);
  volume->refuseWrites(st.st_ino, ENOSPC, "old contents");
  // The kernel sends the page now, and the volume refuses it.
  EXPECT_NE(sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER),
            0);
  volume->refuseWrites(st.st_ino, 0, "");
  // Dropped once the refusal is answered (the bound is only against a hang).
  ASSERT_TRUE(mounted->session().awaitTold(st.st_ino, std::chrono::minutes(2)));
  char buffer[16] = {};
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 12);
  EXPECT_EQ(std::string(buffer, 12), "old contents");
  close(fd);
}

// The volume is told which requests it is answering: the oldest of them,
// taken when the kernel sent it, until it is answered.
TEST_F(FuseMount, TheVolumeIsToldOfTheRequestsUnderWay) {
  const std::shared_ptr<const RequestsUnderWay> requests = volume->requests();
  ASSERT_NE(requests, nullptr);
  const std::string path = mounted->at("f");
  writeFile(path, "held");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_TRUE(mounted->session().awaitReleased(st.st_ino, std::chrono::minutes(2)));
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  volume->holdReleases(true);
  ASSERT_EQ(close(fd), 0);
  // The kernel sends the release once close has returned; the bound is
  // only against a hang.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // (The close's own flush may still be counted for a moment after its
  // answer.)
  std::optional<RequestsUnderWay::Oldest> oldest;
  while (!((oldest = requests->oldest()) && oldest->operation == "release") &&
         std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->operation, "release");
  EXPECT_EQ(oldest->count, 1u);
  volume->holdReleases(false);
  while (requests->oldest() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  EXPECT_FALSE(requests->oldest());
}

// Linux passes names of up to 1024 bytes to the daemon; every call that
// takes a name refuses one above 255 bytes before the volume sees it.
TEST_F(FuseMount, NamesAbove255BytesAreTooLongInEveryCall) {
  writeFile(mounted->at("file"), "kept");
  ASSERT_EQ(mkdir(mounted->at("folder").c_str(), 0700), 0);
  for (const std::size_t length : {std::size_t{256}, std::size_t{1024}}) {
    const std::string name = mounted->at(std::string(length, 'n'));
    struct Case {
      const char* what;
      int result;
    };
    const Case cases[] = {
        {"stat", [&] {
           struct stat st {};
           return errnoOf(stat(name.c_str(), &st));
         }()},
        {"create", [&] {
           const int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0600);
           if (fd >= 0) close(fd);
           return fd < 0 ? errno : 0;
         }()},
        {"mkdir", errnoOf(mkdir(name.c_str(), 0700))},
        {"mknod", errnoOf(mknod(name.c_str(), S_IFREG | 0600, 0))},
        {"rename onto it", errnoOf(rename(mounted->at("file").c_str(), name.c_str()))},
        {"rename from it", errnoOf(rename(name.c_str(), mounted->at("other").c_str()))},
        {"unlink", errnoOf(unlink(name.c_str()))},
        {"rmdir", errnoOf(rmdir(name.c_str()))},
        {"symbolic link", errnoOf(symlink("file", name.c_str()))},
        {"hard link", errnoOf(link(mounted->at("file").c_str(), name.c_str()))},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, ENAMETOOLONG) << c.what << ", " << length << " bytes";
  }
  EXPECT_EQ(listNames(mounted->path()), (std::set<std::string>{".", "..", "file", "folder"}));
  EXPECT_EQ(readFile(mounted->at("file")), "kept");
}

TEST_F(FuseMount, RenameNamesTheItemItReplaces) {
  writeFile(mounted->at("from"), "new");
  writeFile(mounted->at("to"), "old");
  struct stat target {};
  ASSERT_EQ(stat(mounted->at("to").c_str(), &target), 0);
  ASSERT_EQ(rename(mounted->at("from").c_str(), mounted->at("to").c_str()), 0);
  EXPECT_EQ(volume->lastRenameOver(), std::optional<ItemID>(target.st_ino));
  EXPECT_EQ(readFile(mounted->at("to")), "new");

  writeFile(mounted->at("other"), "o");
  ASSERT_EQ(rename(mounted->at("other").c_str(), mounted->at("fresh").c_str()), 0);
  EXPECT_EQ(volume->lastRenameOver(), std::nullopt);
}

TEST_F(FuseMount, RenameFlags) {
  writeFile(mounted->at("a"), "a");
  writeFile(mounted->at("b"), "b");
  EXPECT_EQ(errnoOf(renameat2(AT_FDCWD, mounted->at("a").c_str(), AT_FDCWD, mounted->at("b").c_str(),
                              RENAME_NOREPLACE)),
            EEXIST);
  EXPECT_EQ(errnoOf(renameat2(AT_FDCWD, mounted->at("a").c_str(), AT_FDCWD, mounted->at("b").c_str(),
                              RENAME_EXCHANGE)),
            EINVAL);
  EXPECT_EQ(renameat2(AT_FDCWD, mounted->at("a").c_str(), AT_FDCWD, mounted->at("c").c_str(), RENAME_NOREPLACE), 0);
  EXPECT_EQ(readFile(mounted->at("b")), "b");
  EXPECT_EQ(readFile(mounted->at("c")), "a");
}

TEST_F(FuseMount, ExtendedAttributesAnswerSizeProbes) {
  writeFile(mounted->at("f"), "");
  const std::string path = mounted->at("f");
  ASSERT_EQ(setxattr(path.c_str(), "user.colour", "blue", 4, 0), 0);
  EXPECT_EQ(getxattr(path.c_str(), "user.colour", nullptr, 0), 4);
  char small[2];
  EXPECT_EQ(getxattr(path.c_str(), "user.colour", small, sizeof small), -1);
  EXPECT_EQ(errno, ERANGE);
  char value[16] = {};
  ASSERT_EQ(getxattr(path.c_str(), "user.colour", value, sizeof value), 4);
  EXPECT_STREQ(value, "blue");
  EXPECT_EQ(getxattr(path.c_str(), "user.missing", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(setxattr(path.c_str(), "user.colour", "red", 3, XATTR_CREATE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(setxattr(path.c_str(), "user.shape", "x", 1, XATTR_REPLACE), -1);
  EXPECT_EQ(errno, ENODATA);
  char names[64] = {};
  EXPECT_EQ(listxattr(path.c_str(), nullptr, 0), 12);
  ASSERT_EQ(listxattr(path.c_str(), names, sizeof names), 12);
  EXPECT_EQ(std::string(names, 12), std::string("user.colour\0", 12));
  ASSERT_EQ(removexattr(path.c_str(), "user.colour"), 0);
  EXPECT_EQ(removexattr(path.c_str(), "user.colour"), -1);
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(FuseMount, VolumeStatisticsReachStatfs) {
  struct statvfs st {};
  ASSERT_EQ(statvfs(mounted->path().c_str(), &st), 0);
  EXPECT_EQ(st.f_frsize, 4096u);
  EXPECT_EQ(st.f_blocks, 100u);
  EXPECT_EQ(st.f_bavail, 60u);
  EXPECT_EQ(st.f_files, MemoryVolume::kTotalFiles);
  EXPECT_EQ(st.f_namemax, 255u);
}

TEST_F(FuseMount, AgainIsRetriedThreeTimesBeforeTheCallerSeesIt) {
  writeFile(mounted->at("f"), "");
  struct Case {
    int failures;
    int expected;
  };
  for (const Case c : {Case{3, 0}, Case{4, EAGAIN}}) {
    // A fresh name each round, so the kernel has nothing cached.
    const std::string name = "g" + std::to_string(c.failures);
    writeFile(mounted->at(name), "");
    std::atomic<int> left = c.failures;
    std::atomic<int> calls = 0;
    volume->setBeforeQuery([&] {
      ++calls;
      if (left-- > 0) throw std::system_error(EAGAIN, std::generic_category());
    });
    EXPECT_EQ(rename(mounted->at(name).c_str(), mounted->at(name + "x").c_str()), c.expected == 0 ? 0 : -1);
    volume->setBeforeQuery(nullptr);
    EXPECT_GE(calls.load(), c.failures) << c.failures;
  }
}

TEST_F(FuseMount, ListingTakenAtTheStartStaysCompleteWhileEntriesAreAdded) {
  constexpr int kCount = 4000;
  for (int i = 0; i < kCount; ++i) volume->add(kRootItemID, "f" + std::to_string(i), ItemType::file);
  DIR* directory = opendir(mounted->path().c_str());
  ASSERT_NE(directory, nullptr);
  std::set<std::string> seen;
  int rows = 0;
  bool added = false;
  while (const dirent* entry = readdir(directory)) {
    seen.insert(entry->d_name);
    ++rows;
    if (!added && rows == 100) {
      for (int i = 0; i < 50; ++i) volume->add(kRootItemID, "late" + std::to_string(i), ItemType::file);
      added = true;
    }
  }
  closedir(directory);
  EXPECT_EQ(rows, kCount + 2);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount + 2));
  EXPECT_FALSE(seen.contains("late0"));
}

}  // namespace
}  // namespace riduve::fskit
