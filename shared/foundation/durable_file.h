// Private state files: a capped whole-file read that never follows a link
// and refuses a file that changes under it, a create-only durable write,
// directory sync, and random bytes from the system generator.
//
// All operations are synchronous and block for their system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.h"

namespace riduve::NativeProfile {

// The whole regular file at `path`, at most maxBytes long. A failing
// no-follow open (a missing file, a final symbolic link or a path holding a
// zero byte included):
// validation ("NativeProfile", 146); not a regular file (a FIFO with no
// writer included: the open does not wait for one) or above maxBytes: 148; a read error or early end: 155; size, modification or status-change
// time changed while reading: 158.
crypto::Bytes readFile(const std::filesystem::path& path, std::size_t maxBytes);
// The same, except that a failure that says more of this computer than of
// the file (an errno of class passing, failure_class.h: EMFILE, ENFILE,
// ENOMEM, ENOBUFS, EAGAIN, EINTR from the open, a status or a read) throws
// PosixError with its errno: a caller may then tell a damaged file from a
// system that cannot read it just now. A file the disk cannot read (EIO)
// is a damaged one.
crypto::Bytes readFileTellingSystemErrors(const std::filesystem::path& path, std::size_t maxBytes);

// Makes renames, links and removals in the directory durable. Throws
// PosixError from open or fsync (EINVAL for a path holding a zero byte).
void syncDirectory(const std::filesystem::path& directory);
// The same on an open directory; false when fsync fails (errno set).
bool syncDirectory(int directory);

// The fsyncs this process has issued through these functions (files and
// directories); benchmarks read it to count the syncs an operation costs.
std::uint64_t syncCount();

// The room a file of `bytes` bytes takes on a disk whose files take whole
// blocks of `block` bytes (every count of room on the disk is made of
// these).
constexpr std::uint64_t roomOnDisk(std::uint64_t bytes, std::uint64_t block) {
  return (bytes + block - 1) / block * block;
}

// Creates `path` holding `bytes` (mode 0600 less the umask) once its bytes
// and directory entry are on disk: writes a temporary "." + UUID +
// ".preparing" beside it, fsyncs, links it to the final name, syncs the
// directory. Never replaces a file: an existing final name throws PosixError
// EEXIST; a path holding a zero byte, EINVAL. The temporary name is removed
// on every path.
void createFile(crypto::ByteView bytes, const std::filesystem::path& path);

// Creates many files in one directory with the guarantees of createFile,
// but with one directory sync for all of them. add() writes a file to its
// own temporary name (as createFile names it) and starts its write-back;
// the files it holds are then synced, each one linked to its final name
// only after its own sync, and the temporary names removed, once
// kOpenFiles are held and at commit(), which last syncs the directory. So a
// final name never appears before its bytes are on disk, and when commit()
// returns every file of the batch is durable; before that none may be
// relied on. The syncs of the files held run on up to kSyncThreads
// threads at once, so the file system can commit them together. Failures
// as createFile's (PosixError EEXIST for a final name that exists);
// temporary names are removed on every path. A batch that goes without a
// commit that returned (none was called, or it failed) also removes the
// files it linked meanwhile: nothing may name them, and on a full disk the
// room they take is what the next change needs.
class FileBatch {
 public:
  static constexpr std::size_t kOpenFiles = 64;
  static constexpr std::size_t kSyncThreads = 8;

  // Whether commit() syncs the directory. Without, the final names are not
  // durable: for a name the caller renames over another and then makes
  // durable with a directory sync of its own.
  enum class Names { durable, leftToCaller };

  explicit FileBatch(std::filesystem::path directory, Names names = Names::durable);
  ~FileBatch();
  FileBatch(const FileBatch&) = delete;
  FileBatch& operator=(const FileBatch&) = delete;

  // `name` is a single path component.
  void add(crypto::ByteView bytes, const std::string& name);
  // Directories whose new entries lead to this batch's directory and are
  // not durable yet: they are synced in the same round as the batch's own
  // directory, and `synced` is called once that round has succeeded.
  void syncAlso(std::vector<std::filesystem::path> directories, std::function<void()> synced);
  void commit();

  // Commits several batches (of one or several directories) as one: the
  // syncs of all their held files run together, each file is linked after
  // its own sync, then the directories are synced together (each once).
  // When it returns, every file of every batch is durable.
  static void commitTogether(const std::vector<FileBatch*>& batches);

 private:
  struct Held;
  void linkHeld();
  static void linkHeld(const std::vector<FileBatch*>& batches);

  std::filesystem::path directory_;
  Names names_;
  std::vector<Held> held_;
  // Final names linked since the last commit that returned.
  std::vector<std::filesystem::path> linked_;
  std::vector<std::filesystem::path> alsoSynced_;
  std::function<void()> synced_;
};

// Tests only: told each durable step of createFile and FileBatch as it
// completes, in order: "file-synced" and "linked" (each with the file's
// final name), "directory-synced" (the directory). Pass nullptr to remove.
void setDurableStepHookForTesting(std::function<void(std::string_view step, const std::filesystem::path&)> hook);

// True for a name of the form createFile gives its temporaries; one found
// where no write runs is the leftover of an interrupted write.
bool isTemporaryName(std::string_view name);

// `count` bytes from the system's cryptographic generator (getrandom).
// A generator failure is validation ("NativeProfile", 67).
crypto::Bytes randomBytes(std::size_t count);

// Tests only: called with the descriptor once readFile has taken its
// status and before it reads the bytes (a hook that puts another open file
// in the descriptor's place makes the reads fail as that file's do). Pass
// nullptr to remove.
void setReadFileHookForTesting(std::function<void(int)> hook);

}  // namespace riduve::NativeProfile
