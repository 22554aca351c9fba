// Write access to a journal directory: the held writer lease, the state
// installation that moves "anchor" to a new page tree, and the collection
// of state pages no current state reaches.
//
// Only the holder of the lease installs or collects, one call at a time;
// the journal actor is that holder.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/crypto/secret.h"
#include "shared/fs/journal_store.h"
#include "shared/storage/collection_store.h"

namespace riduve {

class NativeFSJournalWriter {
 public:
  using State = NativeFSJournalRecords::State;
  // Told each durable step; a throw ends the call at that point.
  using Boundary = std::function<void(std::string_view label)>;

  // The installation may already be in force on disk but is not known to
  // be durable: the anchor was renamed and then the hook or the directory
  // sync failed. `error` is that failure.
  struct Uncertain : std::exception {
    explicit Uncertain(std::exception_ptr cause) : error(std::move(cause)) {}
    const char* what() const noexcept override { return "journal installation uncertain"; }
    std::exception_ptr error;
  };

  NativeFSJournalWriter(NativeFSJournalStore journal, std::unique_ptr<NativeFSJournalStore::Lease> lease,
                        std::unique_ptr<NativeCollectionStore> pages)
      : journal_(std::move(journal)), lease_(std::move(lease)), pages_(std::move(pages)) {}
  NativeFSJournalWriter(const NativeFSJournalWriter&) = delete;
  NativeFSJournalWriter& operator=(const NativeFSJournalWriter&) = delete;

  const NativeFSJournalStore& journal() const { return journal_; }
  // The length of the text of the tree this writer installed last; none
  // before its first installation.
  std::optional<std::size_t> installedTextBytes() const {
    return installed_ ? std::optional(installed_->text.size()) : std::nullopt;
  }
  const NativeCollectionStore& pages() const { return *pages_; }

  // Pages that the new state names (a file's new content), saved by the
  // same operation and not yet durable. They are committed with the
  // state's own pages; `durable` is called once they are, before
  // "snapshot-pages", and a throw from it ends the installation there.
  struct Companion {
    NativeCollectionStore::Batch* pages = nullptr;
    std::function<void()> durable;
  };

  // Stores `state` as a page tree and its root id in "anchor-<UUID>", and
  // makes them durable together with `companion`'s pages (all file syncs
  // at once, then the page directories' syncs at once); reports
  // "snapshot-pages", renames "anchor-<UUID>" over "anchor", reports
  // "snapshot-installed" and syncs the directory. So "anchor" never names
  // a page that is not on disk, and the temporary anchor costs no sync
  // round of its own. Returns the root id. Before the rename every
  // failure leaves the old anchor in force (a failed rename is PosixError
  // EIO, the temporary removed) and takes its new pages away again
  // (`companion`'s go with their batch) unless their commit had returned;
  // after it, a failure is
  // Uncertain. Pages of a failed installation that were committed stay
  // until the next collection. A leaf whose
  // bytes are those of a leaf of the last tree this writer installed keeps
  // that leaf's page: that tree's pages stay until a later installation
  // succeeds and its pages are collected.
  //
  // With `changed`, the caller vouches that `state` differs from the state
  // this writer last installed only in the entries of those ids, and holds
  // no id twice: the other entries' texts are taken as they were without a
  // comparison. After a failed installation it is not taken at its word
  // until one succeeds.
  crypto::Bytes install(const State& state, const Boundary& boundary, const Companion& companion,
                        const std::unordered_set<std::uint64_t>* changed = nullptr);
  crypto::Bytes install(const State& state, const Boundary& boundary) { return install(state, boundary, {}); }

  // Deletes the state pages that the tree last installed by this writer
  // does not reach (NativeJournalPages::collectGarbage with its pages known,
  // so nothing is read back); before any installation, those the anchor's
  // tree does not reach, read from disk.
  void collectGarbage() const;
  // collectGarbage in steps, so that the removals wait for the disk
  // without the writer's owner holding still. takeGarbage() (with no
  // installation running) hands over the names of the pages that
  // installations since the last call left unreachable: those of the tree
  // each replaced that the new tree does not share. Anything else, the
  // pages of a failed installation or those a killed process left, takes
  // a listing: takeGarbage() says so once per such event (and at first),
  // as soon as a tree is installed and known to be in force; then list the
  // page directory anywhere (NativeJournalPages::pageNames) and take the
  // names the tree last installed does not reach (unreachable(), again
  // with no installation running). Remove them anywhere
  // (NativeJournalPages::remove): an installation meanwhile saves pages
  // under fresh names and reuses only pages of the tree last installed,
  // none of which is among the names handed over.
  std::vector<std::string> takeGarbage(bool* listing);
  // A removal failed: the next takeGarbage() asks for a listing.
  void noteStrays() { strays_ = true; }
  // Whether what takeGarbage() would hand over is worth a collection of its
  // own now: kGarbageBatch pages or more, or a listing. Each collection
  // ends in a directory sync, which, run after every small change, waits
  // on the disk beside the next change's syncs; gathered, one sync serves
  // many changes, and at most kGarbageBatch unreachable pages wait on disk.
  static constexpr std::size_t kGarbageBatch = 64;
  bool garbageDue() const { return garbage_.size() >= kGarbageBatch || (strays_ && installed_ && !uncertain_); }
  std::vector<std::string> unreachable(const std::vector<std::string>& names) const;

 private:
  NativeFSJournalStore journal_;
  std::unique_ptr<NativeFSJournalStore::Lease> lease_;
  std::unique_ptr<NativeCollectionStore> pages_;
  // The last tree installed, once one is.
  std::optional<NativeCollectionStore::Tree> installed_;
  // The names of installed_'s pages, for the collections.
  std::set<std::string> installedNames_;
  // An installation failed after its rename: the disk may name either tree.
  bool uncertain_ = false;
  // Pages no state reaches that garbage_ does not name may be on disk.
  bool strays_ = true;
  std::vector<std::string> garbage_;
  // The texts of the entries last stored, so an unchanged entry is not
  // encoded again.
  State::EntryTexts entryTexts_;
  // entryTexts_ are those of the state last installed.
  bool textsInstalled_ = false;
};

// Deletes every page file of `pages` that no tree of `keeping` reaches.
// Marking refuses a page deeper than five levels below a root, or one more
// page once 50000 are marked (kPageTreeTooLarge), an inner page with bytes
// or 0 or more than 128 children (kInnerPageShape), a leaf without bytes
// (kLeafPageShape); unreadable pages fail as the store reads them. Only
// names of exactly 64 lower-case hex digits are candidates; one that is not
// a regular file of this user stops the sweep (kSweepRefused), as does a
// failed unlink (kUnlinkFailed) and a failed directory sync
// (kDirectorySync), which runs only when a page was unlinked. Units:
// "NativeCollectionStore". Files deleted before a failure stay deleted.
namespace NativeJournalPages {
constexpr const char* kUnit = "NativeCollectionStore";
constexpr unsigned kPageTreeTooLarge = 86;
constexpr unsigned kInnerPageShape = 90;
constexpr unsigned kLeafPageShape = 92;
constexpr unsigned kSweepRefused = 99;
constexpr unsigned kUnlinkFailed = 100;
constexpr unsigned kDirectorySync = 102;
constexpr std::size_t kMaxMarked = 50000;
constexpr int kMaxDepth = 5;

void collectGarbage(const NativeCollectionStore& pages, const std::vector<crypto::Bytes>& keeping);
// The sweep alone, keeping exactly `marked` (page ids); it syncs the
// directory only when it unlinked a page.
void sweep(const NativeCollectionStore& pages, const std::set<crypto::Bytes>& marked);
// The names in the page directory `directory` that may be pages (64
// lower-case hex digits), in listing order.
std::vector<std::string> pageNames(const std::filesystem::path& directory);
// Unlinks `names` from the page directory `directory` as the sweep does,
// passing over names that are gone already.
void remove(const std::filesystem::path& directory, const std::vector<std::string>& names);
}  // namespace NativeJournalPages

}  // namespace riduve
