// The range reader against the development service, with the storage
// client's verified object reads and ranged transfer reads behind it.
#include <gtest/gtest.h>

#include <random>

#include "extension/content/range_reader.h"
#include "extension/content/range_testing.h"
#include "shared/foundation/native_failure.h"
#include "shared/storage/catalog_reader.h"
#include "shared/storage/testing/storage_service.h"

namespace riduve {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const json kRead = {{"path", "v3/transfer"}, {"label", "riduve-transfer-v1"}, {"purpose", "read"}};

// The manifest through the metadata cache and the envelope's checks, the
// ciphertext through ranged transfer reads.
class ClientStorage : public NativeRangeReader::Storage {
 public:
  explicit ClientStorage(NativeStorageClient& client) : client_(client) {}

  NativeManifest manifest(const NativeConfirmedVersion& version, const NativeCollection& collection) override {
    for (const NativeRemoteFile& file : collection.files()) {
      if (file.version != version) continue;
      const crypto::Bytes sealed = client_.fetchObject(file.manifestReference, collection.checkpoint);
      return NativeManifest::decode(NativeCatalogReader::openMetadata(sealed, file.manifestReference, client_.keys()));
    }
    throw NativeFailure::conflict();
  }

  crypto::Bytes readExtents(crypto::ByteView partID, std::int64_t, std::int64_t offset, std::int64_t count,
                            const NativeCheckpoint& checkpoint) override {
    return client_.read(partID, offset, count, checkpoint);
  }

 private:
  NativeStorageClient& client_;
};

// Publishes `payload` as the one file of the account's catalog, its parts
// stored as the service's objects.
NativeCheckpoint publishFile(testing::StorageService& service, const testing::RemotePayload& payload) {
  auto writer = service.writer();
  const crypto::Bytes root(writer->rootDirectoryID().begin(), writer->rootDirectoryID().end());
  const NativeObjectReference manifest = writer->seal(testing::encodeManifest(payload.manifest), 6);
  writer->plans()[payload.manifest.payloadID] = payload.plan;
  const NativeObjectReference record = writer->seal(
      testing::encodeFileRecord(payload.manifest.fileID, root, "report.pdf", payload.manifest.versionID, manifest), 5);
  const NativeObjectReference leaf = writer->seal(testing::encodeLeafPage({{payload.manifest.fileID, record}}), 3);
  writer->sealRoot(testing::encodeRootRecord(root, &leaf));
  for (std::size_t i = 0; i < payload.parts.size(); ++i) writer->source().objects[payload.partIDs[i]] = payload.parts[i];
  return service.publish(*writer);
}

TEST(RangeReaderService, ReadsRangesOfAPublishedFileThroughTheStorageClient) {
  testing::StorageService service;
  auto client = service.deviceClient();
  // One part: the service's test controls take at most 16 MiB at once.
  const testing::RemotePayload payload = testing::corePayload(3 << 20, 7, testing::idOf(0x0F, 7));
  const NativeCheckpoint checkpoint = publishFile(service, payload);
  const NativeCollection collection = client->fetchCollection(checkpoint);
  ASSERT_EQ(collection.files().size(), 1u);
  const NativeConfirmedVersion version = collection.files()[0].version;
  ASSERT_EQ(version.size, payload.plain.size());

  NativeRangeReader reader(std::make_shared<ClientStorage>(*client), 60s, {}, service.clock());
  std::mt19937_64 random(7);
  for (int i = 0; i < 6; ++i) {
    const std::uint64_t offset = random() % payload.plain.size();
    const auto count = static_cast<std::int64_t>(random() % (1 << 20));
    SCOPED_TRACE(offset);
    const auto expected = std::min<std::uint64_t>(count, payload.plain.size() - offset);
    EXPECT_EQ(reader.read(version, collection, offset, count), payload.slice(offset, expected));
  }

  // A range read again is served from the cache: no transfer.
  EXPECT_EQ(reader.read(version, collection, 1000, 200'000), payload.slice(1000, 200'000));
  service.takeStorageLog();
  EXPECT_EQ(reader.read(version, collection, 1000, 200'000), payload.slice(1000, 200'000));
  for (const auto& entry : service.takeStorageLog()) EXPECT_NE(entry.value("purpose", ""), "read") << entry.dump();

  // Two stale-view answers are ridden out by the client after 0.1 s and
  // 0.2 s; the reader sees only the bytes.
  reader.reclaim();
  service.clock().clearSleeps();
  service.fault(kRead, 2, {{"status", 409}});
  EXPECT_EQ(reader.read(version, collection, 2'000'000, 5000), payload.slice(2'000'000, 5000));
  EXPECT_EQ(service.clock().sleeps(), (std::vector<Duration>{100ms, 200ms}));
}

}  // namespace
}  // namespace riduve
