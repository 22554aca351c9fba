// The volume as POSIX programs see it through a real FUSE mount: the
// attributes and statistics that stat, ls, df and stat -f print, names the
// journal refuses, deep and long paths, renames, links, extended
// attributes, long listings under change and fio's verified I/O. Whatever
// was acknowledged must still be in the journal once the mount is gone.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/journal/testing/journal_fixture.h"
#include "extension/volume/riduve_volume.h"
#include "platform/fs/testing/build_tree.h"
#include "platform/fs/testing/scratch_tmpfs.h"
#include "platform/fskit/testing/mounted_volume.h"
#include "platform/fskit/testing/posix_files.h"

namespace riduve {
namespace {

using fskit::testing::MountedVolume;
using fskit::testing::errnoOf;
using fskit::testing::listNames;
using fskit::testing::readFile;
using fskit::testing::writeFile;
using riduve::testing::ScratchTmpfs;


// errno of an open; a descriptor it made is closed again at once, since an
// open file would keep the mount's connection alive past its unmount.
int openErrno(int directory, const std::string& path, int flags) {
  const int fd = openat(directory, path.c_str(), flags, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// A descriptor closed at scope exit.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Output {
  int status = -1;
  std::string text;
};

// Runs a shell command, its standard output captured (standard error
// passes through to the test's log).
Output run(const std::string& command) {
  Output output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer{};
  while (const std::size_t count = fread(buffer.data(), 1, buffer.size(), pipe)) output.text.append(buffer.data(), count);
  const int status = pclose(pipe);
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

bool haveProgram(const std::string& name) { return run("command -v " + name + " >/dev/null 2>&1").status == 0; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

class VolumePosix : public riduve::testing::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    openSeeded();
  }
  void TearDown() override {
    mount_.reset();
    JournalFixture::TearDown();
  }

  // Mounted on first use, so that a test can prepare the journal first.
  // With the kernel cache watch, as a daemon's volume has it: what the
  // kernel cached of writes the volume dropped goes.
  MountedVolume& mount() {
    if (!mount_) {
      volume_ = std::make_shared<RiduveVolume>(journal_, std::nullopt, clock_, RiduveAnalyticsHook{},
                                               std::make_shared<RiduveKernelCacheWatch>());
      mount_ = std::make_unique<MountedVolume>(volume_, "riduveposixtest");
    }
    return *mount_;
  }
  std::string at(const std::string& relative) { return mount().at(relative); }

  // Ends the mount and opens a new journal on the same directory: what the
  // volume acknowledged must be there.
  void remount() {
    mount_.reset();
    volume_.reset();
    open();
  }

  std::string journalRead(std::uint64_t id, std::size_t size) {
    const crypto::Bytes bytes = journal_->read(id, 0, size + 1);
    return std::string(bytes.begin(), bytes.end());
  }

  std::shared_ptr<RiduveVolume> volume_;
  std::unique_ptr<MountedVolume> mount_;
};

TEST_F(VolumePosix, StatLsDfAndStatFShowTheAttributeTables) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  editEntry(small_, [](NativeFSJournal::Entry& entry) { entry.immutable = true; });
  ASSERT_EQ(mkdir(at("Work").c_str(), 0755), 0);
  {
    Descriptor file(::open(at("notes.txt").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644));
    ASSERT_GE(file.get(), 0);
    ASSERT_EQ(::write(file.get(), "hello", 5), 5);
  }
  ASSERT_EQ(chmod(at("notes.txt").c_str(), 04757), 0);

  const std::string owner = std::to_string(getuid()) + " " + std::to_string(getgid());
  // Mode, link count, owner, preferred I/O block, size.
  const std::map<std::string, std::string> expected = {
      {"", "700 2 " + owner + " 4096 0"},
      {"Work", "700 2 " + owner + " 4096 0"},
      {"Docs", "700 2 " + owner + " 4096 0"},
      {"notes.txt", "700 1 " + owner + " 4096 5"},
      {"small.txt", "400 1 " + owner + " 4096 10"},
  };
  for (const auto& [name, attributes] : expected) {
    const Output output = run("stat -c '%a %h %u %g %o %s' " + quoted(at(name)));
    ASSERT_EQ(output.status, 0) << name;
    EXPECT_EQ(output.text, attributes + "\n") << name;
  }

  // ls -la: permissions and link counts per name, "." and ".." included.
  const Output listing = run("ls -la " + quoted(mount().path().string()));
  ASSERT_EQ(listing.status, 0);
  std::map<std::string, std::string> shown;
  for (const std::string& line : lines(listing.text)) {
    std::istringstream fields(line);
    std::string mode, links, user, group, size, month, day, time, name;
    if (!(fields >> mode >> links >> user >> group >> size >> month >> day >> time >> name)) continue;
    shown[name] = mode + " " + links;
  }
  shown.erase("..");
  EXPECT_EQ(shown, (std::map<std::string, std::string>{{".", "drwx------ 2"},
                                                         {"Docs", "drwx------ 2"},
                                                         {"Work", "drwx------ 2"},
                                                         {"big.bin", "-rw------- 1"},
                                                         {"notes.txt", "-rwx------ 1"},
                                                         {"small.txt", "-r-------- 1"}}));

  // stat -f and df: 4096-byte blocks, 20,001 files, the journal's free
  // entries and the allowance less what is used.
  const NativeFSJournal::Capacity::Snapshot capacity = journal_->capacity().value();
  const fskit::StatFSResult statistics = RiduveVolume::statistics(capacity);
  const Output fileSystem = run("stat -f -c '%S %c %d %b %a %l' " + quoted(mount().path().string()));
  ASSERT_EQ(fileSystem.status, 0);
  EXPECT_EQ(fileSystem.text, "4096 20001 " + std::to_string(capacity.freeFiles) + " " +
                                 std::to_string(statistics.totalBlocks) + " " +
                                 std::to_string(statistics.availableBlocks) + " 255\n");
  const Output df = run("df -B4096 --output=size,avail,itotal,iavail " + quoted(mount().path().string()));
  ASSERT_EQ(df.status, 0);
  const std::vector<std::string> dfLines = lines(df.text);
  ASSERT_EQ(dfLines.size(), 2u) << df.text;
  std::istringstream dfFields(dfLines[1]);
  std::uint64_t size = 0, avail = 0, files = 0, freeFiles = 0;
  dfFields >> size >> avail >> files >> freeFiles;
  EXPECT_EQ(size, statistics.totalBlocks);
  EXPECT_EQ(avail, statistics.availableBlocks);
  EXPECT_EQ(files, RiduveVolume::kTotalFiles);
  EXPECT_EQ(freeFiles, capacity.freeFiles);
}

TEST_F(VolumePosix, NamesCompareCanonicallyButCaseSensitively) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  const std::string composed = "caf\xC3\xA9";
  const std::string decomposed = "cafe\xCC\x81";
  writeFile(at(composed), "nfc");
  EXPECT_EQ(readFile(at(decomposed)), "nfc");
  // The decomposed twin is the same name: an exclusive create or a folder
  // of that name finds it taken.
  EXPECT_EQ(openErrno(AT_FDCWD, at(decomposed), O_CREAT | O_EXCL | O_WRONLY), EEXIST);
  EXPECT_EQ(fskit::testing::errnoOf(mkdir(at(decomposed).c_str(), 0700)), EEXIST);
  // Another letter case is another name.
  writeFile(at("CAF\xC3\x89"), "upper");
  EXPECT_EQ(readFile(at(composed)), "nfc");
  EXPECT_EQ(listNames(mount().path().string()).count(composed), 1u);
  EXPECT_EQ(listNames(mount().path().string()).count(decomposed), 0u);
}

// Names the journal refuses, through every call that makes a name. None
// may crash the volume or disturb what it had acknowledged.
TEST_F(VolumePosix, RefusedNamesGetTheirErrnoAndLoseNothing) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  writeFile(at("kept.txt"), "acknowledged");
  struct Case {
    const char* label;
    std::string name;
    int lookup;  // stat of the name
    int make;    // open(O_CREAT), mkdir, rename onto the name
  };
  const std::vector<Case> cases = {
      {"colon", "a:b", ENOENT, EINVAL},
      {"backslash", "a\\b", ENOENT, EINVAL},
      {"control byte", "a\x01z", ENOENT, EINVAL},
      {"delete byte", "a\x7Fz", ENOENT, EINVAL},
      {"newline", "line\nbreak", ENOENT, EINVAL},
      {"256 bytes", std::string(256, 'n'), ENAMETOOLONG, ENAMETOOLONG},
      {"1024 bytes, the most the kernel passes on", std::string(1024, 'n'), ENAMETOOLONG, ENAMETOOLONG},
      {"invalid UTF-8", "bad\xFF\xFE", EINVAL, EINVAL},
      {"truncated UTF-8", "caf\xC3", EINVAL, EINVAL},
      {"UTF-16 surrogate", "s\xED\xA0\x80", EINVAL, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = at(c.name);
    struct stat st {};
    EXPECT_EQ(fskit::testing::errnoOf(stat(path.c_str(), &st)), c.lookup);
    EXPECT_EQ(openErrno(AT_FDCWD, path, O_CREAT | O_WRONLY), c.make);
    EXPECT_EQ(fskit::testing::errnoOf(mkdir(path.c_str(), 0700)), c.make);
    EXPECT_EQ(fskit::testing::errnoOf(::rename(at("kept.txt").c_str(), path.c_str())), c.make);
  }
  // 255 bytes is still a name.
  writeFile(at(std::string(255, 'n')), "long");
  EXPECT_EQ(readFile(at(std::string(255, 'n'))), "long");
  EXPECT_EQ(readFile(at("kept.txt")), "acknowledged");

  remount();
  EXPECT_EQ(journalRead(idOfName("kept.txt"), 12), "acknowledged");
  EXPECT_EQ(journalRead(idOfName(std::string(255, 'n')), 4), "long");
  for (const auto& entry : journal_->state().entries) {
    for (const Case& c : cases) EXPECT_NE(entry.name, c.name) << c.label;
  }
}

// A shell's "> file" opens with O_TRUNC: a shorter rewrite of a written
// file, or of one only on the service, keeps nothing of the old bytes,
// and ": > file" empties it. What the mount showed is what the journal
// holds once the mount is gone.
TEST_F(VolumePosix, ShellRedirectsRewriteFilesInPlace) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  const std::string written = at("notes.txt"), remote = at("big.bin"), emptied = at("small.txt");
  ASSERT_EQ(run("printf 'abcdefghij' > " + quoted(written)).status, 0);
  ASSERT_EQ(run("printf 'AB' > " + quoted(written)).status, 0);
  ASSERT_EQ(run("printf 'short' > " + quoted(remote)).status, 0);
  ASSERT_EQ(run(": > " + quoted(emptied)).status, 0);
  EXPECT_EQ(readFile(written), "AB");
  EXPECT_EQ(readFile(remote), "short");
  EXPECT_EQ(readFile(emptied), "");
  EXPECT_TRUE(reader_->calls().empty()) << "a cut file needs none of its old bytes";

  remount();
  EXPECT_EQ(entryOf(idOfName("notes.txt")).size, 2u);
  EXPECT_EQ(journalRead(idOfName("notes.txt"), 2), "AB");
  EXPECT_EQ(entryOf(big_).size, 5u);
  EXPECT_EQ(journalRead(big_, 5), "short");
  EXPECT_EQ(entryOf(small_).size, 0u);
}

// A size change with no write after it, through a descriptor (as
// truncate(1) makes it, or a program's ftruncate): the close or fsync
// installs it alone, cut or extended with zeros, as a truncate by path
// does; on a file written here and on a published one held remotely.
TEST_F(VolumePosix, ASizeChangeWithNoWriteAfterItIsInstalledAtTheCloseOrFsync) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  std::string old(300000, '\0');
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('a' + i % 26);
  const auto cutTo = [](std::string bytes, std::size_t size) {
    bytes.resize(size, '\0');
    return bytes;
  };
  const auto resized = [](std::size_t size) {
    return [size](int fd) { return ftruncate(fd, static_cast<off_t>(size)) == 0; };
  };
  struct Case {
    const char* name;
    std::function<bool(int fd)> change;  // on a descriptor opened O_RDWR, then closed
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"smaller", resized(100000), cutTo(old, 100000)},
      {"larger", resized(400000), cutTo(old, 400000)},
      {"five", resized(5), cutTo(old, 5)},
      {"synced", [](int fd) { return ftruncate(fd, 1000) == 0 && fsync(fd) == 0; }, cutTo(old, 1000)},
      {"written past, cut back",
       [](int fd) {
         return pwrite(fd, "past", 4, 350000) == 4 && fsync(fd) == 0 && ftruncate(fd, 200000) == 0;
       },
       cutTo(old, 200000)},
      {"twice", [](int fd) { return ftruncate(fd, 1000) == 0 && ftruncate(fd, 2000) == 0; },
       cutTo(cutTo(old, 1000), 2000)},
  };
  for (const Case& c : cases) {
    writeFile(at(c.name), old);
    Descriptor fd(::open(at(c.name).c_str(), O_RDWR));
    ASSERT_GE(fd.get(), 0) << c.name;
    EXPECT_TRUE(c.change(fd.get())) << c.name << ": " << std::strerror(errno);
  }
  // truncate(1) itself, on a published file held only remotely.
  const std::string published = journalRead(small_, 10).substr(0, 5);
  ASSERT_EQ(run("truncate -s 5 " + quoted(at("small.txt"))).status, 0);
  EXPECT_EQ(readFile(at("small.txt")), published);
  for (const Case& c : cases) EXPECT_EQ(readFile(at(c.name)), c.expected) << c.name;

  remount();
  for (const Case& c : cases) EXPECT_EQ(journalRead(idOfName(c.name), c.expected.size()), c.expected) << c.name;
  EXPECT_EQ(journalRead(small_, 5), published);
}

// A size change by name while a program holds writes of the file, the
// first sent to the volume (past a hole, as memory pressure sends them),
// the next still cached and written over them: the change is made on the
// journal's copy at once, and the writes wait for their close, cut to it.
// Installed with the size change (the kernel sends its own time with it),
// the bytes sent first would be what a crash, or a full disk refusing the
// rest, leaves, though the program had written over them.
TEST_F(VolumePosix, ASizeChangeByNameLeavesTheWritesTheKernelSentToTheirClose) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  const std::string old(4096, 'o');
  const std::string first(8192, 'a');
  const std::string over(8192, 'b');
  constexpr off_t writtenAt = 65536;
  std::string cut = old;
  cut.resize(writtenAt + 4096, '\0');
  std::optional<std::uint64_t> id;
  {
    // One open throughout: another's release, which the kernel sends on
    // its own, could end the writes at any moment.
    Descriptor fd(::open(at("held").c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(write(fd.get(), old.data(), old.size()), static_cast<ssize_t>(old.size()));
    ASSERT_EQ(fsync(fd.get()), 0);
    id = idOfName("held");
    ASSERT_EQ(pwrite(fd.get(), first.data(), first.size(), writtenAt), static_cast<ssize_t>(first.size()));
    ASSERT_EQ(posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
    ASSERT_EQ(pwrite(fd.get(), over.data(), over.size(), writtenAt), static_cast<ssize_t>(over.size()));
    ASSERT_EQ(truncate(at("held").c_str(), static_cast<off_t>(cut.size())), 0);
    // What a crash leaves before the close.
    const std::string stored = journalRead(*id, cut.size());
    EXPECT_EQ(std::count(stored.begin(), stored.end(), 'a'), 0) << "bytes the program wrote over";
    EXPECT_TRUE(stored == cut);
  }
  std::string closed = cut;
  closed.replace(writtenAt, 4096, over.substr(0, 4096));
  EXPECT_TRUE(readFile(at("held")) == closed);
  remount();
  EXPECT_TRUE(journalRead(*id, closed.size()) == closed);
}

// On a data folder already below the space kept for removals, a shell's
// "echo new > file" and "echo line >> file" learn it at their write,
// where their close (which a shell does not look at) would have been the
// first to know, and the file keeps what it had; a new file is not made.
// Emptying a file, which needs no room, goes on. A program whose writes
// were refused learns it at its fsync, and then reads back no bytes the
// volume did not keep: the kernel's pages of them are dropped.
TEST_F(VolumePosix, OnAFullDiskAShellsWriteIsRefusedAndNothingUnkeptReadsBack) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  const std::uint64_t room = freeSpace_;
  const std::string big(300000, 'b');
  for (const auto& [name, content] : std::map<std::string, std::string>{
           {"kept.txt", "old\n"}, {"a.txt", "a\n"}, {"big.txt", big}, {"big2.txt", big}, {"empty.txt", ""}}) {
    writeFile(at(name), content);
    // A new file's content is installed at its release, which the kernel
    // sends after the close returned.
    ASSERT_TRUE(mount().session().awaitPagesDropped(idOfName(name), std::chrono::minutes(2))) << name;
  }
  struct Case {
    const char* command;  // run in the mount's folder
    const char* file;
    std::string kept;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"echo new > kept.txt", "kept.txt", "old\n", true},
      {"echo line >> a.txt", "a.txt", "a\n", true},
      {"printf more >> a.txt", "a.txt", "a\n", true},
      {"echo new > new.txt", "new.txt", "", true},
      {": > empty.txt", "empty.txt", "", false},
      {": > big.txt", "big.txt", "", false},
      {"truncate -s 0 big2.txt", "big2.txt", "", false},
  };
  freeSpace_ = journal::kSpaceReserve / 2;
  for (const Case& c : cases) {
    const Output output = run("cd " + quoted(mount().path().string()) + " && bash -c '" + c.command + "' 2>&1");
    EXPECT_EQ(output.status != 0, c.refused) << c.command << ": " << output.text;
    if (c.refused) {
      EXPECT_NE(output.text.find("No space left on device"), std::string::npos) << output.text;
    }
    if (std::string(c.file) == "new.txt") continue;
    // What the kernel kept of a rewrite dropped goes once its writer is
    // done, and the size its emptying gave the file once the kernel is
    // told: the shell's close returns before the kernel sends the release,
    // and the refusal told from a request thread is queued.
    volume_->settleKernelCache();
    EXPECT_TRUE(mount().session().awaitReleased(idOfName(c.file), std::chrono::minutes(2))) << c.command;
    EXPECT_EQ(readFile(at(c.file)), c.kept) << c.command;
  }
  EXPECT_EQ(listNames(mount().path().string()).count("new.txt"), 0u);
  freeSpace_ = room;

  const std::string written(1 << 20, 'w');
  Descriptor fd(::open(at("kept.txt").c_str(), O_RDWR));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(pwrite(fd.get(), written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
  freeSpace_ = journal::kSpaceReserve;
  EXPECT_EQ(fsync(fd.get()), -1);
  EXPECT_EQ(errno, ENOSPC);
  // Told, the program reads the file as it was kept, within the size the
  // kernel keeps for it while it is open: zeros past what was kept, never
  // the refused bytes.
  std::string read(16, '\0');
  EXPECT_EQ(pread(fd.get(), read.data(), read.size(), 0), 16);
  EXPECT_EQ(read, std::string("old\n") + std::string(12, '\0'));
  freeSpace_ = room;
}

// Below the space kept for removals a program that opens a file to read and
// write (a database does) can map it shared, as above it: what it writes
// through the mapping or the descriptor is refused at its msync or fsync,
// or else at its close, nothing of it reads back (told, the program reads
// the file as it was kept), and the file keeps what it had; so too beside a program that holds the file open only to write,
// whose writes are refused as they come.
TEST_F(VolumePosix, OnAFullDiskAFileOpenToReadAndWriteCanBeMappedAndItsWritesAreRefused) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  const std::uint64_t room = freeSpace_;
  const std::string kept(3 * 4096, 'k');
  const std::string changed = "new";
  enum class Sync { none, msync, fsync };
  struct Case {
    const char* label;
    bool mapped;  // a shared mapping of the whole file
    bool writes;  // into the mapping, or with pwrite when not mapped
    Sync sync;    // before the mapping goes and the descriptor closes
    bool beside = false;  // another program holds the file open only to write
  };
  const std::vector<Case> cases = {
      {"a shared mapping only read", true, false, Sync::none},
      {"a shared mapping written, then msync", true, true, Sync::msync},
      {"a shared mapping written, then fsync", true, true, Sync::fsync},
      {"a shared mapping written, then unmapped and closed", true, true, Sync::none},
      {"a write through the descriptor, then fsync", false, true, Sync::fsync},
      {"a write through the descriptor, then closed", false, true, Sync::none},
      {"a shared mapping written beside a writer, then msync", true, true, Sync::msync, true},
      {"a write through the descriptor beside a writer, then fsync", false, true, Sync::fsync, true},
  };
  // What the program saw: each call's errno, 0 when it succeeded.
  struct Seen {
    int opened = -1;
    int mapped = -1;
    bool sameBytes = false;
    int written = -1;
    int synced = -1;
    int readBack = -1;
    bool readKept = false;  // what it read back is what the file kept
    int closed = -1;
  };
  void* shared = mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  for (const Case& c : cases) {
    const std::string name = "mapped-" + std::to_string(&c - cases.data());
    writeFile(at(name), kept);
    ASSERT_TRUE(mount().session().awaitPagesDropped(idOfName(name), std::chrono::minutes(2))) << c.label;
    freeSpace_ = journal::kSpaceReserve / 2;
    std::optional<Descriptor> writer;
    if (c.beside) writer.emplace(::open(at(name).c_str(), O_WRONLY));
    // The program is a process of its own, as it is beside a daemon: a
    // munmap writes the mapping's pages back holding its process's address
    // space, which the daemon's threads need to allocate. The child only
    // makes system calls: another thread may have held the allocator's
    // lock at the fork.
    Seen* const seen = new (shared) Seen{};
    const std::string path = at(name);
    std::string readBack(kept.size(), '\0');
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = ::open(path.c_str(), O_RDWR);
      seen->opened = errnoOf(fd);
      if (fd < 0) _exit(0);
      char* map = nullptr;
      if (c.mapped) {
        void* made = mmap(nullptr, kept.size(), PROT_READ | (c.writes ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
        seen->mapped = made == MAP_FAILED ? errno : 0;
        if (made == MAP_FAILED) _exit(0);
        map = static_cast<char*>(made);
        seen->sameBytes = std::memcmp(map, kept.data(), kept.size()) == 0;
      }
      if (c.writes && map != nullptr) {
        std::memcpy(map + 4096, changed.data(), changed.size());
        seen->written = 0;
      } else if (c.writes) {
        seen->written = errnoOf(pwrite(fd, changed.data(), changed.size(), 4096));
      }
      if (c.sync != Sync::none) {
        seen->synced = errnoOf(c.sync == Sync::msync ? msync(map, kept.size(), MS_SYNC) : fsync(fd));
        const ssize_t read = pread(fd, readBack.data(), readBack.size(), 0);
        seen->readBack = read < 0 ? errno : 0;
        seen->readKept = read == static_cast<ssize_t>(kept.size()) && readBack == kept;
      }
      if (map != nullptr) munmap(map, kept.size());
      seen->closed = errnoOf(::close(fd));
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.label;
    EXPECT_EQ(seen->opened, 0) << c.label;
    if (c.mapped) {
      EXPECT_EQ(seen->mapped, 0) << c.label << ": " << std::strerror(seen->mapped);
      EXPECT_TRUE(seen->sameBytes) << c.label;
    }
    if (c.writes) {
      EXPECT_EQ(seen->written, 0) << c.label;
    }
    if (c.sync != Sync::none) {
      EXPECT_EQ(seen->synced, ENOSPC) << c.label;
      // Told, the program reads the file as it was kept.
      EXPECT_EQ(seen->readBack, 0) << c.label;
      EXPECT_TRUE(seen->readKept) << c.label << ": nothing unkept reads back";
    } else {
      EXPECT_EQ(seen->closed, c.writes ? ENOSPC : 0) << c.label;
    }
    writer.reset();
    freeSpace_ = room;
    volume_->settleKernelCache();
    EXPECT_TRUE(mount().session().awaitPagesDropped(idOfName(name), std::chrono::minutes(2))) << c.label;
    EXPECT_EQ(readFile(at(name)), kept) << c.label;
  }
  munmap(shared, sizeof(Seen));
}

// Paths are limited inside the volume: 128 levels below the root and 4096
// bytes of names and separators. Both are walked with descriptors, since
// the kernel's own path limit counts the mount point too.
TEST_F(VolumePosix, DeepAndLongPathsStopAtTheJournalsLimits) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  writeFile(at("kept.txt"), "acknowledged");
  {
    // 127 folders, then a file at level 128; a folder there is level 128
    // too, but nothing fits below it.
    std::vector<std::unique_ptr<Descriptor>> folders;
    folders.push_back(std::make_unique<Descriptor>(::open(mount().path().c_str(), O_DIRECTORY | O_RDONLY)));
    for (int level = 1; level <= 127; ++level) {
      const int parent = folders.back()->get();
      ASSERT_EQ(mkdirat(parent, "d", 0700), 0) << level;
      folders.push_back(std::make_unique<Descriptor>(openat(parent, "d", O_DIRECTORY | O_RDONLY)));
      ASSERT_GE(folders.back()->get(), 0) << level;
    }
    const int deepest = folders.back()->get();
    Descriptor file(openat(deepest, "leaf", O_CREAT | O_WRONLY, 0600));
    ASSERT_GE(file.get(), 0) << strerror(errno);
    ASSERT_EQ(::write(file.get(), "deep", 4), 4);
    ASSERT_EQ(mkdirat(deepest, "last", 0700), 0);
    EXPECT_EQ(fskit::testing::errnoOf(mkdirat(deepest, "last/one", 0700)), ENAMETOOLONG);
    EXPECT_EQ(openErrno(deepest, "last/one", O_CREAT | O_WRONLY), ENAMETOOLONG);
    // Moving a folder with a child under the deepest one would push the
    // child past the limit.
    ASSERT_EQ(mkdir(at("top").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("top/sub").c_str(), 0700), 0);
    EXPECT_EQ(fskit::testing::errnoOf(renameat(AT_FDCWD, at("top").c_str(), deepest, "top")), ENAMETOOLONG);
  }
  {
    // 20 folders of 200 bytes: 4020 bytes with their separators; a file
    // name of 76 bytes makes 4096, one more byte is too long.
    Descriptor root(::open(mount().path().c_str(), O_DIRECTORY | O_RDONLY));
    std::vector<std::unique_ptr<Descriptor>> folders;
    int parent = root.get();
    for (int level = 0; level < 20; ++level) {
      const std::string name = std::string(199, 'p') + static_cast<char>('a' + level);
      ASSERT_EQ(mkdirat(parent, name.c_str(), 0700), 0) << level;
      folders.push_back(std::make_unique<Descriptor>(openat(parent, name.c_str(), O_DIRECTORY | O_RDONLY)));
      parent = folders.back()->get();
    }
    Descriptor fits(openat(parent, std::string(76, 'f').c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_GE(fits.get(), 0) << strerror(errno);
    EXPECT_EQ(openErrno(parent, std::string(77, 'f'), O_CREAT | O_WRONLY), ENAMETOOLONG);
    EXPECT_EQ(fskit::testing::errnoOf(mkdirat(parent, std::string(77, 'g').c_str(), 0700)), ENAMETOOLONG);
  }
  remount();
  EXPECT_EQ(journalRead(idOfName("kept.txt"), 12), "acknowledged");
  std::uint64_t folder = NativeFSJournal::kRootID;
  for (int level = 1; level <= 127; ++level) folder = idOfName("d", folder);
  EXPECT_EQ(journalRead(idOfName("leaf", folder), 4), "deep");
}

TEST_F(VolumePosix, RenamesFollowPosixAndRefuseTheExchange) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  struct Case {
    const char* label;
    std::string from, to;
    unsigned int flags;
    int expected;
  };
  writeFile(at("a.txt"), "a");
  writeFile(at("b.txt"), "b");
  writeFile(at("c.txt"), "c");
  ASSERT_EQ(mkdir(at("empty").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(at("full").c_str(), 0700), 0);
  writeFile(at("full/inner"), "i");
  ASSERT_EQ(mkdir(at("moved").c_str(), 0700), 0);
  const std::vector<Case> cases = {
      {"file onto a folder", "a.txt", "empty", 0, EISDIR},
      {"folder onto a file", "empty", "a.txt", 0, ENOTDIR},
      {"folder onto a non-empty folder", "moved", "full", 0, ENOTEMPTY},
      {"folder into itself", "full", "full/sub", 0, EINVAL},
      {"no-replace onto a name", "a.txt", "b.txt", RENAME_NOREPLACE, EEXIST},
      {"exchange", "a.txt", "b.txt", RENAME_EXCHANGE, EINVAL},
      {"missing source", "none", "other", 0, ENOENT},
      {"into a file", "a.txt", "c.txt/x", 0, ENOTDIR},
      {"onto a name", "a.txt", "b.txt", 0, 0},
      {"folder onto an empty folder", "moved", "empty", 0, 0},
      {"no-replace onto a free name", "c.txt", "full/c.txt", RENAME_NOREPLACE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fskit::testing::errnoOf(renameat2(AT_FDCWD, at(c.from).c_str(), AT_FDCWD, at(c.to).c_str(), c.flags)),
              c.expected);
  }
  EXPECT_EQ(readFile(at("b.txt")), "a");
  EXPECT_EQ(listNames(mount().path().string()),
            (std::set<std::string>{".", "..", "Docs", "big.bin", "small.txt", "b.txt", "empty", "full"}));
  // mv onto a name replaces it, as rename does.
  writeFile(at("draft"), "final");
  ASSERT_EQ(run("mv " + quoted(at("draft")) + " " + quoted(at("b.txt"))).status, 0);
  EXPECT_EQ(readFile(at("b.txt")), "final");

  remount();
  EXPECT_EQ(journalRead(idOfName("b.txt"), 5), "final");
  EXPECT_EQ(journalRead(idOfName("c.txt", idOfName("full")), 1), "c");
}

TEST_F(VolumePosix, LinksAndSpecialFilesAreRefused) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  writeFile(at("file"), "x");
  ASSERT_EQ(mkdir(at("folder").c_str(), 0700), 0);
  writeFile(at("folder/inner"), "y");
  char target[64];
  struct Case {
    const char* label;
    std::function<long()> call;
    int expected;
  };
  const std::vector<Case> cases = {
      {"rmdir of a non-empty folder", [&] { return long{rmdir(at("folder").c_str())}; }, ENOTEMPTY},
      {"hard link", [&] { return long{link(at("file").c_str(), at("hard").c_str())}; }, EROFS},
      {"symbolic link", [&] { return long{symlink("file", at("soft").c_str())}; }, EROFS},
      {"readlink of a file", [&] { return long{readlink(at("file").c_str(), target, sizeof target)}; }, EINVAL},
      {"named pipe", [&] { return long{mkfifo(at("pipe").c_str(), 0600)}; }, EOPNOTSUPP},
      {"rmdir of a file", [&] { return long{rmdir(at("file").c_str())}; }, ENOTDIR},
      {"unlink of a folder", [&] { return long{unlink(at("folder").c_str())}; }, EISDIR},
  };
  for (const Case& c : cases) EXPECT_EQ(fskit::testing::errnoOf(c.call()), c.expected) << c.label;
  // The command-line tools say the same.
  EXPECT_NE(run("ln " + quoted(at("file")) + " " + quoted(at("hard")) + " 2>/dev/null").status, 0);
  EXPECT_NE(run("ln -s file " + quoted(at("soft")) + " 2>/dev/null").status, 0);
  EXPECT_EQ(listNames(mount().path().string()),
            (std::set<std::string>{".", "..", "Docs", "big.bin", "small.txt", "file", "folder"}));
}

TEST_F(VolumePosix, ExtendedAttributesThroughSetfattrAndGetfattr) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  if (!haveProgram("setfattr") || !haveProgram("getfattr")) GTEST_SKIP() << "attr tools missing";
  writeFile(at("tagged"), "x");
  const std::string file = at("tagged");
  ASSERT_EQ(run("setfattr -n user.colour -v blue " + quoted(file)).status, 0);
  EXPECT_EQ(run("getfattr --only-values -n user.colour " + quoted(file)).text, "blue");
  EXPECT_NE(run("getfattr -n user.none " + quoted(file) + " 2>/dev/null").status, 0);

  // The size probe answers the length; a short buffer is ERANGE.
  EXPECT_EQ(getxattr(file.c_str(), "user.colour", nullptr, 0), 4);
  char small[2];
  EXPECT_EQ(fskit::testing::errnoOf(getxattr(file.c_str(), "user.colour", small, sizeof small)), ERANGE);
  EXPECT_EQ(fskit::testing::errnoOf(getxattr(file.c_str(), "user.none", nullptr, 0)), ENODATA);
  EXPECT_EQ(fskit::testing::errnoOf(removexattr(file.c_str(), "user.none")), ENODATA);
  EXPECT_EQ(fskit::testing::errnoOf(setxattr(file.c_str(), "user.colour", "red", 3, XATTR_CREATE)), EEXIST);
  EXPECT_EQ(fskit::testing::errnoOf(setxattr(file.c_str(), "user.none", "red", 3, XATTR_REPLACE)), ENODATA);
  // A value over the journal's 32768 bytes of names and values.
  const std::string huge(40000, 'v');
  EXPECT_EQ(fskit::testing::errnoOf(setxattr(file.c_str(), "user.huge", huge.data(), huge.size(), 0)), E2BIG);

  // 32 attributes fit; the 33rd is refused and changes nothing.
  for (int i = 1; i < 32; ++i) {
    const std::string name = "user.n" + std::to_string(i);
    ASSERT_EQ(setxattr(file.c_str(), name.c_str(), "v", 1, 0), 0) << name;
  }
  EXPECT_EQ(fskit::testing::errnoOf(setxattr(file.c_str(), "user.n32", "v", 1, 0)), E2BIG);
  const ssize_t listed = listxattr(file.c_str(), nullptr, 0);
  ASSERT_GT(listed, 0);
  std::string names(static_cast<std::size_t>(listed), '\0');
  ASSERT_EQ(listxattr(file.c_str(), names.data(), names.size()), listed);
  EXPECT_EQ(std::count(names.begin(), names.end(), '\0'), 32);
  EXPECT_EQ(names.find("user.n32"), std::string::npos);
  EXPECT_EQ(run("getfattr -d " + quoted(file) + " | grep -c '^user\\.'").text, "32\n");

  // The root has none and takes none.
  EXPECT_EQ(listxattr(mount().path().c_str(), nullptr, 0), 0);
  EXPECT_EQ(fskit::testing::errnoOf(setxattr(mount().path().c_str(), "user.a", "v", 1, 0)), EOPNOTSUPP);

  remount();
  const auto xattrs = entryOf(idOfName("tagged")).xattrs;
  EXPECT_EQ(xattrs.size(), 32u);
  EXPECT_EQ(xattrs.at("user.colour"), (crypto::Bytes{'b', 'l', 'u', 'e'}));
}

// A remote read that fails reaches the reader as an error, never as a
// short count that a program would take for the end of the file.
TEST_F(VolumePosix, FailingRemoteReadsAreErrorsNotShortReads) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  struct Case {
    const char* label;
    std::exception_ptr failure;
    int expected;
  };
  const std::vector<Case> cases = {
      {"frozen contents", std::make_exception_ptr(NativeSignedHTTP::Status("v3/transfer", 403)), EACCES},
      {"any other failure", std::make_exception_ptr(std::runtime_error("network down")), EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reader_->failWith(c.failure);
    Descriptor fd(::open(at("big.bin").c_str(), O_RDONLY));
    ASSERT_GE(fd.get(), 0) << strerror(errno);
    std::string buffer(1 << 20, 'x');
    EXPECT_EQ(fskit::testing::errnoOf(pread(fd.get(), buffer.data(), buffer.size(), 1 << 20)), c.expected);
  }
  reader_->failWith(nullptr);
  EXPECT_EQ(readFile(at("big.bin")).size(), kBigSize);
}

// A listing taken from its start is served from one snapshot: entries
// added while it is read neither hide nor repeat the ones it had.
TEST_F(VolumePosix, ALongListingStaysCompleteWhileEntriesAreAdded) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  constexpr int kEntries = 4000;
  // The entries go into the journal in one change; made one by one through
  // the mount, each would persist the whole growing state again.
  std::set<std::string> expected{".", ".."};
  auto state = journal_->state();
  const std::uint64_t folder = state.nextID++;
  NativeFSJournal::Entry many;
  many.id = folder;
  many.name = "many";
  many.linked = true;
  many.mode = 0700;
  many.folderID = crypto::Bytes(32, 0x4D);
  state.entries.push_back(many);
  for (int i = 0; i < kEntries; ++i) {
    NativeFSJournal::Entry file;
    file.id = state.nextID++;
    file.name = std::to_string(i).insert(0, 1, 'f');
    file.linked = true;
    file.mode = 0600;
    file.parentID = folder;
    file.content = NativeFSContentSnapshot{0, std::nullopt};
    expected.insert(file.name);
    state.entries.push_back(std::move(file));
  }
  journal_->persistState(std::move(state));

  // Closed however the test ends: an open directory would keep the mount's
  // connection alive past its unmount.
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(at("many").c_str()), closedir);
  ASSERT_NE(directory, nullptr);
  std::multiset<std::string> seen;
  int added = 0;
  while (const dirent* entry = readdir(directory.get())) {
    seen.insert(entry->d_name);
    // Between the kernel's pages of the listing, new names appear.
    if (seen.size() % 500 == 0) {
      const std::string name = "late" + std::to_string(added++);
      Descriptor file(::open(at("many/" + name).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600));
      ASSERT_GE(file.get(), 0) << strerror(errno);
    }
  }
  ASSERT_GT(added, 0);
  for (const std::string& name : expected) EXPECT_EQ(seen.count(name), 1u) << name;
  EXPECT_EQ(seen.size(), expected.size());
  // A fresh listing has them all.
  EXPECT_EQ(listNames(at("many")).size(), expected.size() + static_cast<std::size_t>(added));
}

// fio writes with holes, verifies every block by SHA-256, then the file is
// cut short and grown again: what stays verifies, what was cut reads back
// as zeros.
TEST_F(VolumePosix, FioVerifiesWritesWithHolesAndTruncates) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  if (!haveProgram("fio")) GTEST_SKIP() << "fio missing";
  const std::string file = at("fio.dat");
  const std::string job = "fio --name=holes --filename=" + quoted(file) +
                          " --ioengine=psync --rw=write:64k --bs=64k --size=4M --verify=sha256"
                          " --do_verify=1 --verify_fatal=1 --randrepeat=1 --runtime=120 --verify_state_save=0 --output=/dev/null";
  ASSERT_EQ(run(job).status, 0);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const off_t written = st.st_size;
  ASSERT_GT(written, 1 << 20);

  // Every 64 KiB skipped between two blocks is a hole of zeros.
  {
    Descriptor fd(::open(file.c_str(), O_RDONLY));
    std::string hole(65536, 'x');
    ASSERT_EQ(pread(fd.get(), hole.data(), hole.size(), 65536), static_cast<ssize_t>(hole.size()));
    EXPECT_EQ(hole, std::string(65536, '\0'));
  }

  // Cut to 1 MiB and grow back: the first 1 MiB still verifies; the rest
  // reads as zeros.
  ASSERT_EQ(truncate(file.c_str(), 1 << 20), 0);
  ASSERT_EQ(truncate(file.c_str(), written), 0);
  const std::string again = "fio --name=holes --filename=" + quoted(file) +
                            " --ioengine=psync --rw=write:64k --bs=64k --size=1M --verify=sha256"
                            " --verify_only --verify_fatal=1 --randrepeat=1 --runtime=120 --verify_state_save=0 --output=/dev/null";
  EXPECT_EQ(run(again).status, 0);
  {
    Descriptor fd(::open(file.c_str(), O_RDONLY));
    std::string tail(65536, 'x');
    ASSERT_EQ(pread(fd.get(), tail.data(), tail.size(), 1 << 20), static_cast<ssize_t>(tail.size()));
    EXPECT_EQ(tail, std::string(65536, '\0'));
  }
  // fio's own truncating engine, to a size inside the file.
  EXPECT_EQ(run("fio --name=cut --filename=" + quoted(file) +
                " --ioengine=ftruncate --rw=write --bs=512k --size=512k --number_ios=1 --output=/dev/null")
                .status,
            0);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_LE(st.st_size, written);

  const std::string before = readFile(file);
  remount();
  EXPECT_EQ(journalRead(idOfName("fio.dat"), before.size()), before);
}

// The script's lines by label, in order.
std::vector<std::pair<std::string, std::string>> steps(const std::string& output) {
  std::vector<std::pair<std::string, std::string>> result;
  for (const std::string& line : lines(output)) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) result.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return result;
}

// One operation script, run in tmpfs and in the volume: every step but
// the deliberate differences the script lists gets the same result and
// the same errno.
TEST_F(VolumePosix, TmpfsAndTheVolumeAnswerTheOperationScriptAlike) {
  RIDUVE_SKIP_WITHOUT_FUSE();
  if (!haveProgram("python3")) GTEST_SKIP() << "python3 missing";
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ScratchTmpfs tmpfs;
  if (!tmpfs.failure().empty()) GTEST_SKIP() << "tmpfs not mounted: " << tmpfs.failure();
  const std::string script =
      "python3 " + (riduve::testing::sourceDirectory() / "extension/volume/testing/posix_operations.py").string();

  const Output deliberate = run(script + " --deliberate");
  ASSERT_EQ(deliberate.status, 0);
  const std::vector<std::string> differing = lines(deliberate.text);
  ASSERT_FALSE(differing.empty());

  ASSERT_EQ(mkdir(tmpfs.at("compare").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(at("compare").c_str(), 0700), 0);
  const Output onTmpfs = run(script + " " + quoted(tmpfs.at("compare")));
  const Output onVolume = run(script + " " + quoted(at("compare")));
  ASSERT_EQ(onTmpfs.status, 0);
  ASSERT_EQ(onVolume.status, 0);

  const auto expected = steps(onTmpfs.text);
  const auto found = steps(onVolume.text);
  ASSERT_EQ(found.size(), expected.size()) << onVolume.text;
  ASSERT_GT(found.size(), differing.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    ASSERT_EQ(found[i].first, expected[i].first);
    const bool deliberate = std::find(differing.begin(), differing.end(), found[i].first) != differing.end();
    // A listed difference that no longer differs is a stale entry.
    if (deliberate) {
      EXPECT_NE(found[i].second, expected[i].second) << found[i].first;
    } else {
      EXPECT_EQ(found[i].second, expected[i].second) << found[i].first;
    }
  }
}

}  // namespace
}  // namespace riduve
