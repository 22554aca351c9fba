/*
 * Keeps long texts as trees of small encrypted files, each named by the SHA-256 of its sealed
 * content. Storing cuts a text into leaves of kLeafBytes, seals each one, then stacks inner pages
 * that list child ids until one root id remains; loading walks from that root, depth first, and
 * joins the leaves. Writes go through a Batch, and an id can be relied on only once the batch has
 * committed. Sealing uses fresh randomness, so equal texts get different ids, and sharing between
 * two trees works by comparing leaf plaintext with the previous Tree. Reads check file shape,
 * digest, seal and tree limits in that order.
 */
#include "shared/storage/collection_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/safe_fs.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/sha256.h"
#include "platform/runtime/task.h"
#include "shared/account/signature_batch.h"
#include "shared/foundation/base64.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/json_fields.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_secrets.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_source.h"
#include "shared/foundation/posix_error.h"

namespace riduve {

namespace {

namespace fs = std::filesystem;
using crypto::ByteView;
using crypto::Bytes;

constexpr const char* kStoreName = "collection-pages";
// Includes its trailing zero byte: 33 bytes.
constexpr char kContextLabel[] = "Riduve native collection page v1";
// The length of both random values at the front of a page file; sealText and openText must agree
// on it, and the static_assert on kSealOverhead ties it to the file size limits.
constexpr std::size_t kRandomLength = 32;

// Throws, so the checks below need no else branch: code after a refused condition can rely on the
// opposite.
[[noreturn]] void refuse(unsigned line) { throw NativeFailure::validation(NativeCollectionStore::kUnit, line); }

using Descriptor = core::fs::FileDescriptor;

// The last component of `directory`, ignoring trailing separators.
std::string containingName(const fs::path& directory) {
  auto normal = directory.lexically_normal();
  // A trailing separator leaves an empty filename: "/a/b/" has none, its parent path is "/a/b",
  // and the result is "b", the same as for "/a/b". Without this step the two spellings would give
  // different contexts, and pages sealed under one would not open under the other.
  if (normal.filename().empty()) normal = normal.parent_path();
  return normal.filename().string();
}

// Derives a separate AES key for each page: the file's second random value is the salt, and the
// associated data is the HKDF info. A page opened under another context therefore gets another key
// as well as other associated data.
crypto::SecretBytes pageKey(ByteView key, ByteView salt, ByteView aad) {
  return crypto::hkdf_sha256(key, salt, aad, crypto::kAeadKeySize);
}

// The store's context followed by the page's first random value. Sealing and opening must build it
// identically, byte for byte.
Bytes associatedData(ByteView context, ByteView r1) {
  Bytes aad(context.begin(), context.end());
  aad.insert(aad.end(), r1.begin(), r1.end());
  return aad;
}

nlohmann::json parsed(std::string_view json) {
  try {
    return readJson(json);
  } catch (const JsonReadError&) {
    // Turns the reader's own error into NativeFailure, the kind of failure the callers of this
    // store handle.
    throw NativeFailure::invalidInput();
  }
}

nlohmann::json parsed(ByteView json) {
  return parsed(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

// A leaf page's JSON, as Page::encode writes it, in a wiping text.
crypto::SecretText leafJson(std::string_view bytes) {
  crypto::SecretText json;
  // The fixed text around the Base64 takes 12 characters, so 16 is enough, and the Base64 takes
  // four characters for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8. With the room
  // reserved up front the text does not have to move while it grows.
  json.reserve(16 + (bytes.size() + 2) / 3 * 4);
  json += "{\"bytes\":\"";
  appendBase64(json, crypto::bytes_of(bytes));
  json += "\"}";
  return json;
}

// The Base64 text of a byte value, for decodeCompact: any other value of
// the member is invalid there, as it is in the JSON reader.
Bytes compactBytes(std::string_view text) {
  auto bytes = base64Decode(text);
  if (!bytes) throw NativeFailure::invalidInput();
  return std::move(*bytes);
}

// Takes `prefix` off the front of `text`.
bool consume(std::string_view& text, std::string_view prefix) {
  // On a mismatch `text` stays as it was, so the caller can try another prefix.
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// A string's text up to its closing quote, taken off `text` with the quote;
// none when it holds an escape or has no end (the JSON reader decides).
std::optional<std::string_view> plainString(std::string_view& text) {
  const auto end = text.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  const auto value = text.substr(0, end);
  // The first quote may itself be an escaped one, but then the backslash before it lies inside
  // `value`, so this check catches that case too. `text` is shortened only on success.
  if (value.find('\\') != std::string_view::npos) return std::nullopt;
  text.remove_prefix(end + 1);
  return value;
}

// The page of a JSON text exactly as Page::encode writes a leaf or an
// inner page, decoded without the JSON reader: pages are read on every
// read of a file and the reader spends far longer on a 44 KB string than
// the decryption. Any other text is left to the reader (none), so both
// accept and refuse the same texts.
std::optional<NativeCollectionStore::Page> decodeCompact(std::string_view text) {
  using Page = NativeCollectionStore::Page;
  if (consume(text, R"({"bytes":")")) {
    const auto value = plainString(text);
    // Anything after the value, even white space or a second member, sends the whole text to the
    // JSON reader.
    if (!value || text != "}") return std::nullopt;
    return Page{compactBytes(*value), std::nullopt};
  }
  if (!consume(text, R"({"children":[)")) return std::nullopt;
  std::vector<std::string_view> values;
  // An empty list is accepted here as a page with no children; it is appendTree that refuses such
  // a page.
  if (!consume(text, "]")) {
    do {
      // Also reached after a comma, so a trailing comma as in ["x",] fails here and is left to the
      // reader.
      if (!consume(text, "\"")) return std::nullopt;
      const auto value = plainString(text);
      if (!value) return std::nullopt;
      values.push_back(*value);
    } while (consume(text, ","));
    if (!consume(text, "]")) return std::nullopt;
  }
  if (text != "}") return std::nullopt;
  std::vector<Bytes> children;
  children.reserve(values.size());
  // Decoding waits until the whole text has matched. From here on bad Base64 throws, where a
  // mismatch of shape would have returned none.
  for (const auto value : values) children.push_back(compactBytes(value));
  return Page{std::nullopt, std::move(children)};
}

// Compares size, modification time and change time down to the nanosecond, so that readPlaintext
// notices a file written to while it was being read.
bool sameStatus(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

// Writes only the members that are set. decodeCompact recognises exactly this output, so a change
// of member names or spacing here sends each read through the slower JSON reader.
std::string NativeCollectionStore::Page::encode() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (bytes) json["bytes"] = jsonfield::bytesValue(*bytes);
  if (children) json["children"] = jsonfield::bytesListValue(*children);
  return canonicalJson(json);
}

static_assert(NativeCollectionStore::kSealOverhead ==
              2 * kRandomLength + crypto::kAeadNonceSize + crypto::kAeadTagSize);

// The disk room for the tree of a text, each page file rounded up by roomOnDisk. Inner pages are
// counted as full even when they hold fewer children, so the result leans high rather than low.
std::uint64_t NativeCollectionStore::treeBytes(std::uint64_t textBytes, std::uint64_t block) {
  // Whole leaves, then the rest in a last one.
  std::uint64_t pages = textBytes / kLeafBytes;
  std::uint64_t bytes = pages * NativeProfile::roomOnDisk(leafFileBytes(kLeafBytes), block);
  // An empty text still counts as one leaf.
  if (textBytes % kLeafBytes != 0 || pages == 0) {
    ++pages;
    bytes += NativeProfile::roomOnDisk(leafFileBytes(textBytes % kLeafBytes), block);
  }
  // Runs at least once, because storeText puts an inner page above even a single leaf. With
  // kInnerChildren + 1 leaves the first round counts 2 inner pages and the second counts 1, the
  // root.
  do {
    pages = (pages + kInnerChildren - 1) / kInnerChildren;
    bytes += pages * NativeProfile::roomOnDisk(innerFileBytes(kInnerChildren, 0), block);
  } while (pages > 1);
  return bytes;
}

NativeCollectionStore::Page NativeCollectionStore::Page::decode(ByteView json) {
  if (auto page = decodeCompact(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()))) {
    return std::move(*page);
  }
  nlohmann::json value = parsed(json);
  Page page;
  page.bytes = jsonfield::optionalBytes(jsonfield::object(value), "bytes");
  if (auto* children = jsonfield::member(value, "children")) page.children = jsonfield::bytesList(*children);
  return page;
}

// Without a list of unsynced directories the constructor syncs the parent itself when it creates
// the page directory.
NativeCollectionStore::NativeCollectionStore(const fs::path& directory, const NativeDeviceAccess& keys)
    : NativeCollectionStore(directory, keys, std::nullopt) {}

// With a list, even an empty one, no sync happens here: the listed directories, and the parent if
// the page directory is new, are left to a later Batch.
NativeCollectionStore::NativeCollectionStore(const fs::path& directory, const NativeDeviceAccess& keys,
                                             std::vector<fs::path> unsynced)
    : NativeCollectionStore(directory, keys, std::optional(std::move(unsynced))) {}

NativeCollectionStore::NativeCollectionStore(const fs::path& directory, const NativeDeviceAccess& keys,
                                             std::optional<std::vector<fs::path>> unsynced)
    : directory_(directory / kStoreName), key_(keys.effectiveJournalKey().copy()) {
  // The context ties each page to the label, the account and the name of the directory that holds
  // the store. Renaming that directory makes the pages already in it fail to open.
  NativeByteWriter context;
  context.append(ByteView(reinterpret_cast<const std::uint8_t*>(kContextLabel), sizeof kContextLabel));
  context.append(keys.identity.account);
  context.append(std::string_view(containingName(directory)));
  context_ = context.take();

  // An existing directory is not an error; whether it is acceptable is decided by the checks
  // below. A new one is durable only after its parent has been synced, now or with the first
  // batch.
  if (::mkdir(directory_.c_str(), 0700) == 0) {
    if (unsynced) {
      unsynced->push_back(directory);
    } else {
      NativeProfile::syncDirectory(directory);
    }
  } else if (errno != EEXIST) {
    throwErrno("mkdir");
  }
  if (unsynced) unsynced_->directories = std::move(*unsynced);
  // lstat does not follow a symbolic link, so a link in place of the directory is refused. The
  // directory must belong to the effective user and give group and others nothing: 0700 passes,
  // 0750 does not, since 0750 & 077 is 050.
  struct stat status {};
  if (::lstat(directory_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & 077) != 0) {
    refuse(kDirectoryRefused);
  }
  // Opened only to fail early: the descriptor is released when the constructor ends, and readers
  // open their own.
  Descriptor walk(NativeSource::openDirectory(directory_, true));
}

Bytes NativeCollectionStore::sealPage(const Page& page, ByteView key, ByteView context) {
  return sealText(page.encode(), key, context);
}

Bytes NativeCollectionStore::sealText(std::string_view json, ByteView key, ByteView context) {
  // Checked before any sealing, so a text too long for a page leaves nothing behind.
  if (json.size() > kMaxPageJson) refuse(kPageJsonSize);
  auto r1 = NativeProfile::randomBytes(kRandomLength);
  auto r2 = NativeProfile::randomBytes(kRandomLength);
  auto nonce = NativeProfile::randomBytes(crypto::kAeadNonceSize);
  auto aad = associatedData(context, r1);
  auto sealed = crypto::aead_seal(crypto::AeadAlgorithm::aes_256_gcm, pageKey(key, r2, aad), nonce, aad,
                                  crypto::bytes_of(json));
  // The file layout is first random value, second random value, nonce, then the sealed text.
  // openText reads the parts back in this order.
  NativeByteWriter file;
  file.append(r1);
  file.append(r2);
  file.append(nonce);
  file.append(sealed);
  return file.take();
}

NativeCollectionStore::Page NativeCollectionStore::openPage(ByteView file, ByteView key, ByteView context) {
  return Page::decode(openText(file, key, context));
}

crypto::SecretBytes NativeCollectionStore::openText(ByteView file, ByteView key, ByteView context) {
  // The views point into `file`, which must stay alive until the page is opened. A file too short
  // for the fixed parts fails in the reader.
  NativeByteReader reader(file);
  auto r1 = reader.readView(kRandomLength);
  auto r2 = reader.readView(kRandomLength);
  auto nonce = reader.readView(crypto::kAeadNonceSize);
  auto sealed = reader.readView(static_cast<std::int64_t>(reader.remaining()));
  auto aad = associatedData(context, r1);
  auto plain = crypto::aead_open(crypto::AeadAlgorithm::aes_256_gcm, pageKey(key, r2, aad), nonce, aad, sealed);
  // A wrong key, a wrong context and altered bytes all end here and cannot be told apart.
  if (!plain) refuse(kPageSeal);
  if (plain->size() > kMaxPageJson) refuse(kPagePlaintextSize);
  return std::move(*plain);
}

// Holds one open descriptor, so that a walk over many pages opens each by name relative to it and
// stays in the same directory even if the path changes meanwhile.
NativeCollectionStore::Directory::Directory(const NativeCollectionStore& store)
    : descriptor_(NativeSource::openDirectory(store.directory_, true)) {}

NativeCollectionStore::Batch::Batch(const NativeCollectionStore& store)
    : store_(store), files_(std::make_unique<NativeProfile::FileBatch>(store.directory_)) {
  std::vector<fs::path> unsynced;
  {
    // The list is copied under the lock so that the lock is not held during file work.
    const std::lock_guard lock(store.unsynced_->mutex);
    unsynced = store.unsynced_->directories;
  }
  if (unsynced.empty()) return;
  // The callback captures the shared state rather than the store. Until it has run, pathDurable
  // stays false and later batches take the same directories again.
  files_->syncAlso(std::move(unsynced), [pending = store.unsynced_] {
    const std::lock_guard lock(pending->mutex);
    pending->directories.clear();
  });
}

bool NativeCollectionStore::pathDurable() const {
  const std::lock_guard lock(unsynced_->mutex);
  return unsynced_->directories.empty();
}

NativeCollectionStore::Batch::~Batch() = default;

Bytes NativeCollectionStore::Batch::add(const Page& page) { return addText(page.encode()); }

// The id is returned before the file is durable; callers must commit before they let anything
// refer to it.
Bytes NativeCollectionStore::Batch::addText(std::string_view json) {
  auto id = store_.saveInto(*files_, json);
  ++count_;
  return id;
}

std::vector<Bytes> NativeCollectionStore::Batch::addAll(std::span<const Page> pages) {
  // Sealing, encoding and hashing take most of a large write's time and
  // need nothing from the other pages; the files are still written in
  // order, so the batch holds them as add() would.
  std::vector<std::pair<Bytes, Bytes>> sealed(pages.size());
  // Each task writes only its own element of `sealed`, which was sized beforehand, so the tasks
  // need no lock.
  forEachInParallel(pages.size(), [&](std::size_t i) { sealed[i] = store_.seal(pages[i].encode()); });
  std::vector<Bytes> ids;
  ids.reserve(pages.size());
  for (auto& [file, id] : sealed) {
    files_->add(file, NativeProfile::hex(id));
    ++count_;
    // Frees each sealed file once it has been handed over, instead of keeping them all until the
    // loop ends.
    file = Bytes{};
    ids.push_back(std::move(id));
  }
  return ids;
}

void NativeCollectionStore::Batch::commit() { files_->commit(); }

Bytes NativeCollectionStore::save(const Page& page) const {
  Batch batch(*this);
  auto id = batch.add(page);
  batch.commit();
  return id;
}

Bytes NativeCollectionStore::saveInto(NativeProfile::FileBatch& batch, std::string_view json) const {
  auto [file, id] = seal(json);
  batch.add(file, NativeProfile::hex(id));
  return id;
}

// The id is the digest of the sealed file, not of the text, so readPlaintext can check a file
// against its name before it decrypts anything.
std::pair<Bytes, Bytes> NativeCollectionStore::seal(std::string_view json) const {
  auto file = sealText(json, key_, context_);
  auto digest = crypto::sha256(file);
  return {std::move(file), Bytes(digest.begin(), digest.end())};
}

NativeCollectionStore::Page NativeCollectionStore::readPage(ByteView id) const {
  // Checked here as well as in readPlaintext, so that a malformed id is refused before the
  // directory is opened.
  if (id.size() != 32) refuse(kPageIDLength);
  return readPage(id, Directory(*this));
}

NativeCollectionStore::Page NativeCollectionStore::readPage(ByteView id, const Directory& directory) const {
  return Page::decode(readPlaintext(id, directory));
}

// Asks the kernel to start reading the whole file (offset 0, length 0). A malformed id or a
// missing file is passed over silently, and the later read reports it.
void NativeCollectionStore::prefetchPage(ByteView id, const Directory& directory) const noexcept {
  if (id.size() != 32) return;
  try {
    const Descriptor fd(::openat(directory.descriptor(), NativeProfile::hex(id).c_str(),
                                 O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_WILLNEED);
  } catch (...) {
    // Only a hint: the read that needs the page reads it anyway.
  }
}

crypto::SecretBytes NativeCollectionStore::readPlaintext(ByteView id, const Directory& directory) const {
  if (id.size() != 32) refuse(kPageIDLength);
  auto name = NativeProfile::hex(id);
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO,
  // which the regular file check then refuses.
  Descriptor fd(::openat(directory.descriptor(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) refuse(kPageOpen);
  struct stat before {};
  // The size limits are applied before the buffer is allocated, so an oversized file cannot cause
  // a large allocation.
  if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) ||
      before.st_size < static_cast<off_t>(kMinFileBytes) || before.st_size > static_cast<off_t>(kMaxFileBytes)) {
    refuse(kPageFileShape);
  }
  Bytes file(static_cast<std::size_t>(before.st_size));
  std::size_t filled = 0;
  while (filled < file.size()) {
    ssize_t got = ::read(fd.get(), file.data() + filled, file.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 means the file ended before the size fstat gave, which is refused like a read
    // error.
    if (got <= 0) refuse(kPageFileRead);
    filled += static_cast<std::size_t>(got);
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || !sameStatus(before, after)) refuse(kPageFileChanged);
  // Catches a change the times do not show, and a file stored under the wrong name.
  auto digest = crypto::sha256(file);
  if (!crypto::constant_time_equal(digest, id)) refuse(kPageFileChanged);
  return openText(file, key_, context_);
}

void NativeCollectionStore::appendTree(ByteView id, int depth, std::set<crypto::Digest>& visited,
                                       crypto::SecretText& output) const {
  appendTree(id, depth, visited, output, Directory(*this));
}

void NativeCollectionStore::appendTree(ByteView id, int depth, std::set<crypto::Digest>& visited,
                                       crypto::SecretText& output, const Directory& directory) const {
  // The root has depth 0, so a tree may have kMaxDepth + 1 levels.
  if (id.size() != 32 || depth > kMaxDepth) refuse(kTreeShape);
  crypto::Digest key;
  std::copy(id.begin(), id.end(), key.begin());
  // `visited` is shared by the whole walk, so a page that occurs twice is refused even between
  // siblings, not only in a cycle. This is why storeText must not use a page twice. The count
  // includes the page just inserted, so exactly kMaxTreePages pages are allowed.
  if (!visited.insert(key).second || visited.size() > kMaxTreePages) refuse(kTreeShape);
  // A leaf's bytes are a slice of the stored text, which may hold secrets:
  // they are moved out of the page's JSON into a wiping buffer before the
  // rest is parsed.
  const crypto::SecretBytes plain = readPlaintext(id, directory);
  crypto::SecretText json(reinterpret_cast<const char*>(plain.data()), plain.size());
  JsonSecrets secrets;
  secrets.expect({"bytes"});
  WipedJson read;
  try {
    read = readJson(json, secrets);
  } catch (const JsonReadError&) {
    throw NativeFailure::invalidInput();
  }
  const nlohmann::json& page = *read;
  const auto* children = jsonfield::member(page, "children");
  if (jsonfield::member(page, "bytes") != nullptr) {
    const crypto::SecretBytes bytes = secrets.take({"bytes"});
    // A leaf must hold bytes and no children. The subtraction cannot wrap when the walk starts
    // with an empty output, because each append keeps the output within kMaxValueBytes.
    if (children != nullptr || bytes.empty() || bytes.size() > kLeafBytes ||
        bytes.size() > kMaxValueBytes - output.size()) {
      refuse(kLeafShape);
    }
    output.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return;
  }
  if (children == nullptr) throw NativeFailure::invalidInput();
  const std::vector<Bytes> ids = jsonfield::bytesList(*children);
  if (ids.empty() || ids.size() > kInnerChildren) refuse(kInnerShape);
  // Visiting the children in list order puts the leaves back in the order of the text.
  for (const auto& child : ids) appendTree(child, depth + 1, visited, output, directory);
}

// Sorted keys give equal values the same text whatever order their members were added in, which is
// what lets leaves match those of an earlier tree.
Bytes NativeCollectionStore::store(const nlohmann::json& value) const {
  return storeText(platformJson(value, JsonKeyOrder::sorted));
}

Bytes NativeCollectionStore::store(const nlohmann::ordered_json& value) const {
  return storeText(platformJson(value, JsonKeyOrder::sorted));
}

Bytes NativeCollectionStore::storeText(std::string_view json) const { return storeText(json, nullptr).root; }

NativeCollectionStore::Tree NativeCollectionStore::storeText(std::string_view json, const Tree* previous) const {
  // Every new page of the tree is synced and linked before the directory is
  // synced once, and only then is the root returned: whoever names the root
  // afterwards (the journal's anchor) names pages that are all on disk. A
  // reused leaf is a page of the previous tree, on disk since that tree was.
  Batch batch(*this);
  Tree tree = storeText(crypto::SecretText(json), previous, batch);
  batch.commit();
  return tree;
}

NativeCollectionStore::Tree NativeCollectionStore::storeText(crypto::SecretText&& text, const Tree* previous,
                                                             Batch& batch) const {
  // A view into `text`, valid only until `text` is moved into the tree after the leaf loop.
  const std::string_view json = text;
  if (json.empty() || json.size() > kMaxValueBytes) refuse(kValueSize);
  // A leaf's bytes are a slice of the text, which may hold secrets: its
  // page's JSON is built in a wiping buffer.
  Tree tree;
  // The previous leaves not yet taken, by the digest of their plaintext. It is a copy because
  // entries are removed as they are used, while `previous` stays unchanged.
  std::map<crypto::Digest, Bytes> reusable = previous ? previous->leaves : std::map<crypto::Digest, Bytes>{};
  // Used for inner pages, which are sealed anew each time; only leaves are reused.
  auto save = [&](const Page& page) {
    auto id = batch.add(page);
    tree.pages.insert(id);
    return id;
  };
  const std::string_view before = previous ? std::string_view(previous->text) : std::string_view();
  std::vector<Bytes> level;
  for (std::size_t offset = 0, index = 0; offset < json.size(); offset += kLeafBytes, ++index) {
    // Cancelling throws before the batch is committed, so no root is returned for a half-built
    // tree.
    throwIfCancelled();
    const std::string_view slice = json.substr(offset, kLeafBytes);
    crypto::Digest digest;
    Bytes id;
    // A page never stands twice in one tree: whatever is taken is taken
    // out of `reusable`, and a page taken already is not taken again.
    if (previous && index < previous->leafPages.size() && before.substr(offset, kLeafBytes) == slice &&
        !tree.pages.contains(previous->leafPages[index])) {
      // The slice equals the one at the same place in the previous text, so its digest is copied
      // rather than computed. The index test comes first in the condition, since it keeps `offset`
      // within the previous text.
      digest = previous->leafDigests[index];
      id = previous->leafPages[index];
      // Equal slices share a digest but not a page, and `leaves` keeps only the first. If the
      // previous text was A, A in pages p1, p2 and the new one is B, A, A, index 1 takes p2 while
      // the map still holds p1, which must stay for index 2.
      if (const auto found = reusable.find(digest); found != reusable.end() && found->second == id) {
        reusable.erase(found);
      }
    } else {
      digest = crypto::sha256(crypto::bytes_of(slice));
      // Finds a slice that moved to another index. If the previous text was A, B and the new one
      // is B, B, index 0 takes B's page here; index 1 matches in place, but that page is taken, so
      // a new one is sealed.
      const auto found = reusable.find(digest);
      if (found != reusable.end() && !tree.pages.contains(found->second)) {
        id = std::move(found->second);
        reusable.erase(found);
      } else {
        id = batch.addText(leafJson(slice));
      }
    }
    tree.pages.insert(id);
    // emplace keeps the first page for a repeated slice; `leafPages` still lists each one by
    // index.
    tree.leaves.emplace(digest, id);
    tree.leafPages.push_back(id);
    tree.leafDigests.push_back(digest);
    level.push_back(std::move(id));
  }
  // Kept for the in-place comparison of the next call. It has to come after the loop, whose slices
  // point into `text`.
  tree.text = std::move(text);
  // Runs at least once, so the root is an inner page even for a single leaf. Each round turns up
  // to kInnerChildren ids into one page, keeping their order.
  do {
    std::vector<Bytes> next;
    for (std::size_t first = 0; first < level.size(); first += kInnerChildren) {
      auto last = std::min(level.size(), first + kInnerChildren);
      std::vector<Bytes> run(level.begin() + static_cast<std::ptrdiff_t>(first),
                             level.begin() + static_cast<std::ptrdiff_t>(last));
      next.push_back(save(Page{std::nullopt, std::move(run)}));
    }
    level = std::move(next);
  } while (level.size() > 1);
  tree.root = level.front();
  return tree;
}

nlohmann::json NativeCollectionStore::load(ByteView root) const { return parsed(loadText(root)); }

crypto::SecretText NativeCollectionStore::loadText(ByteView root) const {
  std::set<crypto::Digest> visited;
  crypto::SecretText output;
  // A refusal anywhere in the tree throws, so a partly read text is not returned. One Directory
  // serves the whole walk.
  appendTree(root, 0, visited, output, Directory(*this));
  return output;
}

}  // namespace riduve
