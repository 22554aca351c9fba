// The metadata ciphertext cache: sealed catalog objects exactly as the
// service stores them, so that a catalog read need not fetch them again.
// It never decrypts; whoever takes an object from it opens and checks it as
// if it had just been fetched.
//
// Two levels:
// - a table in memory, private to the process, of at most 4 MiB of values,
//   keyed by account id and object id; an insertion that would pass the
//   bound empties the whole table first;
// - the directory "metadata-ciphertext" in the installation's state
//   directory, shared by the application and the file-system extension, of
//   at most 4 MiB counted in 4 KiB blocks, brought in line with each
//   complete catalog read (persist).
//
// Directory: "writer.lock" (cross-process lock of disk passes, never
// deleted); entries "v1-<hex account>-<hex object id>" holding an object's
// bytes (146..65,536); temporaries ".cache-<UUID>" of an interrupted pass.
// Other names are left alone.
//
// Thread safety: every operation may be called from any thread. The table
// is guarded by a lock held only around table operations; one disk pass
// runs per process (a second returns at once) and one across processes
// ("writer.lock", taken without waiting). Lookups take neither: entries
// change only by atomic rename and every read is checked against the
// reference's length and digest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto/secret.h"
#include "shared/foundation/account_records.h"
#include "shared/storage/object_reference.h"

namespace riduve {

class NativeMetadataCache {
 public:
  static constexpr std::size_t maxBytes = 4194304;
  static constexpr std::size_t blockSize = 4096;
  static constexpr std::size_t maxNames = 4096;
  static constexpr std::string_view directoryName = "metadata-ciphertext";
  static constexpr std::string_view lockName = "writer.lock";

  // The objects one collection load read, for the disk.
  struct Batch {
    crypto::Bytes account;
    std::vector<std::pair<crypto::Bytes, crypto::Bytes>> objects;  // (object id, sealed bytes), in read order
    std::size_t byteCount = 0;  // object lengths, each rounded up to 4 KiB

    // Adds the object when the id is 32 bytes, the length 146..65,536 and
    // the rounded total stays within 4 MiB; otherwise changes nothing.
    void append(crypto::ByteView id, crypto::ByteView data);
  };

  enum class EntryKind { entry, temporary };

  // A cache over `directory` / "metadata-ciphertext", or memory only
  // without a directory. Touches nothing on disk.
  explicit NativeMetadataCache(std::optional<std::filesystem::path> directory);
  NativeMetadataCache(const NativeMetadataCache&) = delete;
  NativeMetadataCache& operator=(const NativeMetadataCache&) = delete;

  // The sealed bytes stored for exactly this reference (all five fields) in
  // the table, else, unless the current task is cancelled, from the entry
  // on disk when it matches the reference's length and digest (and then
  // kept in the table). Never fails.
  std::optional<crypto::Bytes> lookup(const NativeObjectReference& reference, crypto::ByteView account);

  // Keeps `bytes` under account + reference id in the table; bytes above
  // 4 MiB are not kept. Never fails.
  void insert(crypto::Bytes bytes, const NativeObjectReference& reference, crypto::ByteView account);

  // Brings the directory in line with `batch`: removes temporaries, entries
  // of other accounts, entries of a bad size and the oldest entries past the
  // budget, then writes each batch object whose entry differs (temporary,
  // fsync, rename), then syncs the directory. Never fails: any problem ends
  // the pass, leaving only complete entries. Does nothing for a memory-only
  // cache, when the current task is cancelled, or while another pass of
  // this process or of another process runs.
  void persist(const Batch& batch);

  // Empties the table, then removes from the directory every entry and
  // temporary the cache recognises as its own ("writer.lock" and other
  // names stay). For a storage whose objects are gone. Never fails: what
  // cannot be opened, listed or removed stays on disk.
  void purge();

  // The table's value bytes, for checks.
  std::size_t memoryByteCount() const;

  // "v1-" + hex account + "-" + hex id.
  static std::string entryName(crypto::ByteView id, crypto::ByteView account);

  // The bytes of entry `name` in the open `directory`: a regular file of
  // the current user, of exactly `length` bytes (146..65,536), whose SHA-256
  // is `digest`. Throws validation ("NativeMetadataCache", 60) otherwise.
  static crypto::Bytes readEntry(std::string_view name, std::int64_t length, crypto::ByteView digest, int directory);

  // Every name in the open `directory`, "." and ".." included. Throws
  // validation ("NativeMetadataCache", 80) for a read error or more than
  // 4,096 names, PosixError EIO when no stream opens.
  static std::vector<std::string> listDirectory(int directory);

  // An entry ("v1", two 64-digit lower-case hex ids, split at "-" with
  // empty pieces dropped), a temporary (".cache-" and a UUID), or nothing.
  static std::optional<EntryKind> classifyEntryName(std::string_view name);

 private:
  struct Stored {
    NativeObjectReference reference;
    crypto::Bytes bytes;
  };

  void runPass(const Batch& batch);

  mutable std::mutex lock_;
  std::mutex persistenceLock_;
  const std::optional<std::filesystem::path> directory_;
  std::map<crypto::Bytes, Stored, BytesOrder> objects_;  // guarded by lock_
  std::size_t byteCount_ = 0;                            // guarded by lock_
};

}  // namespace riduve
