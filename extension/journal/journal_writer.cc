/*
 * Moves a journal from one stored state to the next and deletes the pages left behind. An
 * installation encodes the state, stores it as a page tree that shares leaves with the previous
 * one, commits everything in one go and then renames the anchor. Only after the directory sync
 * does the writer's memory switch to the new tree; the names that dropped out become garbage for a
 * later collection. Collection either takes those names or compares a directory listing with the
 * installed tree, and gives way while an installation's outcome is unknown.
 */
#include "extension/journal/journal_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "platform/fs/file_descriptor.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_source.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/uuid.h"
#include "shared/storage/metadata_cache.h"

namespace riduve {

namespace {

// Page files are named by the hex form of their id. Both the listing and the removal filter
// through this, so temporaries and other files in the directory are never candidates.
bool isPageName(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

crypto::Bytes NativeFSJournalWriter::install(const State& state, const Boundary& boundary,
                                             const Companion& companion,
                                             const std::unordered_set<std::uint64_t>* changed) {
  // Until the new tree is in force, its pages are strays.
  const bool straysBefore = std::exchange(strays_, true);
  // Until it is, the texts are those of neither state.
  const bool textsInstalled = std::exchange(textsInstalled_, false);
  NativeCollectionStore::Batch pages(*pages_);
  // The texts are those of the tree installed last, whose text is the one
  // they were last encoded into.
  const bool vouched = textsInstalled && changed && installed_;
  NativeCollectionStore::Tree tree =
      pages_->storeText(state.encode(entryTexts_, vouched ? changed : nullptr,
                                     vouched ? std::string_view(installed_->text) : std::string_view()),
                        installed_ ? &*installed_ : nullptr, pages);
  // Copied now because the tree is moved into installed_ before the return.
  const crypto::Bytes root = tree.root;

  // The temporary anchor is synced with the pages; its own name needs no
  // directory sync, as the rename below is synced before it counts.
  const auto& directory = journal_.directory();
  const std::string temporary = std::string(NativeFSJournalStore::kAnchorName) + "-" + Uuid::random().text();
  // Cleans up on every way out. After a successful rename the temporary name no longer exists and
  // the unlink does nothing.
  struct RemoveTemporary {
    std::filesystem::path path;
    ~RemoveTemporary() { ::unlink(path.c_str()); }
  } removeTemporary{directory / temporary};
  NativeProfile::FileBatch anchor(directory, NativeProfile::FileBatch::Names::leftToCaller);
  anchor.add(root, temporary);
  std::vector<NativeProfile::FileBatch*> together;
  if (companion.pages && companion.pages->size() > 0) together.push_back(&companion.pages->files());
  together.push_back(&pages.files());
  together.push_back(&anchor);
  NativeProfile::FileBatch::commitTogether(together);
  if (companion.durable) companion.durable();
  if (boundary) boundary("snapshot-pages");

  if (::rename((directory / temporary).c_str(), (directory / NativeFSJournalStore::kAnchorName).c_str()) != 0) {
    throw PosixError(EIO, "rename anchor");
  }
  // From the rename on, a throwing hook and a failed sync are the same case: the new anchor is
  // visible but may not survive a crash.
  std::exception_ptr failure;
  try {
    if (boundary) boundary("snapshot-installed");
    NativeProfile::syncDirectory(directory);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // installed_ and its names stay those of the old tree, and no garbage is handed out by
    // listing, since the disk may name either tree.
    uncertain_ = true;
    throw Uncertain(failure);
  }
  std::set<std::string> names;
  for (const auto& page : tree.pages) names.insert(NativeProfile::hex(page));
  // If the old tree had pages A, B, C and the new one has A, D, then B and C are added here. Names
  // pile up over several installations until takeGarbage hands them over.
  for (const auto& name : installedNames_) {
    if (!names.contains(name)) garbage_.push_back(name);
  }
  installedNames_ = std::move(names);
  installed_ = std::move(tree);
  // An uncertain installation before this one may have left its tree.
  strays_ = straysBefore || uncertain_;
  // Cleared only after strays_ has taken it into account; the other order would forget the pages
  // of the uncertain tree.
  uncertain_ = false;
  textsInstalled_ = true;
  return root;
}

std::vector<std::string> NativeFSJournalWriter::takeGarbage(bool* listing) {
  *listing = strays_ && installed_ && !uncertain_;
  // The flag is dropped only when a listing is really asked for, so a request that cannot be met
  // yet is kept for a later call.
  if (*listing) strays_ = false;
  return std::exchange(garbage_, {});
}

// Leaves garbage_ and strays_ untouched. A name deleted here may still be handed over later;
// remove() passes over it as already gone.
void NativeFSJournalWriter::collectGarbage() const {
  if (installed_) {
    NativeJournalPages::sweep(*pages_, installed_->pages);
  } else {
    NativeJournalPages::collectGarbage(*pages_, {journal_.readAnchor()});
  }
}

std::vector<std::string> NativeFSJournalWriter::unreachable(const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  // An empty answer means nothing may be deleted: without one known tree in force, no name can be
  // judged unreachable.
  if (!installed_ || uncertain_) return out;
  for (const auto& name : names) {
    if (isPageName(name) && !installedNames_.contains(name)) out.push_back(name);
  }
  return out;
}

namespace NativeJournalPages {

namespace {

void mark(const NativeCollectionStore& pages, const crypto::Bytes& id, int depth, std::set<crypto::Bytes>& marked) {
  if (depth > kMaxDepth || marked.size() > kMaxMarked) throw NativeFailure::validation(kUnit, kPageTreeTooLarge);
  // A page shared by several parents or roots is read and descended into once.
  if (!marked.insert(id).second) return;
  const auto page = pages.readPage(id);
  if (page.children) {
    if (page.bytes || page.children->empty() || page.children->size() > NativeCollectionStore::kInnerChildren) {
      throw NativeFailure::validation(kUnit, kInnerPageShape);
    }
    for (const auto& child : *page.children) mark(pages, child, depth + 1, marked);
  } else if (!page.bytes) {
    throw NativeFailure::validation(kUnit, kLeafPageShape);
  }
}

}  // namespace

void collectGarbage(const NativeCollectionStore& pages, const std::vector<crypto::Bytes>& keeping) {
  std::set<crypto::Bytes> marked;
  // All marking ends before the first deletion, so a tree that cannot be read throws here with
  // every page still in place.
  for (const auto& root : keeping) mark(pages, root, 0, marked);
  sweep(pages, marked);
}

void sweep(const NativeCollectionStore& pages, const std::set<crypto::Bytes>& marked) {
  std::set<std::string> kept;
  for (const auto& id : marked) kept.insert(NativeProfile::hex(id));
  std::vector<std::string> names = pageNames(pages.directory());
  std::erase_if(names, [&](const std::string& name) { return kept.contains(name); });
  remove(pages.directory(), names);
}

std::vector<std::string> pageNames(const std::filesystem::path& directory) {
  const posix::FileDescriptor opened(NativeSource::openDirectory(directory, true));
  std::vector<std::string> names = NativeMetadataCache::listDirectory(opened.get());
  std::erase_if(names, [](const std::string& name) { return !isPageName(name); });
  return names;
}

void remove(const std::filesystem::path& path, const std::vector<std::string>& names) {
  if (names.empty()) return;
  const posix::FileDescriptor directory(NativeSource::openDirectory(path, true));
  const uid_t owner = ::geteuid();
  bool unlinked = false;
  for (const auto& name : names) {
    // Checked again although pageNames filters too, since callers may pass names from elsewhere.
    if (!isPageName(name)) continue;
    struct stat status {};
    // Looks at the entry itself, so a symbolic link is refused as not regular instead of being
    // judged by its target.
    if (::fstatat(directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw NativeFailure::validation(kUnit, kSweepRefused);
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != owner) throw NativeFailure::validation(kUnit, kSweepRefused);
    if (::unlinkat(directory.get(), name.c_str(), 0) != 0) {
      // The file can vanish between the check and the unlink; that is the wanted result, not a
      // failure.
      if (errno == ENOENT) continue;
      throw NativeFailure::validation(kUnit, kUnlinkFailed);
    }
    unlinked = true;
  }
  // Nothing unlinked, nothing to make durable.
  if (unlinked && !NativeProfile::syncDirectory(directory.get())) {
    throw NativeFailure::validation(kUnit, kDirectorySync);
  }
}

}  // namespace NativeJournalPages

}  // namespace riduve
