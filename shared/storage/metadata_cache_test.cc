// The metadata ciphertext cache: its memory table, its batches and its
// disk passes over a real directory.
#include "shared/storage/metadata_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/crypto/sha256.h"
#include "shared/foundation/uuid.h"

namespace riduve {
namespace {

using crypto::Bytes;
namespace fs = std::filesystem;

// Two accounts that differ in every byte. The first is the default for batches and lookups, the
// second stands for entries the cache must treat as foreign.
const Bytes kAccount(32, 0xAC);
const Bytes kOtherAccount(32, 0xBD);

// An object of `size` bytes and the reference that names it.
struct Object {
  // The bytes and the reference can be changed apart, which the tests use to build mismatches.
  Bytes bytes;
  NativeObjectReference reference;
};

// The id is the seed repeated 32 times, so two objects made from one seed share an id, and a table
// key within one account, whatever their sizes. The digest and length are the real ones, as a
// lookup from disk checks both.
Object object(std::uint8_t seed, std::size_t size) {
  Object made;
  made.bytes.assign(size, seed);
  const auto digest = crypto::sha256(made.bytes);
  made.reference = NativeObjectReference(2, Bytes(32, seed), Bytes(digest.begin(), digest.end()),
                                         static_cast<std::int64_t>(size), Bytes(32, 0x5E));
  return made;
}

// Each test gets its own root. The cache directory below it does not exist until a pass creates
// it, so a test must persist something before it calls names(), whose iterator throws for a
// missing directory, or writeFile(), whose stream would fail silently.
class MetadataCacheTest : public ::testing::Test {
 protected:
  MetadataCacheTest() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a mutable string.
    std::string pattern = (fs::temp_directory_path() / "metadata-cache-XXXXXX").string();
    root = mkdtemp(pattern.data());
    cacheDirectory = root / NativeMetadataCache::directoryName;
  }
  ~MetadataCacheTest() override { fs::remove_all(root); }

  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(cacheDirectory)) found.insert(entry.path().filename().string());
    return found;
  }
  // The content is all 'x', which matches no digest used here, so a file written under an entry's
  // name counts as damaged even when its size is right.
  void writeFile(const std::string& name, std::size_t size) const {
    std::ofstream(cacheDirectory / name, std::ios::binary) << std::string(size, 'x');
  }
  NativeMetadataCache::Batch batchOf(const std::vector<Object>& objects, const Bytes& account = kAccount) const {
    NativeMetadataCache::Batch batch;
    batch.account = account;
    // append drops an unfit object without a sign, so a test that counts entries must pass sizes
    // from 146 to 65,536 and stay within the budget.
    for (const auto& item : objects) batch.append(item.reference.id, item.bytes);
    return batch;
  }

  fs::path root;
  fs::path cacheDirectory;
};

TEST_F(MetadataCacheTest, MemoryTableServesOnlyTheSameReference) {
  NativeMetadataCache cache(std::nullopt);
  const Object item = object(1, 300);
  cache.insert(item.bytes, item.reference, kAccount);
  EXPECT_EQ(cache.lookup(item.reference, kAccount), item.bytes);
  EXPECT_EQ(cache.lookup(item.reference, kOtherAccount), std::nullopt);
  // Account and id still match, so the table finds an object under this key; only the comparison
  // of the whole reference turns it away.
  NativeObjectReference otherSecret = item.reference;
  otherSecret.secret[0] ^= 1;
  EXPECT_EQ(cache.lookup(otherSecret, kAccount), std::nullopt);
  // A memory-only cache never touches the disk.
  cache.persist(batchOf({item}));
  EXPECT_FALSE(fs::exists(cacheDirectory));
}

TEST_F(MetadataCacheTest, MemoryTableEmptiesWhenItWouldPassFourMebibytes) {
  NativeMetadataCache cache(std::nullopt);
  Object large = object(1, 300);
  // The value is 4,194,304 - 300 = 4,194,004 bytes. With the 300 of the small object the table
  // holds exactly 4,194,304, which is the bound itself and still fits.
  large.bytes.assign(NativeMetadataCache::maxBytes - 300, 1);
  const Object small = object(2, 300);
  cache.insert(large.bytes, large.reference, kAccount);
  cache.insert(small.bytes, small.reference, kAccount);
  EXPECT_EQ(cache.memoryByteCount(), NativeMetadataCache::maxBytes);
  EXPECT_TRUE(cache.lookup(large.reference, kAccount));
  // Replacing a value first takes the old one out.
  cache.insert(small.bytes, small.reference, kAccount);
  EXPECT_EQ(cache.memoryByteCount(), NativeMetadataCache::maxBytes);
  // The table is full, so 301 more bytes would pass the bound. Everything goes first, and the
  // count afterwards is 301 rather than some remainder of the old values.
  const Object one = object(3, 301);
  cache.insert(one.bytes, one.reference, kAccount);
  EXPECT_EQ(cache.memoryByteCount(), 301u);
  EXPECT_FALSE(cache.lookup(large.reference, kAccount));
  EXPECT_TRUE(cache.lookup(one.reference, kAccount));
  // A value that could not fit even an empty table must be turned away before the table is emptied
  // for it, so the earlier 301 bytes stay.
  cache.insert(Bytes(NativeMetadataCache::maxBytes + 1, 0), object(4, 300).reference, kAccount);
  EXPECT_EQ(cache.memoryByteCount(), 301u);
}

TEST_F(MetadataCacheTest, BatchesGatherOnlyObjectsThatFit) {
  NativeMetadataCache::Batch batch;
  // Of the five, only the first and the last are taken, at the largest and smallest length. The
  // others miss by one: 65,537 and 145 bytes, and an id of 31. The count is 65,536 + 4,096, as 146
  // bytes round up to a whole block.
  batch.append(Bytes(32, 1), Bytes(65536, 0));
  batch.append(Bytes(32, 2), Bytes(65537, 0));
  batch.append(Bytes(32, 3), Bytes(145, 0));
  batch.append(Bytes(31, 4), Bytes(300, 0));
  batch.append(Bytes(32, 5), Bytes(146, 0));
  EXPECT_EQ(batch.objects.size(), 2u);
  EXPECT_EQ(batch.byteCount, 65536u + 4096);
  NativeMetadataCache::Batch full;
  // 64 objects of 65,536 bytes make 4,194,304, the whole budget, so the 65th is refused.
  for (std::uint8_t i = 0; i < 65; ++i) full.append(Bytes(32, i), Bytes(65536, 0));
  EXPECT_EQ(full.objects.size(), 64u);
  EXPECT_EQ(full.byteCount, NativeMetadataCache::maxBytes);
  // Even the smallest object counts as 4,096 bytes, so nothing more can enter a full batch.
  full.append(Bytes(32, 0xF0), Bytes(146, 0));
  EXPECT_EQ(full.objects.size(), 64u);
}

TEST_F(MetadataCacheTest, PersistedObjectsAreServedFromDiskToAnotherCache) {
  // The sizes are the two ends of the range an entry may have.
  const Object first = object(1, 146), second = object(2, 65536);
  NativeMetadataCache(root).persist(batchOf({first, second}));
  EXPECT_EQ(names(), (std::set<std::string>{"writer.lock", NativeMetadataCache::entryName(first.reference.id, kAccount),
                                             NativeMetadataCache::entryName(second.reference.id, kAccount)}));
  EXPECT_EQ(fs::status(cacheDirectory).permissions() & fs::perms::all, fs::perms::owner_all);

  // A cache with an empty table, so that what it returns for the second object can only have come
  // from the directory.
  NativeMetadataCache reader(root);
  // The memory table holds another secret; the disk entry still matches
  // the asked length and digest.
  NativeObjectReference otherSecret = first.reference;
  otherSecret.secret[0] ^= 1;
  reader.insert(first.bytes, otherSecret, kAccount);
  EXPECT_EQ(reader.lookup(first.reference, kAccount), first.bytes);
  EXPECT_EQ(reader.lookup(second.reference, kAccount), second.bytes);
  // By now the second object is in the table as well as on disk. A length of 65,537 matches
  // neither, so both levels have to refuse it.
  NativeObjectReference longer = second.reference;
  longer.length += 1;
  EXPECT_EQ(reader.lookup(longer, kAccount), std::nullopt);
}

TEST_F(MetadataCacheTest, APassRemovesWhatItDoesNotKeep) {
  const Object kept = object(1, 300), rewritten = object(2, 300), fresh = object(3, 300);
  NativeMetadataCache cache(root);
  cache.persist(batchOf({kept, rewritten}));
  // A damaged entry is never served, and rewritten by a pass that has it.
  writeFile(NativeMetadataCache::entryName(rewritten.reference.id, kAccount), 300);
  EXPECT_EQ(NativeMetadataCache(root).lookup(rewritten.reference, kAccount), std::nullopt);
  // 145 bytes is one below the smallest entry, so the pass removes this file although its account
  // is the right one.
  const std::string tooSmall = NativeMetadataCache::entryName(Bytes(32, 9), kAccount);
  const std::string foreign = NativeMetadataCache::entryName(Bytes(32, 8), kOtherAccount);
  const std::string temporary = ".cache-" + Uuid::random().text();
  writeFile(tooSmall, 145);
  writeFile(foreign, 300);
  writeFile(temporary, 10);
  // The prefix alone does not make a temporary; without a UUID after it the name is not the
  // cache's own and must survive.
  writeFile(".cache-not-a-uuid", 10);
  writeFile("notes", 10);

  // The kept object is not in this batch. It stays because its account and size are right and the
  // budget has room, so a pass does not reduce the directory to its batch.
  cache.persist(batchOf({rewritten, fresh}));
  EXPECT_EQ(names(), (std::set<std::string>{"writer.lock", ".cache-not-a-uuid", "notes",
                                             NativeMetadataCache::entryName(kept.reference.id, kAccount),
                                             NativeMetadataCache::entryName(rewritten.reference.id, kAccount),
                                             NativeMetadataCache::entryName(fresh.reference.id, kAccount)}));
  EXPECT_EQ(NativeMetadataCache(root).lookup(rewritten.reference, kAccount), rewritten.bytes);
}

TEST_F(MetadataCacheTest, OldEntriesSurviveNewestFirstWithinTheBudget) {
  NativeMetadataCache cache(root);
  const Object a = object(0xA1, 65536), b = object(0xB1, 65536), c = object(0xC1, 65536);
  cache.persist(batchOf({a, b, c}));
  // a is the newest; b and c share one second.
  const auto touch = [&](const Object& item, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    const std::string name = (cacheDirectory / NativeMetadataCache::entryName(item.reference.id, kAccount)).string();
    ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
  };
  touch(a, 2'000'000'000);
  touch(b, 1'000'000'000);
  touch(c, 1'000'000'000);
  // With equal times, the entry listed first is the one expected to stay. Listing order depends on
  // the file system, so the test reads it here, before the pass, instead of assuming one.
  std::vector<std::string> listed;
  {
    const int fd = open(cacheDirectory.c_str(), O_RDONLY | O_DIRECTORY);
    listed = NativeMetadataCache::listDirectory(fd);
    close(fd);
  }
  const std::string bName = NativeMetadataCache::entryName(b.reference.id, kAccount);
  const std::string cName = NativeMetadataCache::entryName(c.reference.id, kAccount);
  const bool bFirst = std::find(listed.begin(), listed.end(), bName) < std::find(listed.begin(), listed.end(), cName);

  // 62 new objects of 64 KiB leave room for two old ones.
  std::vector<Object> batch;
  // The budget holds 4,194,304 / 65,536 = 64 such objects, so 62 leave two places: one for a, one
  // for b or c. Seeds 0 to 61 stay clear of 0xA1, 0xB1 and 0xC1, so no new object replaces an old
  // one.
  for (std::uint8_t i = 0; i < 62; ++i) batch.push_back(object(i, 65536));
  cache.persist(batchOf(batch));
  const auto present = names();
  EXPECT_TRUE(present.count(NativeMetadataCache::entryName(a.reference.id, kAccount)));
  EXPECT_EQ(present.count(bName), bFirst ? 1u : 0u);
  EXPECT_EQ(present.count(cName), bFirst ? 0u : 1u);
  // The lock file, the 62 new entries and the two old ones: 65 names.
  EXPECT_EQ(present.size(), 1u + 62 + 2);
}

TEST_F(MetadataCacheTest, APassThatCannotRunWritesNothing) {
  NativeMetadataCache cache(root);
  const Object first = object(1, 300), second = object(2, 300);
  cache.persist(batchOf({first}));
  const std::string firstName = NativeMetadataCache::entryName(first.reference.id, kAccount);
  const std::string secondName = NativeMetadataCache::entryName(second.reference.id, kAccount);

  {  // Another writer holds the lock.
    // Opened without O_CREAT, since the first pass has left the file behind. A flock lock belongs
    // to the open file description, so this one conflicts with the cache's own open even within
    // one process.
    const int held = open((cacheDirectory / "writer.lock").c_str(), O_RDWR);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    cache.persist(batchOf({second}));
    close(held);
    EXPECT_FALSE(names().count(secondName));
  }
  {  // A directory named like an entry ends the pass before any removal.
    const std::string odd = NativeMetadataCache::entryName(Bytes(32, 7), kOtherAccount);
    // The name belongs to another account, so a regular file here would simply be removed.
    fs::create_directory(cacheDirectory / odd);
    cache.persist(batchOf({second}));
    EXPECT_TRUE(names().count(firstName));
    EXPECT_FALSE(names().count(secondName));
    fs::remove(cacheDirectory / odd);
  }
  {  // 4,097 names with "." and "..".
    // The start value is read once, before any file is added. The loop stops before 4,095, which
    // brings the directory to 4,095 names; "." and ".." make it 4,097, one too many.
    for (std::size_t i = names().size(); i < NativeMetadataCache::maxNames - 1; ++i) {
      writeFile("n" + std::to_string(i), 0);
    }
    cache.persist(batchOf({second}));
    EXPECT_FALSE(names().count(secondName));
    // This takes away the last file written, n4094. The listing is then exactly 4,096 names, which
    // is still allowed, and the pass runs.
    fs::remove(cacheDirectory / ("n" + std::to_string(NativeMetadataCache::maxNames - 2)));
    cache.persist(batchOf({second}));
    EXPECT_TRUE(names().count(secondName));
  }
}

TEST_F(MetadataCacheTest, PurgeEmptiesMemoryAndOwnEntriesOnly) {
  const Object mine = object(1, 300);
  NativeMetadataCache cache(root);
  cache.persist(batchOf({mine}));
  // The object is now in the table and on disk, so the empty lookup after the purge shows that
  // both levels were cleared.
  cache.insert(mine.bytes, mine.reference, kAccount);
  // Unlike the table's lookups, a purge does not look at the account: foreign entries go too.
  writeFile(NativeMetadataCache::entryName(Bytes(32, 8), kOtherAccount), 300);
  writeFile(".cache-" + Uuid::random().text(), 10);
  writeFile("notes", 10);

  cache.purge();
  EXPECT_EQ(cache.memoryByteCount(), 0u);
  EXPECT_EQ(cache.lookup(mine.reference, kAccount), std::nullopt);
  EXPECT_EQ(names(), (std::set<std::string>{"writer.lock", "notes"}));

  NativeMetadataCache memoryOnly(std::nullopt);
  memoryOnly.insert(mine.bytes, mine.reference, kAccount);
  memoryOnly.purge();
  EXPECT_EQ(memoryOnly.memoryByteCount(), 0u);
  // Without a directory on disk, only memory is emptied.
  fs::remove_all(cacheDirectory);
  // The directory cannot be opened now, and that must not keep the purge from emptying the table.
  cache.insert(mine.bytes, mine.reference, kAccount);
  cache.purge();
  EXPECT_EQ(cache.memoryByteCount(), 0u);
}

TEST(MetadataCacheNames, ClassifiesEntriesAndTemporaries) {
  using Kind = NativeMetadataCache::EntryKind;
  const std::string hex64(64, 'a');
  // Two ids of 64 lower-case digits are the plain form. The next name has doubled and trailing
  // dashes, whose empty pieces are dropped, so it counts as an entry too. The refused ones differ
  // by version, by upper-case digits and by a missing second id.
  EXPECT_EQ(NativeMetadataCache::classifyEntryName("v1-" + hex64 + "-" + hex64), Kind::entry);
  EXPECT_EQ(NativeMetadataCache::classifyEntryName("v1--" + hex64 + "-" + hex64 + "-"), Kind::entry);
  EXPECT_EQ(NativeMetadataCache::classifyEntryName("v2-" + hex64 + "-" + hex64), std::nullopt);
  EXPECT_EQ(NativeMetadataCache::classifyEntryName("v1-" + std::string(64, 'A') + "-" + hex64), std::nullopt);
  EXPECT_EQ(NativeMetadataCache::classifyEntryName("v1-" + hex64), std::nullopt);
  EXPECT_EQ(NativeMetadataCache::classifyEntryName(".cache-" + Uuid::random().text()), Kind::temporary);
  EXPECT_EQ(NativeMetadataCache::classifyEntryName(".cache-x"), std::nullopt);
  EXPECT_EQ(NativeMetadataCache::classifyEntryName("writer.lock"), std::nullopt);
}

}  // namespace
}  // namespace riduve
