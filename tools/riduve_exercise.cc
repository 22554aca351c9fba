// riduve-exercise: runs a seeded random sequence of file operations over a
// few files of a mounted Riduve volume, each done alike on a twin of the
// file on another file system, and holds the volume to what it promises:
// - every answer and every byte read as the twin's, and each file equal to
//   its twin after every close;
// - at random points the daemon (riduve-fs) is killed and the volume
//   mounted again: each file must then be in a state a crash may leave
//   (expected_states.h), and a sync must publish every file that is not
//   listed damaged;
// - at those points, at a few others (with files open, or just after every
//   descriptor was closed) and at the end, a second installation of the
//   account, after a sync on each, must read what the account may hold:
//   once the first computer's sync left nothing pending, each file that no
//   program holds open as it was last closed (a damaged file: the version
//   the account kept); otherwise a version the file had that may have
//   gone out (one an fsync or close returned for, or a writer's appended
//   bytes), never a rewrite or a new file cut short, and no file that
//   was not made (a new file's content may show under its staging name
//   in the root until the sync that places it, and the content of a file
//   renamed over another under a name the replaced file had, or a
//   staging name: it goes out as the replaced file's record).
//
// The operations: open (plain, truncating, appending, creating), write,
// pwrite, read and pread (compared), lseek, ftruncate up and down, truncate
// by path, dup and dup2 (over a descriptor: its close), close, a child that
// inherits the descriptors and exits (fork, or posix_spawn of /bin/true),
// writes through a shared mapping with msync and munmap (the descriptor
// closed before or after), fsync and fdatasync, rename of an open file (to a
// new name, or over a closed file), the drop of the kernel's cached pages
// (as memory pressure would), and a whole read.
//
// The account must be set up in --home (riduve-account create) and its
// volume empty; the second installation is recovered into --second-home
// with the phrase in --phrase; both volumes are left mounted for the caller
// to unmount. The seed is printed first (a fresh one unless --seed names
// one); a failure prints the seed, the operation's number and the file's
// history (every operation since it was made, with the name it had, and
// the histories of files replaced under a name concerned), and the same
// options replay the run (a fault that depends on timing may need a few
// runs). The run stops at its first failure; with --keep-going it takes
// every file as the volume holds it then and goes on, counting them. Exit
// status 0: no failure; 1: a failure; 2: a usage or setup error.
//
//   riduve-exercise --tool RIDUVE_ACCOUNT --home DIR --second-home DIR
//                   --phrase FILE --twin DIR [--seed N] [--operations N (500)]
//                   [--kills N (2)] [--checks N (1)] [--files N (3)]
//                   [--max-size BYTES (262144)] [--large] [--full-disk] [--keep-going]
//                   [--no-maps] [--seconds N]
// --seconds N: the run's own time, from its start (its set-up included).
// Once half of it is spent the run starts no new operation, kill or check
// and goes on to its final checks, which the other half leaves room for;
// a run of riduve-account still going when it is all spent is given up.
// The run passes or fails on what the volume did, not on how many
// operations fit: it prints how many ran. --operations stays the most.
// --no-maps leaves out the writes through a mapping, so that a fault found
// with them can be told from one found without. --large takes files past
// what the volume gathers of one (8 MiB): files of up to 12 MiB (unless
// --max-size says otherwise) and writes of up to 4 MiB among the others.
//
// --full-disk: the first installation's data folder is on a small file
// system (the caller makes it), so the volume runs out of room now and
// then: a quarter of the writes are of 1 to 4 MiB, and the first files go
// out one by one. A call the volume refuses with ENOSPC is not made on
// the twin; the program then does what one that meets a full disk does:
// it closes every descriptor of the file (their closes may be refused
// too), and the file, as the volume then holds it, must be a state a
// crash may leave (its last durable version whole, or a beginning of what
// was written, listed damaged): no read returns bytes that were not kept.
// Half the time a file nobody holds open is then removed, as a user frees
// room; new files take their place. A damaged file stays, read, grown
// and written into (a write past the beginning it holds may be refused,
// EIO, and the file's next fsync, any open's, may report that again, as it
// reports every refusal no fsync heard), until a truncating open empties
// it or it is removed; nothing of
// it is published meanwhile, and every sync fails naming it. A sync may
// fail for a file whose upload waits for room. Another program takes the
// disk's room now and then (a file beside the data folder), to its end,
// below the space the volume keeps for removals, or just above it, and
// gives it back (always before a kill and a check of the account); and
// short sequences meet a full disk on purpose: a damaged file grown and
// written inside its new size, closed, then saved in place without room
// (what the close answered for stays); `: > f` with the disk full to its
// end (the open refused, or the file emptied); `cmd >> f &` (a child's
// append whose close, the file's last, is refused, then another open's
// fsync, which must report it); the fsync of a file's only writer
// refused (heard there, its reads go on, on the version the file kept,
// never the bytes refused), then bytes written into the kernel's cache
// and sent (read back, or refused once their write-back is).
//
// Before each kill the volume's status must stop naming as still being
// written every file no program here writes (the releases of files closed
// before it taken in: a crash may no longer leave what they replaced);
// one it names for two minutes is a failure. A kill falls between two
// operations, or at the end of a short sequence that leaves the volume in
// a window of its own: just after a writer's last close (the kernel's
// release still on its way), a file saved twice in a row and the second
// save held open (a duplicate closed), or bytes appended, a sync with the
// file open, then (or not) a size change and a write in place and the
// close; a sync beside a job that writes a new log and closes a duplicate
// of its descriptor after every line, which must end and fail on nothing
// (the log is removed before the kill); with --full-disk instead, a
// damaged file grown and written inside its new size, closed. Those
// sequences, and which kill gets one, draw from a random stream of their
// own: a seed's operations stay the same between its kills.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/mount/fskit_mount.h"
#include "platform/fs/file_descriptor.h"
#include "platform/fs/mount_info.h"
#include "tools/expected_states.h"

extern char** environ;

namespace riduve::tools {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a run of riduve-account, the end of a killed daemon and the
// end of its mount may take before the run gives up: bounds that only keep
// a broken run from hanging.
constexpr auto kToolLimit = std::chrono::seconds(300);
constexpr auto kEndLimit = std::chrono::seconds(120);
// How long a file's last release may take to be installed once its last
// writer closed it: a bound that only a lost release reaches.
constexpr auto kReleaseLimit = std::chrono::seconds(120);
// How long the file a refusal left may take to show as the volume holds
// it once every descriptor of it was closed: a bound only a wrong state
// reaches.
constexpr auto kLookLimit = std::chrono::seconds(30);
// How many of the run's last operations a daemon's end shows.
constexpr std::size_t kRecent = 16;
// What a file's history keeps: every operation since the file was made,
// up to this many bytes of them; past it, its first kHistoryHead and the
// latest.
constexpr std::size_t kHistoryBytes = 1 << 20;
constexpr std::size_t kHistoryHead = 200;
// The most descriptors open at once.
constexpr std::size_t kMostDescriptors = 10;
// What a new file's name in the account starts with before it is placed.
constexpr std::string_view kStagingPrefix = ".riduve-upload-";

struct Options {
  fs::path tool;
  fs::path home;
  fs::path secondHome;
  fs::path phrase;
  fs::path twin;
  std::uint64_t seed = 0;
  bool seeded = false;
  std::uint64_t operations = 500;
  std::uint64_t seconds = 0;  // no bound
  std::uint64_t kills = 2;
  std::uint64_t checks = 1;
  std::size_t files = 3;
  std::uint64_t maxSize = 256 * 1024;
  bool keepGoing = false;
  bool maps = true;
  bool large = false;
  bool fullDisk = false;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "riduve-exercise: " << problem << "\n"
            << "usage: riduve-exercise --tool RIDUVE_ACCOUNT --home DIR --second-home DIR --phrase FILE --twin DIR\n"
            << "                       [--seed N] [--operations N] [--kills N] [--checks N] [--files N]\n"
            << "                       [--max-size BYTES] [--large] [--full-disk] [--keep-going] [--no-maps]\n"
            << "                       [--seconds N]\n";
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  bool sized = false;
  const auto number = [&](int& k, const std::string& name) {
    if (k + 1 >= argc) usage(name + " needs a value");
    const std::string text = argv[++k];
    std::size_t used = 0;
    std::uint64_t value = 0;
    try {
      value = std::stoull(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != text.size() || text.empty()) usage(name + " takes a number, not '" + text + "'");
    return value;
  };
  const auto path = [&](int& k, const std::string& name) {
    if (k + 1 >= argc) usage(name + " needs a value");
    return fs::path(argv[++k]);
  };
  for (int k = 1; k < argc; ++k) {
    const std::string option = argv[k];
    if (option == "--tool") {
      options.tool = path(k, option);
    } else if (option == "--home") {
      options.home = path(k, option);
    } else if (option == "--second-home") {
      options.secondHome = path(k, option);
    } else if (option == "--phrase") {
      options.phrase = path(k, option);
    } else if (option == "--twin") {
      options.twin = path(k, option);
    } else if (option == "--seed") {
      options.seed = number(k, option);
      options.seeded = true;
    } else if (option == "--operations") {
      options.operations = number(k, option);
    } else if (option == "--seconds") {
      options.seconds = number(k, option);
      if (options.seconds == 0) usage("--seconds must be 1 or more");
    } else if (option == "--kills") {
      options.kills = number(k, option);
    } else if (option == "--checks") {
      options.checks = number(k, option);
    } else if (option == "--files") {
      options.files = number(k, option);
    } else if (option == "--max-size") {
      options.maxSize = number(k, option);
      sized = true;
    } else if (option == "--keep-going") {
      options.keepGoing = true;
    } else if (option == "--no-maps") {
      options.maps = false;
    } else if (option == "--large") {
      options.large = true;
    } else if (option == "--full-disk") {
      options.fullDisk = true;
    } else {
      usage("unknown option '" + option + "'");
    }
  }
  if (options.tool.empty() || options.home.empty() || options.secondHome.empty() || options.phrase.empty() ||
      options.twin.empty()) {
    usage("--tool, --home, --second-home, --phrase and --twin are required");
  }
  if (options.large && !sized) options.maxSize = 12 << 20;
  if (options.files == 0 || options.maxSize < 4096) usage("--files must be 1 or more, --max-size 4096 or more");
  return options;
}

std::string flagsText(int flags) {
  std::string text;
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      text = "O_RDONLY";
      break;
    case O_WRONLY:
      text = "O_WRONLY";
      break;
    default:
      text = "O_RDWR";
  }
  if (flags & O_CREAT) text += "|O_CREAT";
  if (flags & O_EXCL) text += "|O_EXCL";
  if (flags & O_TRUNC) text += "|O_TRUNC";
  if (flags & O_APPEND) text += "|O_APPEND";
  return text;
}

std::string errorText(int error) {
  const char* name = strerrorname_np(error);
  return name != nullptr ? name : "errno " + std::to_string(error);
}

// What a call answered: its value, and errno when it failed.
struct Outcome {
  long value = 0;
  int error = 0;

  static Outcome of(long value) { return {value, value < 0 ? errno : 0}; }
  // A new descriptor's number is its own: only whether one came counts.
  Outcome descriptor() const { return {value >= 0 ? 0 : value, error}; }
  bool operator==(const Outcome&) const = default;
  std::string text() const { return error != 0 ? errorText(error) : std::to_string(value); }
};

// Where two contents part, for reports.
std::string comparison(const std::string& seen, const std::string& wanted) {
  std::ostringstream text;
  text << seen.size() << " bytes";
  if (seen == wanted) return text.str() + " (the same)";
  const auto parted = std::mismatch(seen.begin(), seen.end(), wanted.begin(), wanted.end());
  text << " against " << wanted.size() << ", first different at byte " << (parted.first - seen.begin());
  return text.str();
}

// Where a write into a mapping of the volume returns to when the page it
// touches could not be had (SIGBUS: the volume refused to fill it).
sigjmp_buf mappingFault;
void onMappingFault(int) { siglongjmp(mappingFault, 1); }

// Copies `data` to `to`, in a mapping of the volume; false when that
// faulted.
bool copyIntoMapping(char* to, const std::string& data) {
  struct sigaction fault {};
  struct sigaction before {};
  fault.sa_handler = onMappingFault;
  sigemptyset(&fault.sa_mask);
  sigaction(SIGBUS, &fault, &before);
  if (sigsetjmp(mappingFault, 1) != 0) {
    sigaction(SIGBUS, &before, nullptr);
    return false;
  }
  std::memcpy(to, data.data(), data.size());
  sigaction(SIGBUS, &before, nullptr);
  return true;
}

// A fault of the volume found: the operation that met it stops there.
struct Found : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What riduve-account answered.
struct ToolAnswer {
  int status = -1;
  std::string out;
  std::string err;
};

// A run of riduve-account under way: the process, the ends of its output
// and error pipes.
struct ToolRun {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

class Exercise {
 public:
  explicit Exercise(Options options)
      : options_(std::move(options)), random_(options_.seed), killing_(options_.seed ^ 0x6b696c6c) {}
  Exercise(const Exercise&) = delete;
  Exercise& operator=(const Exercise&) = delete;

  int run();

 private:
  struct File {
    std::string name;
    ExpectedStates states;
    // Every name since the account was last found up to date with it, and
    // those of the files it replaced through a rename meanwhile.
    std::vector<std::string> names;
    // Its operations since it was made, each with the name it had then.
    std::deque<std::string> history;
    bool damaged = false;
    // Damaged: where the beginning it holds ends (writes that continue it
    // keep it one), and whether a write landed past that end, which the
    // volume may refuse.
    std::uint64_t damagedEnd = 0;
    bool pastDamagedEnd = false;
    // A refusal was settled, and perhaps no fsync has heard it yet: the
    // file's next fsync, any open's, may report it (EIO as well as ENOSPC),
    // its own writes installed.
    bool unheard = false;
    // Emptied since it was listed damaged: the list may still name it
    // until that emptying is installed.
    bool emptiedDamaged = false;
    // Where a rename that failed may have taken it.
    std::optional<std::string> renamedTo;
    std::size_t historyBytes = 0;
    std::uint64_t leftOut = 0;  // operations past kHistoryBytes left out of `history`
  };
  // A file made just now, empty, by an open that writes (its first writes
  // are one unit) or by one that only reads (an empty version of its own,
  // published as it stands).
  static File created(const std::string& name, bool writing) {
    return File{name, ExpectedStates("", writing), {name}, {}, false, 0, false, false, false, std::nullopt};
  }
  // An open file description: what its descriptors share.
  struct Open {
    int file = 0;
    int flags = 0;
    bool writing = false;  // for writing, or truncating: its close ends writes
    int holds = 0;         // descriptors and mappings
    ExpectedStates::Held begun{};  // what the file held when it began
  };
  struct Descriptor {
    int fd = -1;
    int twin = -1;
    int open = 0;
  };

  // Randomness, all of it from the seed.
  std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }
  bool chance(unsigned percent) { return below(100) < percent; }
  std::string randomBytes(std::size_t size);
  std::size_t writeLength();

  fs::path onVolume(const std::string& name) const { return volume_ / name; }
  fs::path onTwin(const std::string& name) const { return options_.twin / name; }
  std::string twinContent(const File& file) const;
  void setTwin(const File& file, const std::string& content) const;
  std::string freshName();
  File& fileOf(const Descriptor& descriptor) { return files_.at(opens_.at(descriptor.open).file); }

  // Records an operation in the file's history, and in the run's.
  void note(File& file, const std::string& what);
  // Reports a failure; `file` may be null. `others`: files whose histories
  // may explain it too (others that had the name concerned).
  void report(const File* file, const std::string& what, const std::vector<const File*>& others = {});
  void printHistory(const File& file);
  // Reports a failure and stops the operation.
  [[noreturn]] void fail(const File* file, const std::string& what);
  // Fails, saying so, when the daemon has ended.
  void failIfEnded(File& file, const std::string& what);
  // Fails when the volume's call answered otherwise than the twin's.
  void expectSame(File& file, const std::string& call, const Outcome& volume, const Outcome& twin);

  // Runs riduve-account for the installation in `home` and waits for it.
  ToolAnswer runTool(const fs::path& home, const std::vector<std::string>& arguments, const std::string& input = {});
  // Starts it (`input` on its standard input), and waits for a run
  // started (kToolLimit at the most).
  ToolRun startTool(const fs::path& home, const std::vector<std::string>& arguments, const std::string& input);
  ToolAnswer finishTool(const ToolRun& run);
  // The second installation, recovered and mounted (its recover was
  // started with the run, before any descriptor was opened).
  void secondReady();
  // A child of this program ended: it had copies of every descriptor.
  void childEnded();
  fs::path mount(const fs::path& home);
  std::optional<std::string> readVolumeFile(const fs::path& path);
  // Reads the file whole and compares it with its twin. `unseen`: after a
  // close whose answer nobody sees (a duplicate's by dup2, the end of a
  // mapping), which on a full disk may have been refused; the file is then
  // taken as the volume holds it (settle()).
  void compareWithTwin(File& file, const std::string& after, bool unseen = false);

  // A full disk (--full-disk): whether the volume refused the call that
  // answered `volume` for want of room.
  // On a damaged file, a write that would leave a hole before it is
  // refused (EIO) as the disk refused the writes that would have filled
  // it: `file`, when it had one.
  bool refused(const Outcome& volume, const File* file = nullptr) const {
    return options_.fullDisk && (volume.error == ENOSPC || (volume.error == EIO && file && file->pastDamagedEnd));
  }
  // As refused(), for an fsync of the file (any open's: a writer's, a
  // reader's, an msync's), which also reports, once, a refusal settled
  // before that no fsync heard, whatever its errno; then none is left.
  bool syncRefused(const Outcome& volume, File& file) const {
    const bool earlier = options_.fullDisk && file.unheard && volume.error == EIO;
    file.unheard = false;
    return earlier || refused(volume, &file);
  }
  // The volume refused a call on the file for want of room: every
  // descriptor of it is closed, and the file taken as the volume then holds
  // it, which must be a state a crash may leave. A damaged file is removed,
  // and half the time another that nobody holds open. May erase the file.
  void settle(int fileID, const std::string& call);
  int idOf(const File& file) const;
  // How much room the data folder's disk has, for the run's log.
  std::string roomLeft() const;
  // Removes the file from the volume and its twin (giving back the room
  // another program took, when the removal needs it).
  void removeFile(int fileID, const std::string& why);
  // The files no descriptor or mapping here holds.
  std::vector<int> unheldFiles() const;
  // Records a change of the room on the disk in every file's history.
  void noteAll(const std::string& what);
  // What the volume's status says of the file: listed damaged or not,
  // holding `size` bytes.
  static void takeDamaged(File& file, bool damaged, std::uint64_t size);
  // The program wrote [at, at + length) of the file, or changed its size
  // to `size`: where a damaged file's beginning ends.
  static void wroteInto(File& file, std::uint64_t at, std::uint64_t length);
  static void resized(File& file, std::uint64_t size);

  // Room on the data folder's disk (--full-disk): another program's file
  // there takes it, leaving `left` bytes free, or gives it back.
  void takeRoom(std::uint64_t left);
  void giveRoomBack();
  // Below the space kept for removals: every write is refused.
  std::uint64_t belowReserve() { return (1 << 20) + below(6 << 20); }

  // The operations.
  void step();
  void doOpen();
  // Opens the file (made when `create`), as the volume's and the twin's;
  // the new descriptor is the last one when both opened.
  void openFile(const std::string& name, int flags, bool create);
  void doWrite(bool positioned);
  // Writes `data` through the descriptor: at `at`, or at its offset when
  // not `positioned` (at the end when it appends).
  // False when the volume refused it (the file then settled: see settle()).
  bool writeThrough(const Descriptor& descriptor, bool positioned, off_t at, const std::string& data);
  void doRead(bool positioned);
  void doSeek();
  void doFtruncate();
  bool truncateThrough(const Descriptor& descriptor, off_t to);  // as writeThrough
  void doTruncatePath();
  void doDup();
  void doDup2();
  void doClose();
  // Closes descriptors_[index]; `compare`: then reads the file whole.
  void closeAt(std::size_t index, bool compare);
  // Where the descriptor is among descriptors_.
  std::size_t descriptorIndex(const Descriptor& descriptor) const;
  void doChild();
  void doMap();
  void doFsync();
  void doRename();
  void doDropCache();
  void doReadWhole();
  // Room leaves or returns (--full-disk).
  void doRoom();
  // One of the short sequences a full disk meets (--full-disk).
  void doFullDiskSequence();
  // A descriptor's close, done (`answered`: it returned success): its
  // open's writes and, when it was the open's last hold, its end. Returns
  // the file.
  File& closed(const Descriptor& descriptor, bool answered);
  // One hold on the open went (a descriptor or a mapping).
  File& letGo(int openID);
  // Writes `content` as a new version of the file (open, truncating;
  // write; close).
  void writeWhole(int fileID, const std::string& content, bool create);

  // Kills the daemon and waits for its end and its mount's.
  void killDaemon();
  // A kill, at the end of a sequence drawn for it (see the top).
  // What it ran before the kill, for the run's log.
  std::string killSomewhere();
  void writeAndClose();
  void saveTwiceInARow();
  // `writesAfter`: the size change, write and close follow the sync
  // before the kill; otherwise the kill comes right after it.
  void syncBetweenWrites(bool writesAfter);
  void syncBesideAJob();
  // A file the status lists damaged that nobody holds open, or one made
  // so: a new file written, a sync (which installs its first writes
  // ahead), more written, its close refused for want of room.
  std::optional<int> damagedFile();
  // A damaged file grown through a descriptor and written inside its new
  // size, closed; then, unless `thenKill`, a save of it refused for want
  // of room, which must keep what that close answered for.
  void growDamaged(bool thenKill);
  // `: > f` on a disk another program filled to its end: the truncating
  // open is refused, or its close empties the file.
  void emptyOnAFullDisk();
  // `cmd >> f &`: a child appends, and its close, the file's last, is
  // refused for want of room; another open's fsync must report it.
  void childClosesLast();
  // The fsync of a file's only writer refused: its reads then return the
  // version the file kept, not the bytes refused; bytes it writes next
  // into the kernel's cache and sends (syncfs) read back, or are refused.
  void writeBackRefused();
  // Before a kill: every file nobody here writes, named by the status as
  // still being written, is waited for until it is named no more (its
  // last release taken in), kReleaseLimit at the most.
  void awaitReleases();
  // riduve-account sync for this computer, taken in by every file.
  ToolAnswer syncHere();
  int pickFile() {
    auto picked = files_.begin();
    std::advance(picked, static_cast<long>(below(files_.size())));
    return picked->first;
  }
  bool daemonAlive() const;
  void waitUnmounted();
  // After the daemon ended: mounts again and checks every file.
  void checkAfterCrash(const std::string& why);
  // Syncs both installations and reads the second's; `full`: nothing is
  // open and every failure of sync counts.
  // `synced`: the first computer's sync, when it ran already.
  void checkAccount(bool full, const std::optional<ToolAnswer>& synced = std::nullopt);
  // A sync that failed because a file's upload waits for room.
  static bool waitsForRoom(const ToolAnswer& synced);
  std::map<std::string, std::string> secondTree();
  // What the volume's status says (a sync prints it too): the files it
  // lists as damaged, and as still being written (none known when it
  // printed no status).
  struct VolumeStatus {
    std::vector<std::string> damaged;
    std::optional<std::set<std::string>> writing;
  };
  static std::optional<std::set<std::string>> writingIn(const std::string& printed);
  VolumeStatus volumeStatus();
  std::vector<std::string> damagedPaths() { return volumeStatus().damaged; }
  // Whether a status that listed `writing` may name the file as still
  // being written.
  static bool namedWriting(const File& file, const std::optional<std::set<std::string>>& writing);
  // Every file but `except` takes in what the status says of it (see
  // ExpectedStates::statusSeen).
  void takeInStatus(const std::optional<std::set<std::string>>& writing, std::optional<int> except = std::nullopt);
  void closeAllDescriptors();
  // Takes each file that a failed rename moved after all to its new name.
  void settleNames();
  // `moved` was renamed over `over`, which goes. The volume hands the
  // moved file the account's record of the one it replaced (an
  // application's save through a temporary file keeps the file other
  // installations know), and the record keeps its name until a sync
  // places it: the moved file's content may go out under any name the
  // replaced one had, or under a staging name where the account had no
  // record of it.
  void replaceBy(File& moved, std::map<int, File>::iterator over);
  void rewriteDamaged();
  void resynchronize();

  Options options_;
  std::mt19937_64 random_;
  std::mt19937_64 killing_;  // the kills' sequences (see killSomewhere())
  fs::path volume_;
  fs::path second_;
  std::map<int, File> files_;
  std::vector<File> dropped_;  // replaced by a rename since the account was last up to date
  std::optional<ToolRun> recovering_;
  std::map<int, Open> opens_;
  std::vector<Descriptor> descriptors_;
  std::deque<std::string> recent_;  // the run's last operations
  int nextFile_ = 0;
  int nextOpen_ = 0;
  int nextName_ = 0;
  std::uint64_t operation_ = 0;
  Clock::time_point runsOut_ = Clock::time_point::max();  // --seconds after the start
  std::uint64_t failures_ = 0;
  std::uint64_t kills_ = 0;
  std::uint64_t checks_ = 0;
  std::uint64_t ended_ = 0;
  std::uint64_t refusals_ = 0;
  std::uint64_t removals_ = 0;
  bool roomTaken_ = false;
  std::uint64_t roomUntil_ = 0;  // the operation before which taken room goes back
};

std::string Exercise::randomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < size; at += 8) {
    const std::uint64_t value = random_();
    std::memcpy(bytes.data() + at, &value, std::min<std::size_t>(8, size - at));
  }
  return bytes;
}

std::size_t Exercise::writeLength() {
  if ((options_.large && chance(10)) || (options_.fullDisk && chance(25))) return (1 << 20) + below(3 << 20);
  if (chance(70)) return 1 + below(4096);
  if (chance(85)) return 4096 + below(60 * 1024);
  return 64 * 1024 + below(192 * 1024);
}

std::string Exercise::twinContent(const File& file) const {
  std::ifstream in(onTwin(file.name), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void Exercise::setTwin(const File& file, const std::string& content) const {
  std::ofstream out(onTwin(file.name), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write the twin of " + file.name);
}

std::string Exercise::freshName() {
  const std::string name = "f" + std::to_string(nextName_++);
  return chance(30) ? "d/" + name : name;
}

void Exercise::note(File& file, const std::string& what) {
  const std::string line = "#" + std::to_string(operation_) + " " + file.name + ": " + what;
  file.history.push_back(line);
  file.historyBytes += line.size();
  while (file.historyBytes > kHistoryBytes && file.history.size() > kHistoryHead + 1) {
    const auto dropped = file.history.begin() + static_cast<long>(kHistoryHead);
    file.historyBytes -= dropped->size();
    file.history.erase(dropped);
    ++file.leftOut;
  }
  recent_.push_back(line);
  while (recent_.size() > kRecent) recent_.pop_front();
}

void Exercise::printHistory(const File& file) {
  std::cout << "  the operations on " << file.name << " since it was made:\n";
  std::size_t k = 0;
  for (const std::string& line : file.history) {
    if (k++ == kHistoryHead && file.leftOut > 0) std::cout << "    ... " << file.leftOut << " operations left out\n";
    std::cout << "    " << line << "\n";
  }
}

void Exercise::report(const File* file, const std::string& what, const std::vector<const File*>& others) {
  ++failures_;
  std::cout << "FAIL (seed " << options_.seed << ", operation " << operation_ << "): "
            << (file ? file->name + ": " : "") << what << "\n";
  if (file) {
    std::cout << "  a crash may leave " << file->name << " as:";
    for (const std::string& content : file->states.durable()) std::cout << " " << content.size() << " bytes;";
    std::cout << (file->states.rewriting() ? " (a rewrite or a new file's writes under way)" : "") << "\n";
    std::cout << "  the account may hold it as:";
    for (const std::size_t size : file->states.publishableSizes()) std::cout << " " << size << " bytes;";
    std::cout << "\n";
    printHistory(*file);
  }
  for (const File* other : others) {
    if (other != file) printHistory(*other);
  }
  std::cout.flush();
}

void Exercise::fail(const File* file, const std::string& what) {
  report(file, what);
  throw Found(what);
}

void Exercise::failIfEnded(File& file, const std::string& what) {
  if (daemonAlive()) return;
  // It may have ended at an earlier request, one that answers nobody (a
  // release, a child's close): the run's last operations, whatever their
  // file.
  std::string text = what + ": the daemon ended; the last operations:";
  for (const std::string& line : recent_) text += "\n    " + line;
  fail(&file, text);
}

void Exercise::expectSame(File& file, const std::string& call, const Outcome& volume, const Outcome& twin) {
  if (volume == twin) return;
  const std::string what = call + " answered " + volume.text();
  failIfEnded(file, what);
  fail(&file, what + ", its twin " + twin.text());
}

ToolAnswer Exercise::runTool(const fs::path& home, const std::vector<std::string>& arguments,
                             const std::string& input) {
  const ToolAnswer answer = finishTool(startTool(home, arguments, input));
  childEnded();
  return answer;
}

ToolRun Exercise::startTool(const fs::path& home, const std::vector<std::string>& arguments,
                            const std::string& input) {
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text(*variable);
    if (text.starts_with("DBUS_SESSION_BUS_ADDRESS=") || text.starts_with("HOME=") ||
        text.starts_with("XDG_DATA_HOME=")) {
      continue;
    }
    environment.emplace_back(text);
  }
  environment.push_back("HOME=" + home.string());
  environment.push_back("XDG_DATA_HOME=" + home.string());
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = options_.tool.string();
  std::vector<std::string> words = arguments;
  std::vector<char*> argv{program.data()};
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int in[2];
  int out[2];
  int err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + errorText(errno));
  }
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork: " + errorText(errno));
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The phrase is short: the pipe holds it whole.
  if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    std::cerr << "riduve-exercise: writing to riduve-account: " << errorText(errno) << "\n";
  }
  close(in[1]);
  return ToolRun{child, out[0], err[0]};
}

ToolAnswer Exercise::finishTool(const ToolRun& run) {
  ToolAnswer answer;
  const auto deadline = std::min(Clock::now() + kToolLimit, runsOut_);
  const pid_t child = run.pid;
  pollfd ends[2] = {{run.out, POLLIN, 0}, {run.err, POLLIN, 0}};
  int open = 2;
  bool late = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      late = true;
      kill(child, SIGKILL);
      break;
    }
    if (poll(ends, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (ends[k].fd < 0 || ends[k].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = read(ends[k].fd, chunk, sizeof chunk);
      if (got > 0) {
        (k == 0 ? answer.out : answer.err).append(chunk, static_cast<std::size_t>(got));
      } else {
        close(ends[k].fd);
        ends[k].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& end : ends) {
    if (end.fd >= 0) close(end.fd);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  answer.status = late ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (late) {
    answer.err += Clock::now() >= runsOut_
                      ? "(riduve-exercise: given up, the run's " + std::to_string(options_.seconds) + " s spent)"
                      : "(riduve-exercise: given up after " + std::to_string(kToolLimit.count()) + " s)";
  }
  return answer;
}

void Exercise::secondReady() {
  if (!recovering_) {
    if (second_.empty()) fail(nullptr, "the other installation was never mounted");
    return;
  }
  const ToolAnswer recovered = finishTool(*std::exchange(recovering_, std::nullopt));
  if (recovered.status != 0) fail(nullptr, "the other installation's recover failed: " + recovered.err);
  second_ = mount(options_.secondHome);
}

void Exercise::childEnded() {
  if (descriptors_.empty()) return;
  // A child's closes answer nobody: the daemon tells how they went, by
  // still being there; on a full disk they may have been refused.
  const bool answered = daemonAlive() && !options_.fullDisk;
  for (const Descriptor& descriptor : descriptors_) {
    const Open& open = opens_.at(descriptor.open);
    if (!open.writing) continue;
    File& file = files_.at(open.file);
    file.states.closedWriter(twinContent(file), answered);
  }
}

fs::path Exercise::mount(const fs::path& home) {
  const ToolAnswer answer = runTool(home, {"mount"});
  std::string path = answer.out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  if (answer.status != 0 || path.empty()) fail(nullptr, "riduve-account mount failed: " + answer.err);
  return path;
}

std::optional<std::string> Exercise::readVolumeFile(const fs::path& path) {
  const posix::FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string content;
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    content.append(chunk, static_cast<std::size_t>(got));
  }
  return content;
}

void Exercise::compareWithTwin(File& file, const std::string& after, bool unseen) {
  const std::optional<std::string> content = readVolumeFile(onVolume(file.name));
  if (!content) {
    if (refused(Outcome{-1, errno}, &file)) return settle(idOf(file), "a whole read after " + after);
    const std::string what = "reading it whole after " + after + ": " + errorText(errno);
    failIfEnded(file, what);
    fail(&file, what);
  }
  const std::string twin = twinContent(file);
  if (*content != twin && unseen && options_.fullDisk && daemonAlive()) {
    return settle(idOf(file), after + " (its answer unseen), then reading " + comparison(*content, twin) +
                                  " of its twin");
  }
  if (*content != twin) {
    const std::string what = "after " + after + " it reads " + comparison(*content, twin) + " of its twin";
    failIfEnded(file, what);
    fail(&file, what);
  }
}

std::string Exercise::roomLeft() const {
  struct statvfs disk {};
  if (!options_.fullDisk || statvfs(options_.home.c_str(), &disk) != 0) return "";
  return ", " + std::to_string(disk.f_bavail * disk.f_frsize / 1024) + " KiB free on the data folder's disk";
}

int Exercise::idOf(const File& file) const {
  for (const auto& [id, held] : files_) {
    if (&held == &file) return id;
  }
  throw std::logic_error("a file the exercise does not hold");
}

void Exercise::settle(int fileID, const std::string& call) {
  ++refusals_;
  File& file = files_.at(fileID);
  note(file, call + ": refused for want of room; every descriptor of it closed");
  // What the file may hold as the refusal left it, before the closes below
  // (which may install what is left, or be refused too).
  const ExpectedStates refusedAt = file.states;
  for (std::size_t k = descriptors_.size(); k-- > 0;) {
    const Descriptor descriptor = descriptors_[k];
    if (opens_.at(descriptor.open).file != fileID) continue;
    descriptors_.erase(descriptors_.begin() + static_cast<long>(k));
    const Outcome volume = Outcome::of(close(descriptor.fd));
    close(descriptor.twin);
    note(file, "close fd " + std::to_string(descriptor.fd) + " -> " + volume.text());
    // Whatever it answered, an earlier refusal may have dropped writes.
    closed(descriptor, false);
  }
  failIfEnded(file, "after " + call);
  // A look in the same instant as the closes may still see the size the
  // kernel kept while they held the file (the refused writes', zeros past
  // what was kept), until its next look once the kernel let go of them.
  const auto deadline = Clock::now() + kLookLimit;
  std::optional<std::string> found;
  std::size_t looks = 0;
  for (;;) {
    found = readVolumeFile(onVolume(file.name));
    ++looks;
    if (!found) {
      const int error = errno;
      std::cout << "operation " << operation_ << ": " << file.name << ": " << call << " refused; unreadable ("
                << errorText(error) << ")" << std::endl;
      // Held only on the service, with no room to copy it in.
      if (error == ENOSPC) return removeFile(fileID, "unreadable for want of room");
      fail(&file, "after " + call + " was refused it cannot be read: " + errorText(error));
    }
    const VolumeStatus status = volumeStatus();
    // The others' releases it shows taken in.
    takeInStatus(status.writing, fileID);
    takeDamaged(file, std::find(status.damaged.begin(), status.damaged.end(), file.name) != status.damaged.end(),
                found->size());
    std::uint64_t gathered = 0;
    for (const auto& [id, each] : files_) gathered += each.states.gathered();
    const bool pastTotal = gathered > ExpectedStates::kTotalGathering;
    if (refusedAt.mayHoldAfterCrash(*found, file.damaged, pastTotal) ||
        file.states.mayHoldAfterCrash(*found, file.damaged, pastTotal)) {
      break;
    }
    if (Clock::now() > deadline) {
      std::ostringstream what;
      what << "after " << call << " was refused it holds " << found->size() << " bytes"
           << (file.damaged ? " (damaged)" : "") << ": no state a refusal may leave";
      for (const std::string& content : file.states.durable()) what << "; " << comparison(*found, content);
      report(&file, what.str());
      break;
    }
    poll(nullptr, 0, 50);
  }
  std::cout << "operation " << operation_ << ": " << file.name << ": " << call << " refused; it holds "
            << found->size() << " bytes" << (file.damaged ? ", damaged" : "")
            << (looks > 1 ? " (at look " + std::to_string(looks) + ")" : "") << std::endl;
  note(file, "taken as it stands: " + std::to_string(found->size()) + " bytes" + (file.damaged ? ", damaged" : ""));
  file.states.recovered(*found, file.damaged);
  file.unheard = true;
  setTwin(file, *found);
  // A damaged file stays, to be read, grown and written into as a program
  // that goes on would.
  if (!chance(50)) return;
  const std::vector<int> closedFiles = unheldFiles();
  if (!closedFiles.empty()) removeFile(closedFiles[below(closedFiles.size())], "to free room");
}

void Exercise::removeFile(int fileID, const std::string& why) {
  File& file = files_.at(fileID);
  Outcome volume = Outcome::of(unlink(onVolume(file.name).c_str()));
  note(file, "remove (" + why + ") -> " + volume.text());
  // A removal records a smaller state, which needs room once another
  // program took the disk to nothing: that program gives it back.
  if (roomTaken_ && refused(volume)) {
    giveRoomBack();
    volume = Outcome::of(unlink(onVolume(file.name).c_str()));
    note(file, "remove, room given back -> " + volume.text());
  }
  if (volume.value != 0) {
    failIfEnded(file, "remove");
    fail(&file, "remove answered " + volume.text());
  }
  ++removals_;
  fs::remove(onTwin(file.name));
  dropped_.push_back(std::move(file));
  files_.erase(fileID);
}

std::vector<int> Exercise::unheldFiles() const {
  std::vector<int> unheld;
  for (const auto& entry : files_) {
    const int id = entry.first;
    if (std::none_of(opens_.begin(), opens_.end(), [&](const auto& open) { return open.second.file == id; })) {
      unheld.push_back(id);
    }
  }
  return unheld;
}

void Exercise::noteAll(const std::string& what) {
  for (auto& [id, file] : files_) note(file, what);
}

void Exercise::takeDamaged(File& file, bool damaged, std::uint64_t size) {
  file.damaged = damaged;
  file.damagedEnd = size;
  file.pastDamagedEnd = false;
  file.emptiedDamaged = false;
}

void Exercise::wroteInto(File& file, std::uint64_t at, std::uint64_t length) {
  if (!file.damaged) return;
  if (at > file.damagedEnd) {
    file.pastDamagedEnd = true;
  } else {
    file.damagedEnd = std::max(file.damagedEnd, at + length);
  }
}

void Exercise::resized(File& file, std::uint64_t size) {
  if (!file.damaged) return;
  if (size == 0) {
    // Written anew: no longer damaged once the emptying is installed.
    takeDamaged(file, false, 0);
    file.emptiedDamaged = true;
  } else {
    file.damagedEnd = std::min(file.damagedEnd, size);
  }
}

void Exercise::doOpen() {
  const bool create = files_.size() < options_.files && (files_.empty() || chance(25));
  std::string name;
  if (create) {
    name = freshName();
  } else {
    auto picked = files_.begin();
    std::advance(picked, static_cast<long>(below(files_.size())));
    name = picked->second.name;
  }
  const int access = chance(15) ? O_RDONLY : chance(30) ? O_WRONLY : O_RDWR;
  int flags = access;
  if (create) {
    flags |= O_CREAT | O_EXCL;
  } else if (chance(20)) {
    flags |= O_CREAT;
  }
  if (access != O_RDONLY ? chance(25) : chance(3)) flags |= O_TRUNC;
  if (chance(15)) flags |= O_APPEND;
  openFile(name, flags, create);
}

void Exercise::openFile(const std::string& name, int flags, bool create) {
  const bool writing = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
  const Outcome volume = Outcome::of(open(onVolume(name).c_str(), flags, 0600));
  int fileID = -1;
  if (create) {
    fileID = nextFile_++;
    files_.emplace(fileID, created(name, writing));
  } else {
    for (const auto& [id, file] : files_) {
      if (file.name == name) fileID = id;
    }
  }
  File& file = files_.at(fileID);
  note(file, "open " + flagsText(flags) + " -> fd " + volume.text());
  if (refused(volume) && create) {
    note(file, "not made");
    std::cout << "operation " << operation_ << ": " << name << ": its creation refused" << std::endl;
    files_.erase(fileID);
    if (fs::exists(fs::symlink_status(onVolume(name)))) fail(nullptr, name + ": made, though its creation was refused");
    return;
  }
  if (refused(volume, &file)) return settle(fileID, "open " + flagsText(flags));
  const Outcome twin = Outcome::of(open(onTwin(name).c_str(), flags, 0600));
  if (volume.value >= 0 && twin.value >= 0) {
    Open open{fileID, flags, writing, 1};
    open.begun = file.states.opened(open.writing);
    opens_.emplace(nextOpen_, open);
    descriptors_.push_back({static_cast<int>(volume.value), static_cast<int>(twin.value), nextOpen_++});
    if ((flags & O_TRUNC) && !create) {
      file.states.cut(twinContent(file), true);
      resized(file, 0);
    }
  } else {
    if (volume.value >= 0) close(static_cast<int>(volume.value));
    if (twin.value >= 0) close(static_cast<int>(twin.value));
    if (create && twin.value < 0) files_.erase(fileID);
  }
  expectSame(files_.at(fileID), "open " + flagsText(flags), volume.descriptor(), twin.descriptor());
}

void Exercise::doWrite(bool positioned) {
  const Descriptor descriptor = descriptors_[below(descriptors_.size())];
  File& file = fileOf(descriptor);
  const std::uint64_t size = twinContent(file).size();
  // An appending descriptor writes at the end, whatever pwrite asks.
  const bool appending = (opens_.at(descriptor.open).flags & O_APPEND) != 0;
  off_t at = 0;
  if (positioned) {
    at = static_cast<off_t>(below(std::min<std::uint64_t>(options_.maxSize, size + 65536)));
  } else {
    at = lseek(descriptor.twin, 0, SEEK_CUR);
  }
  const std::uint64_t end = appending ? size : static_cast<std::uint64_t>(at);
  const std::uint64_t room = options_.maxSize > end ? options_.maxSize - end : 1;
  const std::string data = randomBytes(std::max<std::uint64_t>(1, std::min<std::uint64_t>(writeLength(), room)));
  writeThrough(descriptor, positioned, at, data);
}

bool Exercise::writeThrough(const Descriptor& descriptor, bool positioned, off_t at, const std::string& data) {
  File& file = fileOf(descriptor);
  const bool appending = (opens_.at(descriptor.open).flags & O_APPEND) != 0;
  const std::uint64_t size = twinContent(file).size();
  if (!positioned) at = lseek(descriptor.twin, 0, SEEK_CUR);
  const std::uint64_t end = appending ? size : static_cast<std::uint64_t>(at);
  const std::string call = std::string(positioned ? "pwrite" : "write") + " fd " + std::to_string(descriptor.fd) +
                           " " + std::to_string(data.size()) + " bytes " +
                           (appending ? "at the end" : "at " + std::to_string(at));
  const Outcome volume = Outcome::of(positioned ? pwrite(descriptor.fd, data.data(), data.size(), at)
                                                : write(descriptor.fd, data.data(), data.size()));
  note(file, call + " -> " + volume.text());
  if (refused(volume, &file)) {
    settle(opens_.at(descriptor.open).file, call);
    return false;
  }
  // What the volume took, when it took part.
  const std::size_t taken = options_.fullDisk && volume.value > 0 ? static_cast<std::size_t>(volume.value) : data.size();
  const Outcome twin = Outcome::of(positioned ? pwrite(descriptor.twin, data.data(), taken, at)
                                              : write(descriptor.twin, data.data(), taken));
  if (twin.value > 0) {
    file.states.changed(twinContent(file), end, static_cast<std::uint64_t>(twin.value));
    wroteInto(file, end, static_cast<std::uint64_t>(twin.value));
  }
  expectSame(file, call, volume, twin);
  return true;
}

void Exercise::doRead(bool positioned) {
  const Descriptor descriptor = descriptors_[below(descriptors_.size())];
  File& file = fileOf(descriptor);
  const std::uint64_t size = twinContent(file).size();
  const std::size_t count = 1 + below(65536);
  const off_t at = positioned ? static_cast<off_t>(below(size + 4096)) : lseek(descriptor.twin, 0, SEEK_CUR);
  std::string volumeBytes(count, '\0');
  std::string twinBytes(count, '\0');
  const Outcome volume = Outcome::of(positioned ? pread(descriptor.fd, volumeBytes.data(), count, at)
                                                : read(descriptor.fd, volumeBytes.data(), count));
  const std::string call = std::string(positioned ? "pread" : "read") + " fd " + std::to_string(descriptor.fd) +
                           " " + std::to_string(count) + " bytes at " + std::to_string(at);
  note(file, call + " -> " + volume.text());
  if (refused(volume, &file)) return settle(opens_.at(descriptor.open).file, call);
  const Outcome twin = Outcome::of(positioned ? pread(descriptor.twin, twinBytes.data(), count, at)
                                              : read(descriptor.twin, twinBytes.data(), count));
  expectSame(file, call, volume, twin);
  if (volume.value > 0) {
    volumeBytes.resize(static_cast<std::size_t>(volume.value));
    twinBytes.resize(static_cast<std::size_t>(twin.value));
    if (volumeBytes != twinBytes) fail(&file, call + " read " + comparison(volumeBytes, twinBytes) + " of its twin");
  }
}

void Exercise::doSeek() {
  const Descriptor descriptor = descriptors_[below(descriptors_.size())];
  File& file = fileOf(descriptor);
  const off_t to = static_cast<off_t>(below(twinContent(file).size() + 4096));
  const std::string call = "lseek fd " + std::to_string(descriptor.fd) + " to " + std::to_string(to);
  const Outcome volume = Outcome::of(lseek(descriptor.fd, to, SEEK_SET));
  const Outcome twin = Outcome::of(lseek(descriptor.twin, to, SEEK_SET));
  note(file, call + " -> " + volume.text());
  expectSame(file, call, volume, twin);
}

void Exercise::doFtruncate() {
  const Descriptor descriptor = descriptors_[below(descriptors_.size())];
  File& file = fileOf(descriptor);
  const std::uint64_t size = twinContent(file).size();
  const std::uint64_t room = size < options_.maxSize ? std::min<std::uint64_t>(65536, options_.maxSize - size) : 0;
 const off_t to = static_cast<off_t>(chance(50) ? below(size + 1) : size + below(room + 1));
  truncateThrough(descriptor, to);
}

bool Exercise::truncateThrough(const Descriptor& descriptor, off_t to) {
  File& file = fileOf(descriptor);
  const std::string call = "ftruncate fd " + std::to_string(descriptor.fd) + " to " + std::to_string(to);
  const Outcome volume = Outcome::of(ftruncate(descriptor.fd, to));
  note(file, call + " -> " + volume.text());
  if (refused(volume, &file)) {
    settle(opens_.at(descriptor.open).file, call);
    return false;
  }
  const Outcome twin = Outcome::of(ftruncate(descriptor.twin, to));
  if (twin.value == 0) {
    file.states.cut(twinContent(file), false, opens_.at(descriptor.open).begun);
    resized(file, static_cast<std::uint64_t>(to));
  }
  expectSame(file, call, volume, twin);
  return true;
}

void Exercise::doTruncatePath() {
  auto picked = files_.begin();
  std::advance(picked, static_cast<long>(below(files_.size())));
  File& file = picked->second;
  const std::uint64_t size = twinContent(file).size();
  const off_t to = static_cast<off_t>(chance(60) ? below(size + 1) : size + below(65536));
  const std::string call = "truncate by path to " + std::to_string(to);
  const Outcome volume = Outcome::of(truncate(onVolume(file.name).c_str(), to));
  note(file, call + " -> " + volume.text());
  if (refused(volume, &file)) return settle(picked->first, call);
  const Outcome twin = Outcome::of(truncate(onTwin(file.name).c_str(), to));
  if (twin.value == 0) {
    file.states.truncatedByPath(twinContent(file), volume.value == 0);
    resized(file, static_cast<std::uint64_t>(to));
  }
  expectSame(file, call, volume, twin);
}

void Exercise::doDup() {
  const Descriptor descriptor = descriptors_[below(descriptors_.size())];
  File& file = fileOf(descriptor);
  const Outcome volume = Outcome::of(dup(descriptor.fd));
  const Outcome twin = Outcome::of(dup(descriptor.twin));
  note(file, "dup fd " + std::to_string(descriptor.fd) + " -> " + volume.text());
  if (volume.value >= 0 && twin.value >= 0) {
    descriptors_.push_back({static_cast<int>(volume.value), static_cast<int>(twin.value), descriptor.open});
    ++opens_.at(descriptor.open).holds;
  } else {
    if (volume.value >= 0) close(static_cast<int>(volume.value));
    if (twin.value >= 0) close(static_cast<int>(twin.value));
  }
  expectSame(file, "dup", volume.descriptor(), twin.descriptor());
}

void Exercise::doDup2() {
  const std::size_t source = below(descriptors_.size());
  const Descriptor descriptor = descriptors_[source];
  File& file = fileOf(descriptor);
  // Over another descriptor (its close, as a shell's redirection makes),
  // or onto a free number.
  std::optional<std::size_t> over;
  int target = -1;
  if (descriptors_.size() > 1 && chance(50)) {
    over = below(descriptors_.size() - 1);
    if (*over >= source) ++*over;
    target = descriptors_[*over].fd;
  } else {
    for (target = 200; fcntl(target, F_GETFD) != -1; ++target) {
    }
  }
  const std::string call = "dup2 fd " + std::to_string(descriptor.fd) + " over fd " + std::to_string(target);
  const Outcome volume = Outcome::of(dup2(descriptor.fd, target));
  note(file, call + " -> " + volume.text());
  if (volume.value < 0) expectSame(file, call, volume, Outcome{target, 0});
  const int twin = dup(descriptor.twin);
  if (twin < 0) throw std::runtime_error("dup of a twin: " + errorText(errno));
  std::optional<Descriptor> replaced;
  if (over) {
    replaced = descriptors_[*over];
    close(replaced->twin);
    descriptors_.erase(descriptors_.begin() + static_cast<long>(*over));
  }
  descriptors_.push_back({target, twin, descriptor.open});
  ++opens_.at(descriptor.open).holds;
  if (replaced) {
    note(fileOf(*replaced), call + ": fd " + std::to_string(target) + " closed");
    // dup2 does not tell how the close went: the daemon does, by still
    // being there; on a full disk it may have been refused.
    compareWithTwin(closed(*replaced, daemonAlive() && !options_.fullDisk),
                    "the close of fd " + std::to_string(target) + " by dup2", true);
  }
}

void Exercise::doClose() { closeAt(below(descriptors_.size()), true); }

std::size_t Exercise::descriptorIndex(const Descriptor& descriptor) const {
  const auto found = std::find_if(descriptors_.begin(), descriptors_.end(),
                                  [&](const Descriptor& held) { return held.fd == descriptor.fd; });
  if (found == descriptors_.end()) throw std::logic_error("a descriptor the exercise does not hold");
  return static_cast<std::size_t>(found - descriptors_.begin());
}

void Exercise::closeAt(std::size_t index, bool compare) {
  const Descriptor descriptor = descriptors_[index];
  descriptors_.erase(descriptors_.begin() + static_cast<long>(index));
  const int fileID = opens_.at(descriptor.open).file;
  File& file = fileOf(descriptor);
  const std::string call = "close fd " + std::to_string(descriptor.fd);
  const Outcome volume = Outcome::of(close(descriptor.fd));
  const Outcome twin = Outcome::of(close(descriptor.twin));
  note(file, call + " -> " + volume.text());
  // Ended whatever it answered.
  closed(descriptor, volume.value == 0);
  if (refused(volume, &file)) return settle(fileID, call);
  expectSame(file, call, volume, twin);
  if (compare) compareWithTwin(file, call);
}

Exercise::File& Exercise::closed(const Descriptor& descriptor, bool answered) {
  const Open& open = opens_.at(descriptor.open);
  File& file = files_.at(open.file);
  if (open.writing) file.states.closedWriter(twinContent(file), answered);
  return letGo(descriptor.open);
}

Exercise::File& Exercise::letGo(int openID) {
  Open& open = opens_.at(openID);
  File& file = files_.at(open.file);
  if (--open.holds == 0) {
    const bool writing = open.writing;
    const int fileID = open.file;
    opens_.erase(openID);
    const bool lastWriter = std::none_of(opens_.begin(), opens_.end(), [&](const auto& entry) {
      return entry.second.file == fileID && entry.second.writing;
    });
    if (writing && lastWriter) file.states.released(twinContent(file));
  }
  return file;
}

void Exercise::doChild() {
  const bool spawned = chance(50);
  pid_t child = -1;
  if (spawned) {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    const int failure = posix_spawn(&child, program, nullptr, nullptr, argv, environ);
    if (failure != 0) throw std::runtime_error("posix_spawn: " + errorText(failure));
  } else {
    child = fork();
    if (child < 0) throw std::runtime_error("fork: " + errorText(errno));
    if (child == 0) _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::set<int> seen;
  for (const Descriptor& descriptor : descriptors_) {
    const int fileID = opens_.at(descriptor.open).file;
    if (seen.insert(fileID).second) note(files_.at(fileID), spawned ? "a spawned child ended" : "a forked child ended");
  }
  childEnded();
}

void Exercise::doMap() {
  std::vector<std::size_t> candidates;
  for (std::size_t k = 0; k < descriptors_.size(); ++k) {
    const Open& open = opens_.at(descriptors_[k].open);
    if ((open.flags & O_ACCMODE) == O_RDWR && !twinContent(files_.at(open.file)).empty()) candidates.push_back(k);
  }
  if (candidates.empty()) return doWrite(true);
  const Descriptor descriptor = descriptors_[candidates[below(candidates.size())]];
  const int openID = descriptor.open;
  File& file = fileOf(descriptor);
  const std::size_t size = twinContent(file).size();
  const std::string call = "mmap fd " + std::to_string(descriptor.fd) + " " + std::to_string(size) + " bytes";
  // A mapping written past the volume's end of file would end this
  // program (SIGBUS) rather than report.
  struct stat held {};
  if (fstat(descriptor.fd, &held) != 0 || static_cast<std::size_t>(held.st_size) != size) {
    note(file, "fstat fd " + std::to_string(descriptor.fd) + " -> " + std::to_string(held.st_size) + " bytes");
    failIfEnded(file, "fstat before " + call);
    fail(&file, "fstat before " + call + " says " + std::to_string(held.st_size) + " bytes");
  }
  void* volumeMap = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor.fd, 0);
  if (volumeMap == MAP_FAILED) {
    const Outcome volume{-1, errno};
    note(file, call + " -> " + volume.text());
    expectSame(file, call, volume, Outcome{0, 0});
  }
  void* twinMap = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor.twin, 0);
  if (twinMap == MAP_FAILED) throw std::runtime_error("mmap of a twin: " + errorText(errno));
  ++opens_.at(openID).holds;
  std::string writes;
  std::vector<std::pair<std::size_t, std::size_t>> written;  // at, length
  for (std::uint64_t pieces = 1 + below(4); pieces > 0; --pieces) {
    const std::size_t at = below(size);
    const std::string data = randomBytes(1 + below(std::min<std::size_t>(16384, size - at)));
    writes += " " + std::to_string(data.size()) + "@" + std::to_string(at);
    if (!copyIntoMapping(static_cast<char*>(volumeMap) + at, data)) {
      note(file, call + ", written" + writes + " -> SIGBUS");
      munmap(volumeMap, size);
      munmap(twinMap, size);
      const int fileID = opens_.at(openID).file;
      letGo(openID);
      // The page could not be had: no room to copy the file's content in.
      if (options_.fullDisk && daemonAlive()) return settle(fileID, call + ": a write through it (SIGBUS)");
      failIfEnded(file, call + ": a write through it faulted (SIGBUS)");
      fail(&file, call + ": a write through it faulted (SIGBUS): the volume did not give the page");
    }
    std::memcpy(static_cast<char*>(twinMap) + at, data.data(), data.size());
    written.emplace_back(at, data.size());
  }
  note(file, call + ", written" + writes);
  for (const auto& [at, length] : written) {
    file.states.changed(twinContent(file), at, length);
    wroteInto(file, at, length);
  }
  // On a full disk: the mapping goes, then the file is settled.
  const auto unmapRefused = [&](const std::string& what) {
    munmap(volumeMap, size);
    munmap(twinMap, size);
    const int fileID = opens_.at(openID).file;
    if (opens_.at(openID).holds > 0) letGo(openID);
    settle(fileID, what);
  };
  if (chance(30)) {
    const Outcome volume = Outcome::of(msync(volumeMap, size, MS_SYNC));
    note(file, "msync MS_SYNC -> " + volume.text());
    if (syncRefused(volume, file)) return unmapRefused("msync MS_SYNC");
    const Outcome twin = Outcome::of(msync(twinMap, size, MS_SYNC));
    if (twin.value == 0) file.states.synced(twinContent(file));
    expectSame(file, "msync MS_SYNC", volume, twin);
  } else if (chance(30)) {
    const Outcome volume = Outcome::of(msync(volumeMap, size, MS_ASYNC));
    note(file, "msync MS_ASYNC -> " + volume.text());
    expectSame(file, "msync MS_ASYNC", volume, Outcome::of(msync(twinMap, size, MS_ASYNC)));
  }
  if (chance(40)) {
    // The descriptor goes first; the mapping keeps the open.
    const auto found = std::find_if(descriptors_.begin(), descriptors_.end(),
                                    [&](const Descriptor& held) { return held.fd == descriptor.fd; });
    descriptors_.erase(found);
    const Outcome volume = Outcome::of(close(descriptor.fd));
    const Outcome twin = Outcome::of(close(descriptor.twin));
    note(file, "close fd " + std::to_string(descriptor.fd) + " while mapped -> " + volume.text());
    closed(descriptor, volume.value == 0);
    if (refused(volume, &file)) return unmapRefused("close fd " + std::to_string(descriptor.fd) + " while mapped");
    expectSame(file, "close while mapped", volume, twin);
    compareWithTwin(file, "a close while mapped");
  }
  munmap(volumeMap, size);
  munmap(twinMap, size);
  note(file, "munmap");
  compareWithTwin(letGo(openID), "munmap", true);
}

void Exercise::doFsync() {
  const Descriptor descriptor = descriptors_[below(descriptors_.size())];
  File& file = fileOf(descriptor);
  const bool data = chance(40);
  const std::string call = std::string(data ? "fdatasync" : "fsync") + " fd " + std::to_string(descriptor.fd);
  const Outcome volume = Outcome::of(data ? fdatasync(descriptor.fd) : fsync(descriptor.fd));
  note(file, call + " -> " + volume.text());
  if (syncRefused(volume, file)) return settle(opens_.at(descriptor.open).file, call);
  const Outcome twin = Outcome::of(data ? fdatasync(descriptor.twin) : fsync(descriptor.twin));
  if (volume.value == 0 && twin.value == 0) {
    file.states.synced(twinContent(file), opens_.at(descriptor.open).writing);
  }
  expectSame(file, call, volume, twin);
}

void Exercise::doRename() {
  auto picked = files_.begin();
  std::advance(picked, static_cast<long>(below(files_.size())));
  const int fileID = picked->first;
  File& file = picked->second;
  // Over a file nobody holds open, or to a new name.
  std::vector<int> closedFiles;
  for (const auto& entry : files_) {
    const int id = entry.first;
    const bool held = std::any_of(opens_.begin(), opens_.end(), [&](const auto& open) { return open.second.file == id; });
    if (id != fileID && !held) closedFiles.push_back(id);
  }
  std::optional<int> over;
  if (!closedFiles.empty() && chance(30)) over = closedFiles[below(closedFiles.size())];
  const std::string target = over ? files_.at(*over).name : freshName();
  const std::string call = "rename to " + target + (over ? " (over that file)" : "");
  const Outcome volume = Outcome::of(rename(onVolume(file.name).c_str(), onVolume(target).c_str()));
  note(file, call + " -> " + volume.text());
  // Replacing a file needs room when a program holds the replaced one
  // open and its content is only on the service; nothing changed.
  if (refused(volume)) return;
  const Outcome twin = Outcome::of(rename(onTwin(file.name).c_str(), onTwin(target).c_str()));
  if (twin.value == 0 && volume.value != 0) {
    // The twin goes back; the file may be at either name (see
    // settleNames()).
    rename(onTwin(target).c_str(), onTwin(file.name).c_str());
    file.renamedTo = target;
  } else if (twin.value == 0) {
    if (over) {
      note(files_.at(*over), "replaced by " + file.name + " through a rename");
      replaceBy(file, files_.find(*over));
    }
    File& moved = files_.at(fileID);
    moved.name = target;
    moved.names.push_back(target);
  }
  expectSame(files_.at(fileID), call, volume, twin);
}

void Exercise::doDropCache() {
  const Descriptor descriptor = descriptors_[below(descriptors_.size())];
  File& file = fileOf(descriptor);
  // Dirty pages are written back first, as memory pressure would have them.
  const int answer = posix_fadvise(descriptor.fd, 0, 0, POSIX_FADV_DONTNEED);
  note(file, "drop the cached pages of fd " + std::to_string(descriptor.fd) + " -> " + std::to_string(answer));
  if (answer != 0) {
    failIfEnded(file, "posix_fadvise DONTNEED answered " + errorText(answer));
    fail(&file, "posix_fadvise DONTNEED answered " + errorText(answer));
  }
}

void Exercise::doReadWhole() {
  auto picked = files_.begin();
  std::advance(picked, static_cast<long>(below(files_.size())));
  note(picked->second, "read whole");
  compareWithTwin(picked->second, "a whole read");
}

void Exercise::step() {
  if (roomTaken_ && operation_ >= roomUntil_) giveRoomBack();
  // The weights of the operations; those that need a descriptor open one
  // when there is none.
  enum Kind { kOpen, kWrite, kPwrite, kRead, kPread, kSeek, kFtruncate, kTruncate, kDup, kDup2, kClose, kChild,
              kMap, kFsync, kRename, kDropCache, kReadWhole, kRoom, kFullDisk };
  static constexpr std::pair<Kind, unsigned> kWeights[] = {
      {kOpen, 12}, {kWrite, 12}, {kPwrite, 10}, {kRead, 6}, {kPread, 5},    {kSeek, 2},      {kFtruncate, 6},
      {kTruncate, 3}, {kDup, 4}, {kDup2, 3},  {kClose, 14}, {kChild, 3}, {kMap, 5}, {kFsync, 5}, {kRename, 3},
      {kDropCache, 3}, {kReadWhole, 4}, {kRoom, 3}, {kFullDisk, 1}};
  const auto weightOf = [&](Kind kind, unsigned weight) {
    if (kind == kMap && !options_.maps) return 0U;
    if ((kind == kRoom || kind == kFullDisk) && !options_.fullDisk) return 0U;
    return weight;
  };
  unsigned total = 0;
  for (const auto& [kind, weight] : kWeights) total += weightOf(kind, weight);
  std::uint64_t pick = below(total);
  Kind kind = kOpen;
  for (const auto& [candidate, listed] : kWeights) {
    const unsigned weight = weightOf(candidate, listed);
    if (pick < weight) {
      kind = candidate;
      break;
    }
    pick -= weight;
  }
  if (files_.empty() ||
      (descriptors_.empty() && kind != kTruncate && kind != kRename && kind != kReadWhole && kind != kRoom &&
       kind != kFullDisk)) {
    kind = kOpen;
  }
  if (kind == kOpen && descriptors_.size() >= kMostDescriptors) kind = kClose;
  switch (kind) {
    case kOpen:
      return doOpen();
    case kWrite:
      return doWrite(false);
    case kPwrite:
      return doWrite(true);
    case kRead:
      return doRead(false);
    case kPread:
      return doRead(true);
    case kSeek:
      return doSeek();
    case kFtruncate:
      return doFtruncate();
    case kTruncate:
      return doTruncatePath();
    case kDup:
      return doDup();
    case kDup2:
      return doDup2();
    case kClose:
      return doClose();
    case kChild:
      return doChild();
    case kMap:
      return doMap();
    case kFsync:
      return doFsync();
    case kRename:
      return doRename();
    case kDropCache:
      return doDropCache();
    case kReadWhole:
      return doReadWhole();
    case kRoom:
      return doRoom();
    case kFullDisk:
      return doFullDiskSequence();
  }
}

void Exercise::writeWhole(int fileID, const std::string& content, bool create) {
  File& file = files_.at(fileID);
  const int flags = O_WRONLY | O_TRUNC | (create ? O_CREAT | O_EXCL : 0);
  const int fd = open(onVolume(file.name).c_str(), flags, 0600);
  note(file, "open " + flagsText(flags) + " -> " + (fd >= 0 ? std::to_string(fd) : errorText(errno)));
  if (fd < 0) fail(&file, "open " + flagsText(flags) + " answered " + errorText(errno));
  file.states.opened(true);
  if (!create) file.states.cut("", true);
  setTwin(file, content);
  const ssize_t wrote = write(fd, content.data(), content.size());
  note(file, "write " + std::to_string(content.size()) + " bytes -> " + std::to_string(wrote));
  file.states.changed(content, 0, content.size());
  const Outcome closing = Outcome::of(close(fd));
  note(file, "close -> " + closing.text());
  file.states.closedWriter(content, closing.value == 0);
  file.states.released(content);
  if (wrote != static_cast<ssize_t>(content.size())) fail(&file, "writing it whole answered " + errorText(errno));
  expectSame(file, "close", closing, Outcome{0, 0});
  compareWithTwin(file, "writing it whole");
}

bool Exercise::daemonAlive() const { return !daemonsServing("riduve-fs", volume_).empty(); }

void Exercise::waitUnmounted() {
  const auto deadline = Clock::now() + kEndLimit;
  while (posix::topmostMountAt(posix::readMountInfo(), volume_) != nullptr) {
    if (Clock::now() > deadline) fail(nullptr, "the volume stayed mounted after its daemon ended");
    poll(nullptr, 0, 50);
  }
}

void Exercise::killDaemon() {
  std::vector<posix::FileDescriptor> daemons = daemonsServing("riduve-fs", volume_);
  if (daemons.empty()) fail(nullptr, "no daemon serves the volume: it ended by itself");
  for (posix::FileDescriptor& daemon : daemons) {
    if (syscall(SYS_pidfd_send_signal, daemon.get(), SIGKILL, nullptr, 0) != 0) {
      throw std::runtime_error("killing the daemon: " + errorText(errno));
    }
  }
  for (posix::FileDescriptor& daemon : daemons) {
    pollfd end{daemon.get(), POLLIN, 0};
    const int ready = poll(&end, 1, static_cast<int>(std::chrono::milliseconds(kEndLimit).count()));
    if (ready == 0) fail(nullptr, "the killed daemon did not end");
  }
  waitUnmounted();
}

ToolAnswer Exercise::syncHere() {
  const ToolAnswer synced = runTool(options_.home, {"sync"});
  const std::optional<std::set<std::string>> writing = writingIn(synced.out);
  for (auto& [id, file] : files_) {
    file.states.syncRan(twinContent(file), synced.status == 0, namedWriting(file, writing));
  }
  return synced;
}

std::string Exercise::killSomewhere() {
  // The volume mounts again with room; the sequences below take their
  // own.
  giveRoomBack();
  if (files_.empty()) {
    killDaemon();
    return "";
  }
  // What the volume took in so far: a crash may no longer leave what the
  // releases it shows installed replaced (the sequence below leaves its
  // own on their way).
  awaitReleases();
  std::string sequence;
  std::swap(random_, killing_);
  try {
    // A job's log on a full disk may never get its first line: a damaged
    // file grown and written into there instead.
    switch (below(5)) {
      case 1:
        sequence = " just after a close";
        writeAndClose();
        break;
      case 2:
        sequence = " after two saves in a row";
        saveTwiceInARow();
        break;
      case 3:
        if (chance(50)) {
          sequence = " after a sync between writes";
          syncBetweenWrites(true);
        } else {
          sequence = " right after a sync, the file open and appended to";
          syncBetweenWrites(false);
        }
        break;
      case 4:
        if (options_.fullDisk) {
          sequence = " after a damaged file was grown and written inside its new size";
          growDamaged(true);
        } else {
          sequence = " after a sync beside a job writing its log";
          syncBesideAJob();
        }
        break;
      default:
        break;
    }
  } catch (...) {
    std::swap(random_, killing_);
    throw;
  }
  std::swap(random_, killing_);
  killDaemon();
  return sequence;
}

void Exercise::writeAndClose() {
  // The last descriptor of a writing open, or one opened for it.
  std::optional<std::size_t> last;
  for (std::size_t k = 0; k < descriptors_.size(); ++k) {
    const Open& open = opens_.at(descriptors_[k].open);
    if (open.writing && open.holds == 1) last = k;
  }
  if (!last) {
    const std::size_t before = descriptors_.size();
    openFile(files_.at(pickFile()).name, chance(50) ? O_WRONLY | O_TRUNC : O_RDWR, false);
    if (descriptors_.size() != before + 1) return;
    last = before;
  }
  const Descriptor descriptor = descriptors_[*last];
  const std::uint64_t size = twinContent(fileOf(descriptor)).size();
  const off_t at = static_cast<off_t>(below(size + 1));
  const std::uint64_t room = options_.maxSize > size ? options_.maxSize - size : 1;
  if (!writeThrough(descriptor, true, at,
                    randomBytes(std::max<std::uint64_t>(1, std::min<std::uint64_t>(writeLength(), room))))) {
    return;
  }
  closeAt(*last, false);
}

void Exercise::saveTwiceInARow() {
  const std::string name = files_.at(pickFile()).name;
  const std::size_t before = descriptors_.size();
  openFile(name, O_WRONLY | O_TRUNC, false);
  if (descriptors_.size() != before + 1) return;
  if (!writeThrough(descriptors_.back(), false, 0, randomBytes(1 + below(options_.maxSize)))) return;
  closeAt(descriptors_.size() - 1, false);
  // At once the second: its descriptor held, a duplicate of it closed.
  // (A close refused on a full disk settled the file, which may be gone.)
  if (std::none_of(files_.begin(), files_.end(), [&](const auto& entry) { return entry.second.name == name; })) return;
  const std::size_t second = descriptors_.size();
  openFile(name, O_WRONLY | O_TRUNC, false);
  if (descriptors_.size() != second + 1) return;
  const Descriptor held = descriptors_.back();
  if (!writeThrough(held, false, 0, randomBytes(1 + below(4096)))) return;
  const int copy = dup(held.fd);
  const int twinCopy = dup(held.twin);
  if (copy < 0 || twinCopy < 0) throw std::runtime_error("dup: " + errorText(errno));
  note(fileOf(held), "dup fd " + std::to_string(held.fd) + " -> " + std::to_string(copy));
  descriptors_.push_back({copy, twinCopy, held.open});
  ++opens_.at(held.open).holds;
  closeAt(descriptors_.size() - 1, false);
}

void Exercise::syncBetweenWrites(bool writesAfter) {
  const int fileID = pickFile();
  File& file = files_.at(fileID);
  const std::size_t before = descriptors_.size();
  openFile(file.name, O_RDWR, false);
  if (descriptors_.size() != before + 1) return;
  const Descriptor descriptor = descriptors_.back();
  const std::uint64_t size = twinContent(file).size();
  if (!writeThrough(descriptor, true, static_cast<off_t>(size), randomBytes(1 + below(8192)))) return;
  note(file, "riduve-account sync, the file open");
  syncHere();
  if (!writesAfter) return;
  // A size change that keeps every byte the file had at the open, a write
  // in place, the close.
  const std::uint64_t grown = twinContent(file).size();
  if (!truncateThrough(descriptor, static_cast<off_t>(size + below(grown - size + 1)))) return;
  if (!writeThrough(descriptor, true, 0, randomBytes(1 + below(4096)))) return;
  const auto index = std::find_if(descriptors_.begin(), descriptors_.end(),
                                  [&](const Descriptor& open) { return open.fd == descriptor.fd; });
  closeAt(static_cast<std::size_t>(index - descriptors_.begin()), false);
}

void Exercise::syncBesideAJob() {
  // A shell job with its output in the volume ("make > build.log"): each
  // command it runs closes the descriptor it inherited.
  const fs::path log = onVolume("job.log");
  const pid_t job = fork();
  if (job < 0) throw std::runtime_error("fork: " + errorText(errno));
  if (job == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) _exit(1);
    static const char kLine[] = "a command's line\n";
    for (;;) {
      if (write(fd, kLine, sizeof kLine - 1) < 0) _exit(1);
      close(dup(fd));
      usleep(20 * 1000);
    }
  }
  const auto ended = [&] {
    kill(job, SIGKILL);
    while (waitpid(job, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::error_code ignored;
    fs::remove(log, ignored);
  };
  try {
    // Its first line written, so that the sync meets it writing.
    const auto deadline = std::chrono::steady_clock::now() + kToolLimit;
    std::error_code error;
    while (!(fs::exists(log, error) && fs::file_size(log, error) > 0) && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(job, &status, WNOHANG) == job) throw std::runtime_error("the job writing its log in the volume ended");
      usleep(10 * 1000);
    }
    const ToolAnswer synced = syncHere();
    const bool anyDamaged =
        std::any_of(files_.begin(), files_.end(), [](const auto& entry) { return entry.second.damaged; });
    if (synced.status != 0 && !anyDamaged) {
      report(nullptr, "a sync beside a job writing its log answered " + std::to_string(synced.status) + ": " +
                          synced.err);
    }
  } catch (...) {
    ended();
    throw;
  }
  ended();
}

void Exercise::takeRoom(std::uint64_t left) {
  const fs::path path = options_.home / "ballast";
  const posix::FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) throw std::runtime_error("cannot make " + path.string() + ": " + errorText(errno));
  roomTaken_ = true;
  struct stat held {};
  struct statvfs disk {};
  if (fstat(fd.get(), &held) != 0 || statvfs(options_.home.c_str(), &disk) != 0) {
    throw std::runtime_error("cannot tell the room on " + options_.home.string() + ": " + errorText(errno));
  }
  auto size = static_cast<std::uint64_t>(held.st_size);
  const std::uint64_t free = disk.f_bavail * disk.f_frsize;
  // The volume takes and frees room meanwhile: what does not fit is
  // taken in smaller pieces, and to the disk's end page by page.
  std::uint64_t piece = free > left ? (free - left) / 4096 * 4096 : 0;
  if (left == 0) piece = std::min<std::uint64_t>(piece, 1 << 20);
  for (; piece >= 4096; piece /= 2) {
    while (posix_fallocate(fd.get(), static_cast<off_t>(size), static_cast<off_t>(piece)) == 0) {
      size += piece;
      if (left > 0) break;
    }
    if (left > 0 && size > static_cast<std::uint64_t>(held.st_size)) break;
  }
}

void Exercise::giveRoomBack() {
  if (!roomTaken_) return;
  std::error_code ignored;
  fs::remove(options_.home / "ballast", ignored);
  roomTaken_ = false;
  noteAll("another program gives its room back" + roomLeft());
}

void Exercise::doRoom() {
  if (roomTaken_) return giveRoomBack();
  // To the disk's end (even removals need room then), below the space the
  // volume keeps for removals (every write refused), or just above it;
  // for a few operations.
  const std::uint64_t left = chance(30) ? 0 : chance(60) ? belowReserve() : (8 << 20) + below(4 << 20);
  takeRoom(left);
  roomUntil_ = operation_ + 1 + below(12);
  noteAll("another program takes room, leaving " + std::to_string(left / 1024) + " KiB" + roomLeft());
}

void Exercise::doFullDiskSequence() {
  switch (below(4)) {
    case 0:
      return growDamaged(false);
    case 1:
      return emptyOnAFullDisk();
    case 2:
      return childClosesLast();
    default:
      return writeBackRefused();
  }
}

std::optional<int> Exercise::damagedFile() {
  const std::vector<int> unheld = unheldFiles();
  for (const int id : unheld) {
    if (files_.at(id).damaged) return id;
  }
  if (files_.size() >= options_.files) {
    if (unheld.empty()) return std::nullopt;
    removeFile(unheld[below(unheld.size())], "to make room for a new file");
  }
  const std::string name = freshName();
  const std::size_t before = descriptors_.size();
  openFile(name, O_RDWR | O_CREAT | O_EXCL, true);
  if (descriptors_.size() != before + 1) return std::nullopt;
  const Descriptor descriptor = descriptors_.back();
  const int id = opens_.at(descriptor.open).file;
  if (!writeThrough(descriptor, true, 0, randomBytes((64 << 10) + below(1 << 20)))) return std::nullopt;
  note(files_.at(id), "riduve-account sync, the file open");
  syncHere();
  const auto size = static_cast<off_t>(twinContent(files_.at(id)).size());
  if (!writeThrough(descriptor, true, size, randomBytes((64 << 10) + below(512 << 10)))) return std::nullopt;
  takeRoom(belowReserve());
  noteAll("another program takes room, below what the volume keeps for removals" + roomLeft());
  closeAt(descriptorIndex(descriptor), true);
  giveRoomBack();
  if (!files_.contains(id) || !files_.at(id).damaged) return std::nullopt;
  return id;
}

void Exercise::growDamaged(bool thenKill) {
  giveRoomBack();
  const std::optional<int> damaged = damagedFile();
  if (!damaged) return;
  const int id = *damaged;
  const std::string name = files_.at(id).name;
  const std::size_t before = descriptors_.size();
  openFile(name, O_RDWR, false);
  if (descriptors_.size() != before + 1) return;
  const Descriptor descriptor = descriptors_.back();
  const std::uint64_t size = twinContent(files_.at(id)).size();
  const std::uint64_t grown = std::min(size + 4096 + below(1 << 20), std::max(options_.maxSize, size + 4096));
  if (!truncateThrough(descriptor, static_cast<off_t>(grown))) return;
  const std::uint64_t at = size + below(grown - size);
  if (!writeThrough(descriptor, true, static_cast<off_t>(at),
                    randomBytes(1 + below(std::min<std::uint64_t>(grown - at, 65536))))) {
    return;
  }
  closeAt(descriptorIndex(descriptor), true);
  if (thenKill || !files_.contains(id)) return;
  // A save in place refused for want of room: what the close answered
  // for stays.
  takeRoom(belowReserve());
  noteAll("another program takes room, below what the volume keeps for removals" + roomLeft());
  openFile(name, O_RDWR, false);
  if (descriptors_.size() == before + 1) {
    const Descriptor saving = descriptors_.back();
    if (writeThrough(saving, true, 0, randomBytes((1 << 20) + below(2 << 20)))) {
      closeAt(descriptorIndex(saving), true);
    }
  }
  giveRoomBack();
}

void Exercise::emptyOnAFullDisk() {
  giveRoomBack();
  std::vector<int> candidates;
  for (const int id : unheldFiles()) {
    if (!twinContent(files_.at(id)).empty()) candidates.push_back(id);
  }
  if (candidates.empty()) return;
  const int id = candidates[below(candidates.size())];
  takeRoom(0);
  noteAll("another program fills the disk to its end" + roomLeft());
  const std::size_t before = descriptors_.size();
  openFile(files_.at(id).name, O_WRONLY | O_TRUNC, false);
  if (descriptors_.size() == before + 1) {
    // A shell looks at the open alone: its success must mean the file is
    // emptied.
    const Descriptor descriptor = descriptors_.back();
    descriptors_.pop_back();
    File& file = files_.at(id);
    const std::string call = "close fd " + std::to_string(descriptor.fd) + " of the emptying";
    const Outcome volume = Outcome::of(close(descriptor.fd));
    const Outcome twin = Outcome::of(close(descriptor.twin));
    note(file, call + " -> " + volume.text());
    closed(descriptor, volume.value == 0);
    if (volume.value != 0) {
      report(&file, "a truncating open answered success with the disk full to its end, and its close " +
                        volume.text() + ": a shell's `: >`, which looks at the open alone, reports success");
      settle(id, call);
    } else {
      expectSame(file, call, volume, twin);
      compareWithTwin(file, call);
    }
  }
  giveRoomBack();
}

void Exercise::childClosesLast() {
  giveRoomBack();
  std::vector<int> candidates;
  for (const auto& entry : files_) {
    const int id = entry.first;
    if (std::none_of(opens_.begin(), opens_.end(),
                     [&](const auto& open) { return open.second.file == id && open.second.writing; })) {
      candidates.push_back(id);
    }
  }
  if (candidates.empty()) return;
  const int id = candidates[below(candidates.size())];
  const std::string data = randomBytes(1 + below(65536));
  const fs::path path = onVolume(files_.at(id).name);
  int toParent[2];
  int toChild[2];
  if (pipe2(toParent, O_CLOEXEC) != 0 || pipe2(toChild, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + errorText(errno));
  }
  // What the child was answered: its open's errno, its write's count (or
  // minus its errno), its close's errno.
  std::array<long, 3> answers{};
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork: " + errorText(errno));
  if (child == 0) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    answers[0] = fd < 0 ? errno : 0;
    if (fd >= 0) {
      const ssize_t wrote = write(fd, data.data(), data.size());
      answers[1] = wrote < 0 ? -errno : wrote;
    }
    char go = 0;
    if (write(toParent[1], answers.data(), sizeof answers) != sizeof answers || read(toChild[0], &go, 1) != 1) {
      _exit(1);
    }
    if (fd >= 0) answers[2] = close(fd) == 0 ? 0 : errno;
    _exit(write(toParent[1], answers.data(), sizeof answers) == sizeof answers ? 0 : 1);
  }
  close(toParent[1]);
  close(toChild[0]);
  const auto heard = [&] {
    std::array<long, 3> got{};
    if (read(toParent[0], got.data(), sizeof got) != sizeof got) throw std::runtime_error("the child's answers");
    return got;
  };
  try {
    answers = heard();
    // Its write sent, its close, the file's last, finds no room.
    takeRoom(belowReserve());
    noteAll("another program takes room, below what the volume keeps for removals" + roomLeft());
    if (write(toChild[1], "g", 1) != 1) throw std::runtime_error("the child's go");
    answers = heard();
  } catch (...) {
    close(toParent[0]);
    close(toChild[1]);
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw;
  }
  close(toParent[0]);
  close(toChild[1]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  childEnded();
  File& file = files_.at(id);
  note(file, "a child: open O_WRONLY|O_APPEND -> " + (answers[0] ? errorText(static_cast<int>(answers[0])) : "fd") +
                 ", write " + std::to_string(data.size()) + " bytes at the end -> " +
                 (answers[1] < 0 ? errorText(static_cast<int>(-answers[1])) : std::to_string(answers[1])) +
                 ", then its close, the file's last -> " +
                 (answers[2] ? errorText(static_cast<int>(answers[2])) : "0"));
  if (answers[0] != 0) {
    giveRoomBack();
    fail(&file, "a child's open O_WRONLY|O_APPEND answered " + errorText(static_cast<int>(answers[0])));
  }
  file.states.opened(true);
  if (answers[1] > 0) {
    const std::string before = twinContent(file);
    setTwin(file, before + data.substr(0, static_cast<std::size_t>(answers[1])));
    file.states.changed(twinContent(file), before.size(), static_cast<std::uint64_t>(answers[1]));
    wroteInto(file, before.size(), static_cast<std::uint64_t>(answers[1]));
  }
  const bool failed = answers[1] < 0 || answers[2] != 0;
  file.states.closedWriter(twinContent(file), !failed);
  file.states.released(twinContent(file));
  // Another open's fsync answers for every write of the file: it hears a
  // failure no fsync heard.
  const std::size_t opened = descriptors_.size();
  openFile(file.name, O_RDONLY, false);
  if (descriptors_.size() == opened + 1) {
    const Descriptor reader = descriptors_.back();
    const std::string call = "fsync fd " + std::to_string(reader.fd) + " (a reader's, after the child's exit)";
    const Outcome synced = Outcome::of(fsync(reader.fd));
    note(files_.at(id), call + " -> " + synced.text());
    if (failed && synced.value == 0) {
      report(&files_.at(id), call + " answered 0 after the child's close, the file's last, was refused: a failure "
                                    "no fsync heard is forgotten");
    }
    if (syncRefused(synced, files_.at(id)) || failed) {
      settle(id, failed ? "the child's close, the file's last," : call);
    } else {
      expectSame(files_.at(id), call, synced, Outcome{0, 0});
      closeAt(descriptorIndex(reader), true);
    }
  } else if (failed && files_.contains(id)) {
    settle(id, "the child's close");
  }
  giveRoomBack();
}

void Exercise::writeBackRefused() {
  giveRoomBack();
  // A file no other open holds: its writer's fsync is then the only one
  // that has to hear the failure before its reads and writes go on.
  const std::vector<int> unheld = unheldFiles();
  if (unheld.empty()) return;
  const int id = unheld[below(unheld.size())];
  const ExpectedStates before = files_.at(id).states;
  const std::size_t opened = descriptors_.size();
  openFile(files_.at(id).name, O_RDWR, false);
  if (descriptors_.size() != opened + 1) return;
  const Descriptor descriptor = descriptors_.back();
  takeRoom(belowReserve());
  noteAll("another program takes room, below what the volume keeps for removals" + roomLeft());
  const std::uint64_t size = twinContent(files_.at(id)).size();
  const auto at = static_cast<off_t>(below(size + 1));
  const std::string dropped = randomBytes(1 + below(65536));
  if (!writeThrough(descriptor, true, at, dropped)) return giveRoomBack();
  File& file = files_.at(id);
  const std::string call = "fsync fd " + std::to_string(descriptor.fd);
  const Outcome synced = Outcome::of(fsync(descriptor.fd));
  note(file, call + " -> " + synced.text());
  if (!syncRefused(synced, file)) {
    expectSame(file, call, synced, Outcome{0, 0});
    file.states.synced(twinContent(file));
    closeAt(descriptorIndex(descriptor), true);
    return giveRoomBack();
  }
  // Heard at the fsync of the file's only writer: its reads go on, on the
  // version the file kept (zeros past it, within the size the kernel keeps
  // while the file is open), never the bytes the refusal dropped.
  // An earlier writer's release the kernel has still to send holds the
  // refusal until it comes.
  const std::uint64_t sizeHeld = twinContent(file).size();
  std::string afterRefusal(dropped.size(), '\0');
  const auto deadline = Clock::now() + kReleaseLimit;
  Outcome reread{};
  for (;;) {
    reread = Outcome::of(pread(descriptor.fd, afterRefusal.data(), afterRefusal.size(), at));
    if (reread.value >= 0 || !refused(reread, &file) || Clock::now() > deadline) break;
    poll(nullptr, 0, 50);
  }
  note(file, "pread fd " + std::to_string(descriptor.fd) + " " + std::to_string(dropped.size()) + " bytes at " +
                 std::to_string(at) + " -> " + reread.text());
  // Then bytes written into the kernel's cache go in: read back, or, their
  // write-back refused, refused.
  std::optional<std::string> later;
  std::string readBack(4096, '\0');
  Outcome got{-1, 0};
  if (reread.value >= 0 && writeThrough(descriptor, true, 0, randomBytes(4096))) {
    later = twinContent(files_.at(id)).substr(0, 4096);
    const Outcome flushed = Outcome::of(syncfs(descriptor.fd));
    got = Outcome::of(pread(descriptor.fd, readBack.data(), readBack.size(), 0));
    note(files_.at(id), "syncfs -> " + flushed.text() + ", pread fd " + std::to_string(descriptor.fd) +
                            " 4096 bytes at 0 -> " + got.text());
  }
  if (reread.value < 0) {
    report(&files_.at(id), "after the file's only writer heard a failure at its fsync, its pread answered " +
                               reread.text());
    settle(id, call);
  }
  // Without `later`, its write was refused, and the file settled there.
  if (!later || !files_.contains(id)) return giveRoomBack();
  settle(id, call);
  if (!files_.contains(id)) return giveRoomBack();
  // What the file kept: as it stands now, or as it was before the writer
  // began when the close installed the bytes written after the refusal.
  std::vector<std::string> kept = before.durable();
  kept.push_back(twinContent(files_.at(id)));
  const auto keptRange = [&](std::string content) {
    content.resize(std::max<std::uint64_t>(content.size(), sizeHeld), '\0');
    return content.substr(std::min<std::size_t>(content.size(), static_cast<std::size_t>(at)),
                          static_cast<std::size_t>(reread.value));
  };
  afterRefusal.resize(static_cast<std::size_t>(reread.value));
  if (std::none_of(kept.begin(), kept.end(), [&](const std::string& content) {
        return keptRange(content) == afterRefusal;
      })) {
    report(&files_.at(id), "after a refused fsync, a pread through the writer's descriptor read " +
                               comparison(afterRefusal, keptRange(kept.back())) +
                               " of what the file kept: bytes a refusal dropped");
  }
  // Bytes written after the refusal ended are the file's until a refusal
  // of their own; once it is answered their pages go and reads are
  // refused, but a read in that same instant may still see them.
  if (got.value > 0) {
    readBack.resize(static_cast<std::size_t>(got.value));
    if (readBack != later->substr(0, readBack.size())) {
      report(&files_.at(id), "a pread of bytes written after a refused fsync read " +
                                 comparison(readBack, *later) + " of what was written");
    }
  } else if (got.value == 0 || !refused(got, &files_.at(id))) {
    report(&files_.at(id), "a pread of bytes written after a refused fsync answered " + got.text());
  }
  giveRoomBack();
}

void Exercise::awaitReleases() {
  const auto deadline = Clock::now() + kReleaseLimit;
  for (;;) {
    const VolumeStatus status = volumeStatus();
    takeInStatus(status.writing);
    std::vector<const File*> named;
    for (const auto& [id, file] : files_) {
      const int fileID = id;
      const bool writtenHere = std::any_of(opens_.begin(), opens_.end(), [&](const auto& open) {
        return open.second.file == fileID && open.second.writing;
      });
      if (!writtenHere && !file.renamedTo && (!status.writing || status.writing->contains(file.name))) {
        named.push_back(&file);
      }
    }
    if (named.empty()) return;
    if (Clock::now() > deadline) {
      report(named.front(), status.writing ? "the status still names it as being written " +
                                                 std::to_string(kReleaseLimit.count()) +
                                                 " s after every writer here closed it: its last release was "
                                                 "never taken in"
                                           : "the status lists no files being written");
      return;
    }
    poll(nullptr, 0, 100);
  }
}

void Exercise::closeAllDescriptors() {
  for (const Descriptor& descriptor : descriptors_) {
    close(descriptor.fd);
    close(descriptor.twin);
  }
  descriptors_.clear();
  opens_.clear();
}

Exercise::VolumeStatus Exercise::volumeStatus() {
  ToolAnswer answer = runTool(options_.home, {"status"});
  const auto volumeIn = [](const ToolAnswer& answered) {
    try {
      return answered.status == 0 && nlohmann::json::parse(answered.out).contains("volume");
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  };
  if (!volumeIn(answer) && roomTaken_) {
    // riduve-account logs each run in the home's state folder: on a disk
    // another program filled to its end it says so and does nothing, or
    // prints the account without the volume.
    giveRoomBack();
    answer = runTool(options_.home, {"status"});
  }
  if (answer.status != 0) fail(nullptr, "riduve-account status failed: " + answer.err);
  try {
    const nlohmann::json status = nlohmann::json::parse(answer.out);
    const nlohmann::json& volume = status.at("volume");
    return {volume.value("damaged", std::vector<std::string>{}), writingIn(volume.dump())};
  } catch (const nlohmann::json::exception& error) {
    fail(nullptr, std::string("riduve-account status printed no status: ") + error.what() + ": " + answer.out);
  }
}

std::optional<std::set<std::string>> Exercise::writingIn(const std::string& printed) {
  try {
    const nlohmann::json volume = nlohmann::json::parse(printed);
    if (!volume.is_object() || !volume.contains("pendingCount")) return std::nullopt;
    const auto writing = volume.value("writing", std::vector<std::string>{});
    return std::set<std::string>(writing.begin(), writing.end());
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool Exercise::namedWriting(const File& file, const std::optional<std::set<std::string>>& writing) {
  // A rename that failed may have moved it.
  return !writing || file.renamedTo || writing->contains(file.name);
}

void Exercise::takeInStatus(const std::optional<std::set<std::string>>& writing, std::optional<int> except) {
  if (!writing) return;
  for (auto& [id, file] : files_) {
    if (id != except) file.states.statusSeen(twinContent(file), namedWriting(file, writing));
  }
}

void Exercise::checkAfterCrash(const std::string& why) {
  closeAllDescriptors();
  waitUnmounted();
  const fs::path mounted = mount(options_.home);
  if (mounted != volume_) fail(nullptr, "mounted again at " + mounted.string() + ", not " + volume_.string());
  // What sync prints carries the damaged files: a status would ask the
  // daemon the same.
  const ToolAnswer synced = runTool(options_.home, {"sync"});
  std::vector<std::string> damaged;
  try {
    damaged = nlohmann::json::parse(synced.out).value("damaged", std::vector<std::string>{});
  } catch (const nlohmann::json::exception& error) {
    fail(nullptr, std::string("sync printed no status: ") + error.what() + ": " + synced.out + synced.err);
  }
  settleNames();
  std::uint64_t gathered = 0;
  for (const auto& [id, file] : files_) gathered += file.states.gathered();
  const bool pastTotal = gathered > ExpectedStates::kTotalGathering;

  std::set<std::string> names;
  for (const fs::path& folder : {volume_, volume_ / "d"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_directory()) continue;
      names.insert(fs::relative(entry.path(), volume_).string());
    }
  }
  std::vector<int> missing;
  std::vector<int> unreadable;
  for (auto& [id, file] : files_) {
    names.erase(file.name);
    const std::optional<std::string> found = readVolumeFile(onVolume(file.name));
    if (!found && refused(Outcome{-1, errno})) {
      // Held only on the service, with no room to copy it in.
      unreadable.push_back(id);
      continue;
    }
    if (!found) {
      report(&file, "after " + why + " it cannot be read: " + errorText(errno));
      missing.push_back(id);
      continue;
    }
    takeDamaged(file, std::find(damaged.begin(), damaged.end(), file.name) != damaged.end(), found->size());
    // The daemon that counted its refusals is gone.
    file.unheard = false;
    if (!file.states.mayHoldAfterCrash(*found, file.damaged, pastTotal)) {
      std::ostringstream what;
      what << "after " << why << " it holds " << found->size() << " bytes" << (file.damaged ? " (damaged)" : "")
           << ": no state a crash may leave";
      for (const std::string& content : file.states.durable()) what << "; " << comparison(*found, content);
      report(&file, what.str());
    }
    note(file, "after " + why + ": " + std::to_string(found->size()) + " bytes" + (file.damaged ? ", damaged" : ""));
    file.states.recovered(*found, file.damaged);
    setTwin(file, *found);
  }
  for (const int id : missing) {
    fs::remove(onTwin(files_.at(id).name));
    dropped_.push_back(std::move(files_.at(id)));
    files_.erase(id);
  }
  for (const int id : unreadable) removeFile(id, "unreadable for want of room after " + why);
  for (const std::string& name : names) {
    report(nullptr, "after " + why + " the volume holds " + name + ", which no operation made");
    fs::remove(onVolume(name));
  }
  checkAccount(true, synced);
  rewriteDamaged();
}

void Exercise::settleNames() {
  for (auto& [id, file] : files_) {
    const std::optional<std::string> target = std::exchange(file.renamedTo, std::nullopt);
    if (!target || fs::exists(fs::symlink_status(onVolume(file.name)))) continue;
    if (!fs::exists(fs::symlink_status(onVolume(*target)))) continue;
    for (auto over = files_.begin(); over != files_.end(); ++over) {
      if (over->first == id || over->second.name != *target) continue;
      replaceBy(file, over);
      break;
    }
    note(file, "found renamed to " + *target);
    fs::rename(onTwin(file.name), onTwin(*target));
    file.name = *target;
    file.names.push_back(*target);
  }
}

void Exercise::replaceBy(File& moved, std::map<int, File>::iterator over) {
  File& replaced = over->second;
  for (const std::string& name : replaced.names) {
    if (std::find(moved.names.begin(), moved.names.end(), name) == moved.names.end()) moved.names.push_back(name);
  }
  moved.states.tookOver(replaced.states);
  dropped_.push_back(std::move(replaced));
  files_.erase(over);
}

void Exercise::rewriteDamaged() {
  if (options_.fullDisk) {
    // Half of them removed, as a user frees room; the others stay, to be
    // read, grown and written into (written anew, one could be refused
    // again).
    std::vector<int> damaged;
    for (const auto& [id, file] : files_) {
      if (file.damaged && chance(50)) damaged.push_back(id);
    }
    for (const int id : damaged) removeFile(id, "damaged");
    return;
  }
  bool any = false;
  for (auto& [id, file] : files_) {
    if (!file.damaged) continue;
    any = true;
    // Written anew, emptied first, as a copy over it would be.
    writeWhole(id, twinContent(file), false);
    file.damaged = false;
  }
  if (!any) return;
  const std::vector<std::string> damaged = damagedPaths();
  for (const std::string& path : damaged) report(nullptr, path + " is still damaged once written anew");
}

std::map<std::string, std::string> Exercise::secondTree() {
  std::map<std::string, std::string> tree;
  for (const fs::path& folder : {second_, second_ / "d"}) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      if (entry.is_directory()) continue;
      const std::optional<std::string> content = readVolumeFile(entry.path());
      const std::string name = fs::relative(entry.path(), second_).string();
      if (!content) fail(nullptr, "the other installation cannot read " + name + ": " + errorText(errno));
      tree[name] = *content;
    }
  }
  return tree;
}

bool Exercise::waitsForRoom(const ToolAnswer& synced) {
  try {
    if (nlohmann::json::parse(synced.out).contains("waitingForSpace")) return true;
  } catch (const nlohmann::json::exception&) {
  }
  return synced.err.find("room on this computer's disk") != std::string::npos ||
         synced.err.find("No space left on device") != std::string::npos;
}

void Exercise::checkAccount(bool full, const std::optional<ToolAnswer>& given) {
  ++checks_;
  secondReady();
  const ToolAnswer synced = given ? *given : syncHere();
  std::uint64_t pending = 1;
  try {
    pending = nlohmann::json::parse(synced.out).at("pendingCount").get<std::uint64_t>();
  } catch (const nlohmann::json::exception&) {
    if (full) report(nullptr, "sync printed no status: " + synced.out + synced.err);
  }
  // The files the sync lists damaged: one stays so until it is written
  // anew (emptied) or removed; one the program has not yet heard of may
  // join them (an installation ahead of a writer's close refused).
  std::set<std::string> listed;
  bool printed = false;
  try {
    const auto names = nlohmann::json::parse(synced.out).value("damaged", std::vector<std::string>{});
    listed.insert(names.begin(), names.end());
    printed = true;
  } catch (const nlohmann::json::exception&) {
  }
  bool anyDamaged = false;
  for (auto& [id, file] : files_) {
    const bool named = listed.contains(file.name);
    if (file.damaged && !named && printed && !file.renamedTo) {
      report(&file, "the sync lists it damaged no more, though it was neither emptied nor removed");
    }
    if (named && !file.damaged && !file.emptiedDamaged) {
      file.damaged = true;
      // Where its beginning ends is not known: the volume may refuse a write.
      file.pastDamagedEnd = true;
    }
    if (!named) file.emptiedDamaged = false;
    anyDamaged = anyDamaged || named;
  }
  if (full && synced.status != 0 && !anyDamaged && options_.fullDisk && waitsForRoom(synced)) {
    std::cout << "operation " << operation_ << ": the sync found a file waiting for room" << std::endl;
  } else if (full && (synced.status == 0) == anyDamaged) {
    report(nullptr, "sync answered " + std::to_string(synced.status) + (anyDamaged ? " with" : " without") +
                        " damaged files: " + synced.err);
  }
  const bool clean = synced.status == 0 && pending == 0;
  const ToolAnswer other = runTool(options_.secondHome, {"sync"});
  if (other.status != 0) report(nullptr, "the other installation's sync failed: " + other.err);
  const std::map<std::string, std::string> tree = secondTree();

  const auto isOpen = [&](int fileID) {
    return std::any_of(opens_.begin(), opens_.end(), [&](const auto& open) { return open.second.file == fileID; });
  };
  std::set<std::string> explained;
  std::set<int> exact;
  for (auto& [id, file] : files_) {
    if (!clean || isOpen(id) || file.damaged) continue;
    exact.insert(id);
    explained.insert(file.name);
    const auto seen = tree.find(file.name);
    const std::string twin = twinContent(file);
    if (seen == tree.end()) {
      report(&file, "the other installation lacks it after a sync that left nothing pending");
    } else if (seen->second != twin) {
      report(&file, "the other installation reads " + comparison(seen->second, twin) +
                        " of its content after a sync that left nothing pending");
    }
  }
  for (const auto& entry : tree) {
    // Named, not bound: the lambda below refers to them.
    const std::string& name = entry.first;
    const std::string& content = entry.second;
    if (explained.contains(name)) continue;
    bool known = false;
    // A new file's content goes out under a staging name in the root, and
    // is placed once every new file was sent: until a sync leaves nothing
    // pending (one waits for room), another installation sees it there.
    const bool staged = !clean && name.find('/') == std::string::npos && name.starts_with(kStagingPrefix);
    const auto holds = [&](const File& file, bool open) {
      const bool named = std::find(file.names.begin(), file.names.end(), name) != file.names.end();
      return (named || (staged && file.states.mayBeUnpublished())) && file.states.mayBePublished(content, open);
    };
    for (const auto& [id, file] : files_) known = known || holds(file, isOpen(id));
    for (const File& file : dropped_) known = known || holds(file, false);
    if (!known) {
      const File* named = nullptr;
      std::vector<const File*> others;
      const auto hadName = [&](const File& file) {
        return std::find(file.names.begin(), file.names.end(), name) != file.names.end();
      };
      for (const auto& [id, file] : files_) {
        if (hadName(file)) named = &file;
      }
      for (const File& file : dropped_) {
        if (hadName(file)) others.push_back(&file);
      }
      report(named, "the other installation reads " + name + " as " + std::to_string(content.size()) +
                        " bytes: no version that may have been published", others);
    }
  }
  // A name that holds what it should not was reported above.
  for (auto& [id, file] : files_) {
    if (exact.contains(id) || file.states.mayBeUnpublished()) continue;
    const bool present = std::any_of(file.names.begin(), file.names.end(),
                                     [&](const std::string& name) { return tree.contains(name); });
    if (!present) report(&file, "the other installation lacks it, though a sync published it");
  }
  if (!clean) return;
  for (const int id : exact) {
    File& file = files_.at(id);
    file.states.published(twinContent(file));
  }
  // Every name went out: the account gives each record the name its file
  // has. One a file open here took by a rename over another may still
  // hold that one's content under it.
  for (auto& [id, file] : files_) file.names = {file.name};
  if (exact.size() == files_.size()) {
    dropped_.clear();
  } else {
    for (File& file : dropped_) file.names = {file.names.back()};
  }
}

void Exercise::resynchronize() {
  if (!daemonAlive()) {
    ++ended_;
    checkAfterCrash("the daemon's end");
    return;
  }
  closeAllDescriptors();
  const std::vector<std::string> damaged = damagedPaths();
  settleNames();
  for (auto it = files_.begin(); it != files_.end();) {
    File& file = it->second;
    const std::optional<std::string> found = readVolumeFile(onVolume(file.name));
    if (!found) {
      fs::remove(onTwin(file.name));
      it = files_.erase(it);
      continue;
    }
    note(file, "taken as it stands: " + std::to_string(found->size()) + " bytes");
    takeDamaged(file, std::find(damaged.begin(), damaged.end(), file.name) != damaged.end(), found->size());
    file.states.recovered(*found, file.damaged);
    setTwin(file, *found);
    ++it;
  }
  rewriteDamaged();
}

int Exercise::run() {
  const auto started = Clock::now();
  // Past the half of its time the run starts nothing new: the rest is for
  // its final checks.
  auto stopsStarting = Clock::time_point::max();
  if (options_.seconds > 0) {
    runsOut_ = started + std::chrono::seconds(options_.seconds);
    stopsStarting = started + std::chrono::seconds(options_.seconds) / 2;
  }
  bool outOfTime = false;
  Clock::duration settingUp{};
  const auto elapsed = [&] {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()) + " s";
  };
  std::cout << "riduve-exercise: seed " << options_.seed << ", " << options_.operations << " operations, "
            << options_.kills << " kills, " << options_.checks << " checks with files open, " << options_.files
            << " files of at most " << options_.maxSize << " bytes"
            << (options_.seconds > 0 ? ", within " + std::to_string(options_.seconds) + " s" : std::string())
            << std::endl;
  std::set<std::uint64_t> killAt;
  std::set<std::uint64_t> checkAt;
  for (std::uint64_t k = 0; k < options_.kills && options_.operations > 1; ++k) killAt.insert(1 + below(options_.operations));
  for (std::uint64_t k = 0; k < options_.checks && options_.operations > 1; ++k) checkAt.insert(1 + below(options_.operations));
  std::ifstream phraseFile(options_.phrase);
  std::string phrase;
  std::getline(phraseFile, phrase);
  if (phrase.empty()) usage("no phrase in " + options_.phrase.string());

  try {
    // The second installation's recover, the longest step, runs beside the
    // start; it holds none of the descriptors opened meanwhile.
    recovering_ = startTool(options_.secondHome, {"recover"}, phrase + "\n");
    volume_ = mount(options_.home);
    if (!fs::is_empty(volume_)) usage("the volume at " + volume_.string() + " is not empty");
    fs::create_directory(volume_ / "d");
    fs::create_directory(options_.twin / "d");
    for (std::size_t k = 0; k < options_.files; ++k) {
      const int id = nextFile_++;
      const std::string name = freshName();
      files_.emplace(id, created(name, true));
      writeWhole(id, randomBytes(1 + below(options_.maxSize / 2)), true);
      // On a small disk each goes out before the next takes room.
      if (options_.fullDisk) {
        const ToolAnswer synced = runTool(options_.home, {"sync"});
        if (synced.status != 0) fail(nullptr, "a sync of the first files failed (a disk too small?): " + synced.err);
      }
    }
    // The files' first versions go out; the account's checks start from
    // them.
    const ToolAnswer synced = runTool(options_.home, {"sync"});
    if (synced.status != 0) fail(nullptr, "the first sync failed: " + synced.err);
    for (auto& [id, file] : files_) file.states.published(twinContent(file));
    std::cout << "set up (" << elapsed() << ")" << std::endl;
    settingUp = Clock::now() - started;
  } catch (const Found&) {
    return 1;
  }
  if (failures_ > 0) return 1;

  // The time the kills and the account's checks take, apart from the
  // operations'.
  Clock::duration checking{};
  for (operation_ = 1; operation_ <= options_.operations; ++operation_) {
    const auto from = Clock::now();
    if (from >= stopsStarting) {
      outOfTime = true;
      std::cout << "operation " << operation_ << " (" << elapsed() << "): half of the run's " << options_.seconds
                << " s spent, no operation started from here" << std::endl;
      break;
    }
    try {
      if (killAt.contains(operation_)) {
        const std::string sequence = killSomewhere();
        ++kills_;
        std::cout << "operation " << operation_ << " (" << elapsed() << "): daemon killed" << sequence << std::endl;
        checkAfterCrash("the kill");
      }
      if (checkAt.contains(operation_)) {
        // Half of them as a program that ends would: every descriptor
        // closed just before, their ends perhaps still on their way.
        if (chance(50)) {
          while (!descriptors_.empty()) doClose();
        }
        giveRoomBack();
        std::cout << "operation " << operation_ << " (" << elapsed() << "): the account checked with "
                  << descriptors_.size() << " descriptors open" << roomLeft() << std::endl;
        checkAccount(false);
      }
      checking += Clock::now() - from;
      step();
    } catch (const Found&) {
      if (!options_.keepGoing) break;
      giveRoomBack();
      resynchronize();
    }
    if (failures_ > 0 && !options_.keepGoing) break;
  }
  const auto ending = Clock::now();
  if (failures_ == 0 || options_.keepGoing) {
    try {
      giveRoomBack();
      while (!descriptors_.empty()) doClose();
      checkAccount(true);
    } catch (const Found&) {
    }
  }
  const auto seconds = [](Clock::duration span) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + " s";
  };
  const Clock::duration whole = Clock::now() - started;
  const Clock::duration operating = ending - started - settingUp - checking;
  const std::uint64_t ran = outOfTime ? operation_ - 1 : std::min(operation_, options_.operations);
  std::cout << "riduve-exercise: seed " << options_.seed << ": " << ran << " of at most " << options_.operations
            << " operations, " << kills_ << " kills, " << ended_ << " daemon ends not asked for, " << checks_
            << " account checks, " << refusals_ << " refusals for want of room, " << removals_ << " files removed, "
            << failures_ << " failures; " << seconds(whole) << ": set up "
            << seconds(settingUp) << ", operations " << seconds(operating) << ", kills and checks "
            << seconds(checking) << ", the end " << seconds(Clock::now() - ending) << std::endl;
  return failures_ == 0 ? 0 : 1;
}

}  // namespace
}  // namespace riduve::tools

int main(int argc, char** argv) {
  riduve::tools::Options options = riduve::tools::parseOptions(argc, argv);
  if (!options.seeded) options.seed = std::random_device{}();
  // A child that ends before reading what it is sent must not end this
  // program.
  signal(SIGPIPE, SIG_IGN);
  try {
    return riduve::tools::Exercise(std::move(options)).run();
  } catch (const std::exception& error) {
    std::cerr << "riduve-exercise: " << error.what() << "\n";
    return 2;
  }
}
