// The encrypted, content-addressed page store ("collection-pages").
//
// Large values are kept on disk as trees of small sealed pages. Each page is
// one file, sealed with a key derived from the device's journal key (or its
// epoch key when it has none) and bound to the account and to the name of
// the directory that holds the store; the file's name is the SHA-256 of its
// content. A page therefore can be neither changed nor moved into another
// store without being refused.
//
// Pages are immutable once linked into place and the store never removes
// one; reclaiming unreachable pages is its owner's work. The store takes no
// lock and holds no descriptor between calls, so any number of readers may
// read while one writer saves new pages. Writers that save a tree and then
// publish its root serialise themselves. A caller that reads many pages in
// one go holds the page directory open (Directory) instead of opening its
// path, one component at a time, for every page; one that saves many pages
// for one change saves them as a Batch, durable together.
//
// Failures: refusals are NativeFailure validation ("NativeCollectionStore",
// line) with the line constants below; a page that is neither leaf nor inner
// page in a tree is invalidInput; a page whose JSON does not decode is
// invalidInput; file-system errors of directory creation and of the durable
// write are PosixError; cancellation is Cancelled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "platform/crypto/sha256.h"
#include "platform/fs/file_descriptor.h"
#include "shared/account/device_access.h"

namespace riduve {

namespace NativeProfile {
class FileBatch;
}

class NativeCollectionStore {
 public:
  static constexpr const char* kUnit = "NativeCollectionStore";
  // The check lines of the validation failures.
  static constexpr unsigned kDirectoryRefused = 71;     // missing, not a directory, foreign, shared
  static constexpr unsigned kValueSize = 102;           // stored JSON empty or above 256 MiB
  static constexpr unsigned kPageJsonSize = 86;         // a page's JSON above 65391 bytes
  static constexpr unsigned kPageIDLength = 94;         // id not 32 bytes
  static constexpr unsigned kPageOpen = 97;             // page file does not open
  static constexpr unsigned kPageFileShape = 99;        // not regular, or not 93..65536 bytes
  static constexpr unsigned kPageFileRead = 101;        // short read or read error
  static constexpr unsigned kPageFileChanged = 103;     // changed while read, or digest differs
  static constexpr unsigned kPageSeal = 105;            // the seal does not open
  static constexpr unsigned kPagePlaintextSize = 106;   // plaintext above 65391 bytes
  static constexpr unsigned kTreeShape = 109;           // bad id, too deep, visited twice, too many
  static constexpr unsigned kLeafShape = 112;           // leaf with children, empty, too long, overflow
  static constexpr unsigned kInnerShape = 114;          // inner page with 0 or above 128 children

  static constexpr std::size_t kLeafBytes = 48000;
  static constexpr std::size_t kInnerChildren = 128;
  static constexpr std::size_t kMaxPageJson = 65391;
  static constexpr std::size_t kMinFileBytes = 93;
  static constexpr std::size_t kMaxFileBytes = 65536;
  static constexpr int kMaxDepth = 5;
  static constexpr std::size_t kMaxTreePages = 10000;
  static constexpr std::size_t kMaxValueBytes = 268435456;

  // What a page's file holds besides its JSON: two random values, the
  // nonce and the tag of the seal.
  static constexpr std::uint64_t kSealOverhead = 92;
  // The size of the file of a leaf page holding `bytes` bytes, and of an
  // inner page with `ids` page ids and `empty` empty children (in that
  // order or any other) as Page::encode writes them.
  static constexpr std::uint64_t leafFileBytes(std::uint64_t bytes) {
    return sizeof R"({"bytes":""})" - 1 + (bytes + 2) / 3 * 4 + kSealOverhead;
  }
  static constexpr std::uint64_t innerFileBytes(std::uint64_t ids, std::uint64_t empty) {
    return sizeof R"({"children":[]})" - 1 + ids * 46 + empty * 2 + (ids + empty - 1) + kSealOverhead;
  }
  // The most room on a disk whose files take whole blocks of `block` bytes
  // that store() or storeText() of a text of `textBytes` bytes takes with
  // pages of its own (none kept from a previous tree): its leaves and its
  // inner pages.
  static std::uint64_t treeBytes(std::uint64_t textBytes, std::uint64_t block);

  // One page: a leaf holds `bytes`, an inner page `children` (page ids, in
  // order). A valid page has exactly one of the two; decoding alone does not
  // demand it (the tree reader and the content store do).
  struct Page {
    std::optional<crypto::Bytes> bytes;
    std::optional<std::vector<crypto::Bytes>> children;

    // Compact JSON, "/" not escaped, "bytes" and "children" only when
    // present, byte values in Base64.
    std::string encode() const;
    // The page of a JSON text; invalidInput when it is not an object whose
    // present members are a Base64 string ("bytes") and an array of Base64
    // strings ("children").
    static Page decode(crypto::ByteView json);

    friend bool operator==(const Page&, const Page&) = default;
  };

  // Opens the store in `directory`/"collection-pages", creating the store
  // directory (mode 0700, parents not created) when missing and syncing
  // `directory` then. The store directory must be a directory, not a link,
  // owned by this user and closed to group and others (kDirectoryRefused),
  // and reachable without a symbolic link (NativeSource's failure). Keeps
  // the account id and the effective journal key of `keys`, not the rest.
  NativeCollectionStore(const std::filesystem::path& directory, const NativeDeviceAccess& keys);
  // The same, for a store whose directories were just made: `unsynced`
  // lists directories holding new entries on the way to the store
  // directory that are not durable yet, and a new store directory adds
  // `directory` to them instead of syncing it. Every batch syncs them in
  // its own directory round until one batch has committed, so no page is
  // durable before the path to it is, and a store that is opened and
  // written costs no sync rounds of its own.
  NativeCollectionStore(const std::filesystem::path& directory, const NativeDeviceAccess& keys,
                        std::vector<std::filesystem::path> unsynced);
  NativeCollectionStore(const NativeCollectionStore&) = delete;
  NativeCollectionStore& operator=(const NativeCollectionStore&) = delete;

  // The "collection-pages" directory.
  const std::filesystem::path& directory() const { return directory_; }
  // Whether the directories on the way to the store are durable: none of
  // `unsynced` is left for a batch to sync. A store opened again later
  // takes existing directories as durable, so only such a store may be
  // closed and opened again.
  bool pathDurable() const;
  // Label, account id and the containing directory's name.
  const crypto::Bytes& context() const { return context_; }

  // The page directory, opened once without following a link on its path
  // (NativeSource's failures) and held for the reads of one operation.
  class Directory {
   public:
    explicit Directory(const NativeCollectionStore& store);
    int descriptor() const { return descriptor_.get(); }

   private:
    posix::FileDescriptor descriptor_;
  };

  // Pages saved for one change: add() seals a page and writes it under a
  // temporary name, commit() makes every page of the batch durable at once
  // (their syncs in parallel, each linked to its name after its own sync,
  // then one directory sync). Nothing durable may name a page of the batch
  // before commit() returns. A batch dropped without commit() removes its
  // temporaries; pages it had already linked stay for the owner's sweep.
  class Batch {
   public:
    explicit Batch(const NativeCollectionStore& store);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // The page's id (SHA-256 of its file).
    crypto::Bytes add(const Page& page);
    // The same for a page already written as JSON (which may hold secrets).
    crypto::Bytes addText(std::string_view json);
    // The ids of `pages`, added in their order as add() would add them; the
    // pages are sealed and hashed on several threads at once.
    std::vector<crypto::Bytes> addAll(std::span<const Page> pages);
    // Pages added so far.
    std::size_t size() const { return count_; }
    void commit();
    // The files of the batch, to commit them together with others
    // (NativeProfile::FileBatch::commitTogether) instead of commit().
    NativeProfile::FileBatch& files() { return *files_; }

   private:
    const NativeCollectionStore& store_;
    std::unique_ptr<NativeProfile::FileBatch> files_;
    std::size_t count_ = 0;
  };

  // Seals `page` with fresh random values and writes it create-only and
  // durably; returns its id (SHA-256 of the file). Saving equal pages twice
  // gives two files.
  crypto::Bytes save(const Page& page) const;

  // The page of `id`, read by descriptor and checked against its id before
  // it is opened; the first form opens the page directory for this read.
  Page readPage(crypto::ByteView id) const;
  Page readPage(crypto::ByteView id, const Directory& directory) const;
  // Asks the system to start reading the file of the page of `id` into its
  // cache, without waiting for it, so a readPage soon after finds it there.
  // Nothing is checked and nothing fails: a missing or odd file is passed
  // over, and readPage checks what it reads.
  void prefetchPage(crypto::ByteView id, const Directory& directory) const noexcept;

  // Appends the content of the tree at `id` (depth first) to `output`,
  // recording every page in `visited`.
  void appendTree(crypto::ByteView id, int depth, std::set<crypto::Digest>& visited,
                  crypto::SecretText& output) const;
  void appendTree(crypto::ByteView id, int depth, std::set<crypto::Digest>& visited, crypto::SecretText& output,
                  const Directory& directory) const;

  // Stores the value's JSON (keys sorted, as the platform encoder writes
  // it) as leaves of 48000 bytes under inner pages of 128 children, always
  // with an inner root; returns the root id once every page of the tree and
  // the directory are synced (one directory sync for the whole tree).
  // Checks for cancellation before every leaf; a store that fails leaves
  // the pages it linked.
  crypto::Bytes store(const nlohmann::json& value) const;
  crypto::Bytes store(const nlohmann::ordered_json& value) const;

  // A stored tree as its writer knows it: the root, every page of the
  // tree, the page of each leaf by the digest of the leaf's bytes, and the
  // text stored with its leaves' pages and digests in order.
  struct Tree {
    crypto::Bytes root;
    std::set<crypto::Bytes> pages;
    std::map<crypto::Digest, crypto::Bytes> leaves;
    crypto::SecretText text;
    std::vector<crypto::Bytes> leafPages;
    std::vector<crypto::Digest> leafDigests;
  };
  // The value of the tree at `root`.
  nlohmann::json load(crypto::ByteView root) const;

  // The same for a value already written as JSON text, which may hold
  // secrets: the leaves' bytes and the pages' plaintext stay in wiping
  // buffers, and loadText returns the text unparsed.
  crypto::Bytes storeText(std::string_view json) const;
  crypto::SecretText loadText(crypto::ByteView root) const;
  // Stores as storeText(json) does, but a leaf whose bytes equal a leaf of
  // `previous` takes that leaf's page instead of a new one (each page at
  // most once in the tree); a slice equal to the one at the same offset of
  // `previous` is not even hashed again. `previous` must be a tree whose pages are all
  // still in the store; its pages are no more durable than it is.
  Tree storeText(std::string_view json, const Tree* previous) const;
  // The same with the new pages added to `batch` and not committed: the
  // caller commits the batch before anything durable names the root. The
  // text is moved into the tree rather than copied: a journal's is its
  // whole state, written again on every change.
  Tree storeText(crypto::SecretText&& json, const Tree* previous, Batch& batch) const;

  // Seals and opens page file bytes under `key` and `context`, without the
  // file system (the fuzz target and the tests use these). sealText seals
  // a page's JSON as given; openText returns it unparsed.
  static crypto::Bytes sealPage(const Page& page, crypto::ByteView key, crypto::ByteView context);
  static Page openPage(crypto::ByteView file, crypto::ByteView key, crypto::ByteView context);
  static crypto::Bytes sealText(std::string_view json, crypto::ByteView key, crypto::ByteView context);
  static crypto::SecretBytes openText(crypto::ByteView file, crypto::ByteView key, crypto::ByteView context);

 private:
  // Seals the page whose JSON is `json` and adds it to `batch`; returns its
  // id.
  crypto::Bytes saveInto(NativeProfile::FileBatch& batch, std::string_view json) const;
  // The sealed file of the page whose JSON is `json`, and its id.
  std::pair<crypto::Bytes, crypto::Bytes> seal(std::string_view json) const;
  // The plaintext of the page of `id`, checked as readPage checks it.
  crypto::SecretBytes readPlaintext(crypto::ByteView id, const Directory& directory) const;

  NativeCollectionStore(const std::filesystem::path& directory, const NativeDeviceAccess& keys,
                        std::optional<std::vector<std::filesystem::path>> unsynced);

  // The directories still to sync with the next batch (see above); a
  // batch may commit on another thread than the one that opened it.
  struct Unsynced {
    std::mutex mutex;
    std::vector<std::filesystem::path> directories;
  };

  std::filesystem::path directory_;
  crypto::SecretBytes key_;
  crypto::Bytes context_;
  std::shared_ptr<Unsynced> unsynced_ = std::make_shared<Unsynced>();
};

}  // namespace riduve
