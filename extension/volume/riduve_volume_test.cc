// The volume over a seeded journal, called directly (no kernel).
#include "extension/volume/riduve_volume.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extension/journal/testing/journal_fixture.h"
#include "extension/volume/control_handler.h"
#include "extension/volume/journal_control.h"
#include "extension/volume/memory_release.h"
#include "extension/volume/testing/volume_making.h"
#include "platform/crypto/sha256.h"
#include "platform/http/transport_error.h"
#include "platform/runtime/task_local.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using fskit::ItemType;
using fskit::SetAttributesRequest;
using fskit::XattrPolicy;
using riduve::testing::errnoOf;
constexpr fskit::ItemID kRoot = fskit::kRootItemID;

// Takes rows until it has `limit` of them.
class Packer : public fskit::DirectoryPacker {
 public:
  explicit Packer(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  bool pack(const fskit::DirectoryRow& row, std::uint64_t nextCookie) override {
    if (rows.size() == limit_) return false;
    rows.push_back(row);
    cookies.push_back(nextCookie);
    return true;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& row : rows) result.push_back(row.name);
    return result;
  }
  std::vector<fskit::DirectoryRow> rows;
  std::vector<std::uint64_t> cookies;

 private:
  std::size_t limit_;
};

std::span<const std::byte> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

std::string textOf(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class VolumeTest : public riduve::testing::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    openSeeded();
    volume_ = std::make_unique<RiduveVolume>(journal_, std::nullopt, clock_);
  }
  void TearDown() override {
    volume_.reset();
    JournalFixture::TearDown();
  }

  std::string readAll(fskit::ItemID id, std::size_t size) {
    std::vector<std::byte> buffer(size);
    buffer.resize(volume_->read(id, 0, buffer));
    return textOf(buffer);
  }

  std::uint64_t verifierOf(fskit::ItemID directory, bool withAttributes = false) {
    Packer packer;
    return volume_->enumerate(directory, 0, 0, withAttributes, packer);
  }

  // An open as the adapter makes it, with an id of its own.
  fskit::OpenID openFile(fskit::ItemID id, bool forWriting, bool truncating = false) {
    const fskit::OpenID open = ++opens_;
    volume_->open(id, open, forWriting ? fskit::Access::write : fskit::Access::read, truncating);
    return open;
  }
  // The last close of an open as the kernel makes it: the flush, whose
  // failure the program's close() returns (its errno is returned), then
  // the release, whose failure reaches nobody.
  int lastClose(fskit::ItemID id, fskit::OpenID open) {
    const int flushed = errnoOf([&] { volume_->close(id, open); });
    volume_->release(id, open);
    return flushed;
  }

  std::unique_ptr<RiduveVolume> volume_;
  fskit::OpenID opens_ = 0;
};

// ---- Attributes and statistics ----------------------------------------

TEST_F(VolumeTest, RootAttributesAreFixed) {
  const auto root = volume_->getAttributes(kRoot);
  EXPECT_EQ(root.type, ItemType::directory);
  EXPECT_EQ(root.mode, 0700u);
  EXPECT_EQ(root.linkCount, 2u);
  EXPECT_EQ(root.fileID, kRoot);
  EXPECT_EQ(root.parentID, 1u);
  EXPECT_EQ(root.size, 0u);
  EXPECT_EQ(root.uid, getuid());
  EXPECT_EQ(root.gid, getgid());
}

TEST_F(VolumeTest, EntryAttributesShowOwnerBitsImmutabilityLinksAndWholeSeconds) {
  editEntry(small_, [](NativeFSJournal::Entry& e) {
    e.immutable = true;
    e.mode = 0644;
  });
  editEntry(inner_, [](NativeFSJournal::Entry& e) {
    e.mode = 0755;
    e.modified = 10.75;  // 2001-01-01 00:00:10.75
  });
  const auto immutable = volume_->getAttributes(small_);
  EXPECT_EQ(immutable.mode, 0400u);
  EXPECT_EQ(immutable.linkCount, 1u);
  EXPECT_EQ(immutable.size, 10u);

  const auto inner = volume_->getAttributes(inner_);
  EXPECT_EQ(inner.mode, 0700u);
  EXPECT_EQ(inner.parentID, docs_);
  EXPECT_EQ(inner.modifyTime.tv_sec, 978307210);
  EXPECT_EQ(inner.modifyTime.tv_nsec, 0);
  EXPECT_EQ(inner.changeTime.tv_sec, 978307210);
  EXPECT_EQ(inner.uid, getuid());

  const auto docs = volume_->getAttributes(docs_);
  EXPECT_EQ(docs.type, ItemType::directory);
  EXPECT_EQ(docs.linkCount, 2u);

  // A removed file the kernel still holds reports no links.
  const fskit::OpenID reader = openFile(inner_, false);
  volume_->remove(inner_, "inner.txt", docs_);
  EXPECT_EQ(volume_->getAttributes(inner_).linkCount, 0u);
  volume_->release(inner_, reader);
  EXPECT_EQ(errnoOf([&] { volume_->getAttributes(999999); }), ENOENT);
}

TEST_F(VolumeTest, StatisticsFromCapacity) {
  struct Case {
    std::uint64_t allowance, used;
    std::uint64_t totalBlocks, freeBlocks;
  };
  for (const Case c : {Case{10000, 5000, 3, 1}, Case{10000, 20000, 3, 0}, Case{8192, 0, 2, 2}, Case{0, 0, 0, 0}}) {
    const auto result = RiduveVolume::statistics({7, c.allowance, c.used});
    EXPECT_EQ(result.blockSize, 4096u);
    EXPECT_EQ(result.ioSize, 1048576u);
    EXPECT_EQ(result.totalBlocks, c.totalBlocks) << c.allowance << " " << c.used;
    EXPECT_EQ(result.freeBlocks, c.freeBlocks) << c.allowance << " " << c.used;
    EXPECT_EQ(result.availableBlocks, c.freeBlocks);
    EXPECT_EQ(result.totalFiles, 20001u);
    EXPECT_EQ(result.freeFiles, 7u);
  }
  EXPECT_EQ(RiduveVolume::freeBytes({0, 10000, 20000}), 0u);
}

// ---- Reads and writes ---------------------------------------------------

TEST_F(VolumeTest, ReadsLocalAndRemoteContent) {
  crypto::Bytes expected;
  for (const auto& file : collection_.files()) {
    if (file.name == "small.txt") expected = contentOf(file.version);
  }
  ASSERT_EQ(expected.size(), 10u);
  EXPECT_EQ(readAll(small_, 64), std::string(expected.begin(), expected.end()));

  std::vector<std::byte> buffer(16);
  EXPECT_EQ(volume_->read(small_, 10, buffer), 0u) << "at the end";
  EXPECT_EQ(volume_->read(small_, 400, buffer), 0u) << "beyond the end";
  EXPECT_EQ(volume_->read(small_, 0, std::span<std::byte>()), 0u);
  EXPECT_EQ(errnoOf([&] { volume_->read(small_, -1, buffer); }), EINVAL);
  EXPECT_EQ(errnoOf([&] { volume_->read(docs_, 0, buffer); }), EISDIR);
  EXPECT_EQ(errnoOf([&] { volume_->read(999999, 0, buffer); }), ENOENT);
}

TEST_F(VolumeTest, RemoteReadFailuresMapToErrno) {
  std::vector<std::byte> buffer(16);
  freeze();
  EXPECT_EQ(errnoOf([&] { volume_->read(small_, 0, buffer); }), EACCES);
  reader_->failWith(std::make_exception_ptr(std::runtime_error("transport")));
  EXPECT_EQ(errnoOf([&] { volume_->read(small_, 0, buffer); }), EIO);
  reader_->failWith(std::make_exception_ptr(NativeFailure::unavailable()));
  EXPECT_EQ(errnoOf([&] { volume_->read(small_, 0, buffer); }), EIO);
}

// Usage data: how each read ended reaches the recorder.
TEST_F(VolumeTest, ReadsReportHowTheyEnded) {
  using Fetch = RiduveAnalyticsEvent::FetchOutcome;
  std::vector<RiduveAnalyticsEvent> events;
  volume_ = std::make_unique<RiduveVolume>(journal_, std::nullopt, clock_,
                                           [&](const RiduveAnalyticsEvent& event) { events.push_back(event); });
  std::vector<std::byte> buffer(16);
  struct Case {
    const char* what;
    std::function<void()> read;
    std::vector<RiduveAnalyticsEvent> reported;
  };
  const std::vector<Case> cases = {
      {"ten bytes", [&] { volume_->read(small_, 0, buffer); }, {RiduveAnalyticsEvent::fetch(Fetch::succeeded)}},
      {"past the end", [&] { volume_->read(small_, 400, buffer); }, {}},
      {"a negative offset", [&] { errnoOf([&] { volume_->read(small_, -1, buffer); }); }, {}},
      {"not an item", [&] { errnoOf([&] { volume_->read(999999, 0, buffer); }); },
       {RiduveAnalyticsEvent::fetch(Fetch::failed)}},
      {"no capacity",
       [&] {
         reader_->failWith(std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::capacity)));
         errnoOf([&] { volume_->read(small_, 0, buffer); });
       },
       {RiduveAnalyticsEvent::fetch(Fetch::blocked)}},
      {"cancelled",
       [&] {
         reader_->failWith(std::make_exception_ptr(Cancelled()));
         errnoOf([&] { volume_->read(small_, 0, buffer); });
       },
       {RiduveAnalyticsEvent::fetch(Fetch::cancelled)}},
      {"transport",
       [&] {
         reader_->failWith(std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::transport)));
         errnoOf([&] { volume_->read(small_, 0, buffer); });
       },
       {RiduveAnalyticsEvent::fetch(Fetch::failed)}},
  };
  for (const Case& c : cases) {
    events.clear();
    c.read();
    EXPECT_EQ(events, c.reported) << c.what;
  }
}

TEST_F(VolumeTest, WritesAndReadsAreCappedAtEightMiB) {
  const auto file = volume_->create(kRoot, "large", ItemType::file, std::nullopt).id;
  std::vector<std::byte> data(9 << 20, std::byte{0x5A});
  EXPECT_EQ(errnoOf([&] { volume_->write(file, 0, data); }), EFBIG);
  volume_->write(file, 0, std::span(data).first(8 << 20));
  const auto after = volume_->write(file, 8 << 20, std::span(data).first(1 << 20));
  EXPECT_EQ(after.size, 9u << 20);

  std::vector<std::byte> buffer(16 << 20);
  EXPECT_EQ(volume_->read(file, 0, buffer), 8u << 20);
  EXPECT_EQ(volume_->read(file, 8 << 20, buffer), 1u << 20);
}

TEST_F(VolumeTest, WriteRefusalsAndEmptyWrite) {
  std::vector<std::byte> data(4, std::byte{1});
  EXPECT_EQ(errnoOf([&] { volume_->write(small_, -5, data); }), EINVAL);
  EXPECT_EQ(errnoOf([&] { volume_->write(docs_, 0, data); }), EISDIR);
  EXPECT_EQ(errnoOf([&] { volume_->write(999999, 0, data); }), ENOENT);
  const auto before = entryOf(small_);
  const auto empty = volume_->write(small_, 0, {});
  EXPECT_EQ(empty.size, before.size);
  EXPECT_EQ(entryOf(small_), before);

  editEntry(small_, [](NativeFSJournal::Entry& e) { e.immutable = true; });
  EXPECT_EQ(errnoOf([&] { volume_->write(small_, 0, data); }), EROFS);
}

TEST_F(VolumeTest, OpenAndClose) {
  EXPECT_EQ(lastClose(kRoot, openFile(kRoot, true)), 0);
  editEntry(small_, [](NativeFSJournal::Entry& e) { e.immutable = true; });
  EXPECT_EQ(errnoOf([&] { openFile(small_, true); }), EROFS);
  EXPECT_EQ(lastClose(small_, openFile(small_, false)), 0);
  EXPECT_EQ(errnoOf([&] { openFile(999999, false); }), ENOENT);
}

// A rewrite in place (a shell's "> file") opens with O_TRUNC: the old
// bytes must be gone before the first write, and stay gone after a restart.
TEST_F(VolumeTest, ATruncatingOpenEmptiesTheFileDurably) {
  const auto local = volume_->create(kRoot, "notes", ItemType::file, std::nullopt);
  volume_->write(local.id, 0, bytesOf("abcdefghij"));
  // A local file, and a remote-only one that is cut without being read.
  for (const fskit::ItemID id : {local.id, big_}) {
    const fskit::OpenID open = openFile(id, true, true);
    EXPECT_EQ(volume_->getAttributes(id).size, 0u);
    volume_->write(id, 0, bytesOf("AB"));
    EXPECT_EQ(lastClose(id, open), 0);
  }
  EXPECT_TRUE(reader_->calls().empty());

  volume_.reset();
  open();
  volume_ = std::make_unique<RiduveVolume>(journal_, std::nullopt, clock_);
  for (const fskit::ItemID id : {local.id, big_}) {
    EXPECT_EQ(volume_->getAttributes(id).size, 2u);
    EXPECT_EQ(readAll(id, 16), "AB");
  }
}

TEST_F(VolumeTest, ARefusedTruncatingOpenChangesNothingAndTakesTheOpenBack) {
  editEntry(small_, [](NativeFSJournal::Entry& e) { e.immutable = true; });
  struct Case {
    const char* label;
    fskit::ItemID item;
    bool forWriting;
    int expected;
  };
  const std::vector<Case> cases = {
      {"immutable, read-only open", small_, false, EROFS},
      {"immutable, write open", small_, true, EROFS},
      {"folder", docs_, false, EISDIR},
      {"root", kRoot, false, EISDIR},
      {"missing", 999999, true, ENOENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errnoOf([&] { openFile(c.item, c.forWriting, true); }), c.expected) << c.label;
  }
  EXPECT_EQ(entryOf(small_).size, 10u);

  // A cut that fails on its way to disk, with the writes that follow it at
  // the release: the file keeps its bytes, and the open ends, so the file,
  // once removed, can be pruned.
  const auto file = volume_->create(kRoot, "draft", ItemType::file, std::nullopt);
  volume_->write(file.id, 0, bytesOf("kept"));
  volume_->synchronize(file.id, 0);
  const fskit::OpenID open = openFile(file.id, true, true);
  volume_->write(file.id, 0, bytesOf("new"));
  failAt("content-durable");
  EXPECT_EQ(errnoOf([&] { volume_->release(file.id, open); }), EIO);
  failAt("");
  EXPECT_EQ(readAll(file.id, 16), "kept");
  EXPECT_TRUE(journal_->status().damaged.empty()) << "the version it had is whole";
  volume_->remove(file.id, "draft", kRoot);
  journal_->pruneContentDirectories();
  EXPECT_FALSE(journal_->entry(file.id));
}

// ---- Gathered writes ----------------------------------------------------

// The kernel's writes reach the journal as one change when the file is
// synced; until then reads and attributes show them.
TEST_F(VolumeTest, WritesAreInstalledAsOneChangeWhenTheFileIsSynced) {
  const auto file = volume_->create(kRoot, "log", ItemType::file, std::nullopt);
  const auto generation = entryOf(file.id).generation;
  volume_->write(file.id, 0, bytesOf("first "));
  volume_->write(file.id, 6, bytesOf("second"));
  const auto attributes = volume_->write(file.id, 20, bytesOf("!"));
  EXPECT_EQ(attributes.size, 21u);
  SetAttributesRequest touch;
  touch.modifyTime = timespec{1700000000, 0};
  EXPECT_EQ(volume_->setAttributes(file.id, touch).modifyTime.tv_sec, 1700000000);
  EXPECT_EQ(touch.consumed, SetAttributesRequest::kModifyTime);
  EXPECT_EQ(entryOf(file.id).size, 0u);
  EXPECT_EQ(entryOf(file.id).generation, generation);
  EXPECT_EQ(volume_->getAttributes(file.id).size, 21u);
  EXPECT_EQ(readAll(file.id, 64), std::string("first second") + std::string(8, '\0') + "!");

  volume_->synchronize(file.id, 0);
  EXPECT_EQ(entryOf(file.id).generation, generation + 1);
  EXPECT_EQ(entryOf(file.id).size, 21u);
  EXPECT_EQ(volume_->getAttributes(file.id).modifyTime.tv_sec, 1700000000);
  const crypto::Bytes stored = journal_->read(file.id, 0, 64);
  EXPECT_EQ(std::string(stored.begin(), stored.end()), std::string("first second") + std::string(8, '\0') + "!");

  // Refused when written, as the journal would refuse them.
  EXPECT_EQ(errnoOf([&] { volume_->write(docs_, 0, bytesOf("x")); }), EISDIR);
  EXPECT_EQ(errnoOf([&] { volume_->write(999999, 0, bytesOf("x")); }), ENOENT);
  EXPECT_EQ(errnoOf([&] { volume_->write(file.id, INT64_MAX, bytesOf("x")); }), EFBIG);
}

// A size change by name acts on the journal's copy of a file at once,
// but the file's gathered writes wait for their close, cut to the new
// size: installed ahead of it, they could miss an earlier write the
// kernel still caches, and a crash would leave a version no program
// wrote. A rename needs the entry, not the content, and a mode no part of
// it: the writes wait for their close too. A truncating open drops them
// with the rest.
TEST_F(VolumeTest, AnotherProgramsChangeLeavesAFilesWritesToTheirClose) {
  struct Case {
    const char* label;
    std::function<void(fskit::ItemID, fskit::OpenID)> operation;
    std::string stored;
    // What the journal holds once the writer closes the file, when the
    // operation leaves it open and its writes alone.
    std::optional<std::string> closed;
  };
  const std::vector<Case> cases = {
      {"the last close", [&](fskit::ItemID id, fskit::OpenID open) { lastClose(id, open); }, "written", std::nullopt},
      {"cut", [&](fskit::ItemID id, fskit::OpenID) {
         SetAttributesRequest cut;
         cut.size = 4;
         volume_->setAttributes(id, cut);
       }, std::string("old\0", 4), "writ"},
      {"longer", [&](fskit::ItemID id, fskit::OpenID) {
         SetAttributesRequest longer;
         longer.size = 9;
         volume_->setAttributes(id, longer);
       }, std::string("old\0\0\0\0\0\0", 9), std::string("written\0\0", 9)},
      // The time a kernel caching writes sends with the size it changes.
      {"cut, with the kernel's time", [&](fskit::ItemID id, fskit::OpenID) {
         SetAttributesRequest cut;
         cut.size = 4;
         cut.modifyTime = timespec{1700000000, 0};
         volume_->setAttributes(id, cut);
       }, std::string("old\0", 4), "writ"},
      {"mode", [&](fskit::ItemID id, fskit::OpenID) {
         SetAttributesRequest mode;
         mode.mode = 0600;
         volume_->setAttributes(id, mode);
       }, "old", "written"},
      {"rename",
       [&](fskit::ItemID id, fskit::OpenID) { volume_->rename(id, kRoot, "file", kRoot, "moved", std::nullopt); },
       "old", "written"},
      {"truncating open", [&](fskit::ItemID id, fskit::OpenID) { openFile(id, true, true); }, "old", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto file = volume_->create(kRoot, "file", ItemType::file, std::nullopt);
    volume_->write(file.id, 0, bytesOf("old"));
    volume_->synchronize(file.id, 0);
    const fskit::OpenID open = openFile(file.id, true);
    volume_->write(file.id, 0, bytesOf("written"));
    c.operation(file.id, open);
    const crypto::Bytes stored = journal_->read(file.id, 0, 64);
    EXPECT_EQ(std::string(stored.begin(), stored.end()), c.stored) << c.label;
    if (c.closed) {
      EXPECT_EQ(lastClose(file.id, open), 0) << c.label;
      const crypto::Bytes closed = journal_->read(file.id, 0, 64);
      EXPECT_EQ(std::string(closed.begin(), closed.end()), *c.closed) << c.label << ": closed";
    }
    const std::string name = journal_->entry(file.id)->name;
    volume_->remove(file.id, name, kRoot);
  }
}

// A program saving in place cuts the file (a truncating open, or a size
// change through its descriptor), then writes: the cut and the writes are
// one change at the release of the file's last open to write. The close
// of a descriptor before that (a shell's "cmd > file" closes the one it
// opened before cmd writes; so do dd, a child and close(dup(fd))), a
// reader's close and another writer's end none of it. Until then the
// kernel's own processes see the file cut, while the journal, and so what
// an upload publishes, keep the version the file had; a crash before the
// last release leaves that version.
TEST_F(VolumeTest, ARewriteInPlaceIsOneChangeAtItsLastReleaseAndACrashBeforeLeavesThePreviousVersion) {
  struct Case {
    const char* label;
    std::function<fskit::OpenID(fskit::ItemID)> cut;  // returns the writer's open
    bool crash;
  };
  const auto truncatingOpen = [&](fskit::ItemID id) { return openFile(id, true, true); };
  const auto cutThroughTheDescriptor = [&](fskit::ItemID id) {
    const fskit::OpenID open = openFile(id, true);
    SetAttributesRequest cut;
    cut.size = 0;
    cut.descriptor = open;
    EXPECT_EQ(volume_->setAttributes(id, cut).size, 0u);
    EXPECT_EQ(cut.consumed, SetAttributesRequest::kSize);
    return open;
  };
  const std::vector<Case> cases = {
      {"a truncating open, closed", truncatingOpen, false},
      {"a truncating open, then a crash", truncatingOpen, true},
      {"a cut through the descriptor, closed", cutThroughTheDescriptor, false},
      {"a cut through the descriptor, then a crash", cutThroughTheDescriptor, true},
  };
  for (const Case& c : cases) {
    const auto id = volume_->create(kRoot, "notes", ItemType::file, std::nullopt).id;
    volume_->write(id, 0, bytesOf("the previous version"));
    volume_->synchronize(id, 0);
    const NativeFSJournal::Entry before = entryOf(id);
    // Nothing in the journal changed: nothing to publish.
    const auto unchanged = [&] {
      const NativeFSJournal::Entry now = entryOf(id);
      return now.generation == before.generation && now.size == before.size && now.content == before.content;
    };

    const fskit::OpenID writer = c.cut(id);
    volume_->close(id, writer);  // a descriptor closed before any write
    volume_->write(id, 0, bytesOf("new"));
    EXPECT_EQ(volume_->getAttributes(id).size, 3u) << c.label;
    EXPECT_EQ(readAll(id, 64), "new") << c.label;
    volume_->close(id, writer);
    const fskit::OpenID reader = openFile(id, false);
    EXPECT_EQ(lastClose(id, reader), 0) << c.label;
    const fskit::OpenID second = openFile(id, true);
    EXPECT_TRUE(unchanged()) << c.label;

    if (c.crash) {
      volume_.reset();
      open();
      volume_ = std::make_unique<RiduveVolume>(journal_, std::nullopt, clock_);
      EXPECT_EQ(readAll(id, 64), "the previous version") << c.label;
      EXPECT_TRUE(unchanged()) << c.label;
    } else {
      EXPECT_EQ(lastClose(id, writer), 0) << c.label;
      EXPECT_TRUE(unchanged()) << c.label << ": another program still writes it";
      EXPECT_EQ(lastClose(id, second), 0) << c.label;
      EXPECT_EQ(entryOf(id).generation, before.generation + 1) << c.label << ": one change";
      const crypto::Bytes stored = journal_->read(id, 0, 64);
      EXPECT_EQ(std::string(stored.begin(), stored.end()), "new") << c.label;
      EXPECT_FALSE(entryOf(id).content->unfinished) << c.label;
    }
    volume_->remove(id, "notes", kRoot);
  }
  // A file held only on the service and rewritten in place is not fetched.
  const fskit::OpenID open = openFile(big_, true, true);
  volume_->write(big_, 0, bytesOf("AB"));
  EXPECT_EQ(readAll(big_, 16), "AB");
  EXPECT_EQ(lastClose(big_, open), 0);
  EXPECT_TRUE(reader_->calls().empty());

  // A new file's first writes go in at its last release too: before, the
  // file is no version of its own. An fsync ends them at once.
  const auto fresh = volume_->create(kRoot, "fresh", ItemType::file, std::nullopt).id;
  const fskit::OpenID writer = openFile(fresh, true);
  volume_->write(fresh, 0, bytesOf("part 1"));
  volume_->close(fresh, writer);
  EXPECT_EQ(entryOf(fresh).size, 0u);
  volume_->write(fresh, 6, bytesOf(", part 2"));
  volume_->synchronize(fresh, writer);
  EXPECT_EQ(entryOf(fresh).size, 14u);
  EXPECT_FALSE(entryOf(fresh).content->unfinished);
  EXPECT_EQ(lastClose(fresh, writer), 0);
}

// An fsync that reports writes it could not keep (a full disk): a file
// that held a version keeps it, whole; a new file left with nothing is
// damaged, since published it would be an empty version nobody wrote.
// Either way the account keeps what it had.
TEST_F(VolumeTest, AFileWhoseWritesWereAllRefusedKeepsItsVersionOrIsDamagedWithout) {
  struct Case {
    const char* label;
    bool hadVersion;
  };
  for (const Case c : {Case{"a new file", false}, Case{"a file rewritten in place", true}}) {
    const std::string name = c.label;
    const auto id = volume_->create(kRoot, name, ItemType::file, std::nullopt).id;
    if (c.hadVersion) {
      volume_->write(id, 0, bytesOf("kept"));
      volume_->synchronize(id, 0);
    }
    const fskit::OpenID open = openFile(id, true, c.hadVersion);
    volume_->write(id, 0, bytesOf("never kept"));
    failOnce("content-durable", 1, std::make_exception_ptr(PosixError(ENOSPC, "full disk")));
    EXPECT_EQ(errnoOf([&] { volume_->synchronize(id, open); }), ENOSPC) << name;
    EXPECT_EQ(lastClose(id, open), 0) << name;
    EXPECT_EQ(readAll(id, 64), c.hadVersion ? "kept" : "") << name;
    const NativeFSStatus status = journal_->status();
    EXPECT_EQ(status.damaged, c.hadVersion ? std::vector<std::string>{} : std::vector<std::string>{name}) << name;
    EXPECT_TRUE(status.interrupted.empty()) << name << ": refused, not cut short";
    volume_->remove(id, name, kRoot);
  }
}

// The kernel's caches as the volume tells them: the files whose pages it
// dropped.
class PagesDropped : public fskit::KernelCache {
 public:
  void invalidateItem(fskit::ItemID) override {}
  void invalidateName(fskit::ItemID, const std::string&) override {}
  void dropPages(fskit::ItemID item) override {
    const std::lock_guard lock(mutex_);
    items_.push_back(item);
  }
  std::vector<fskit::ItemID> items() const {
    const std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<fskit::ItemID> items_;
};

// On a disk already below the space kept for removals a create is
// refused, and an open that writes bypasses the kernel's cache: each
// write is refused as it comes, where a cached one would fail only at a
// close a shell's "echo line >> file" does not look at. A refused write of
// a rewrite drops its cut too, so the file keeps its version; an open or
// size change that only empties a file goes on. A rewrite whose bytes
// find no room when a descriptor of it is closed is dropped, and that
// close is told. Until the file's writer is done, its writes, size
// changes and reads are refused, and the kernel's pages of it are
// dropped, so that no program reads back bytes it did not write; the file
// keeps its version (a new file is damaged: published, it would be an
// empty version nobody wrote), and its last release ends the refusal.
TEST_F(VolumeTest, OnAFullDiskTheOpenOrTheCloseIsRefusedAndNothingUnkeptReadsBack) {
  auto cache = std::make_shared<PagesDropped>();
  volume_->attachKernelCache(cache);
  const std::uint64_t room = freeSpace_;
  const auto id = volume_->create(kRoot, "notes", ItemType::file, std::nullopt).id;
  volume_->write(id, 0, bytesOf("the previous version"));
  volume_->synchronize(id, 0);
  const std::string previous = "the previous version";
  const auto size = [](std::uint64_t bytes) {
    return [bytes](RiduveVolume& volume, fskit::ItemID file, fskit::OpenID open) {
      SetAttributesRequest cut;
      cut.size = bytes;
      cut.descriptor = open;
      volume.setAttributes(file, cut);
    };
  };
  const auto writing = [](std::string text, std::uint64_t at) {
    return [text, at](RiduveVolume& volume, fskit::ItemID file, fskit::OpenID) {
      volume.write(file, static_cast<std::int64_t>(at), bytesOf(text));
    };
  };
  const auto nothing = [](RiduveVolume&, fskit::ItemID, fskit::OpenID) {};
  // A refused write drops what the file gathered, and the close hears it
  // too. Emptying installs the journal's new state, which a disk that
  // another program filled to its end has no room for.
  struct Full {
    const char* label;
    std::string held;
    bool truncating;
    std::function<void(RiduveVolume&, fskit::ItemID, fskit::OpenID)> change;
    int refused;
    std::string kept;
    std::uint64_t free = journal::kSpaceReserve / 2;
    int closed = 0;
    int opened = 0;  // the open's own refusal
  };
  const std::vector<Full> full = {
      {"echo new > file", previous, true, writing("new", 0), ENOSPC, previous, journal::kSpaceReserve / 2, ENOSPC},
      {"echo line >> file",
       previous,
       false,
       writing("line", previous.size()),
       ENOSPC,
       previous,
       journal::kSpaceReserve / 2,
       ENOSPC},
      {": > file", previous, true, nothing, 0, ""},
      {": > empty file", "", true, nothing, 0, ""},
      {"truncate -s 0 file", previous, false, size(0), 0, ""},
      // A shell looks at the open alone: the emptying it cannot record is
      // refused there.
      {": > file, no byte free", previous, true, nothing, 0, previous, 0, 0, ENOSPC},
      {"truncate -s 0 file, no byte free", previous, false, size(0), 0, previous, 0, ENOSPC},
  };
  std::vector<fskit::ItemID> refusedCloses;
  for (const Full& c : full) {
    const auto file = volume_->create(kRoot, "full " + std::to_string(&c - full.data()), ItemType::file,
                                      std::nullopt).id;
    if (c.closed != 0) refusedCloses.push_back(file);
    if (!c.held.empty()) volume_->write(file, 0, bytesOf(c.held));
    volume_->synchronize(file, 0);
    freeSpace_ = c.free;
    const fskit::OpenID open = ++opens_;
    if (c.opened != 0) {
      EXPECT_EQ(errnoOf([&] { volume_->open(file, open, fskit::Access::write, c.truncating); }), c.opened)
          << c.label;
    } else {
      EXPECT_TRUE(volume_->open(file, open, fskit::Access::write, c.truncating).directIO) << c.label;
      EXPECT_EQ(errnoOf([&] { c.change(*volume_, file, open); }), c.refused) << c.label;
      EXPECT_EQ(lastClose(file, open), c.closed) << c.label;
    }
    EXPECT_EQ(readAll(file, 64), c.kept) << c.label;
    freeSpace_ = room;
  }
  freeSpace_ = journal::kSpaceReserve / 2;
  EXPECT_EQ(errnoOf([&] { volume_->create(kRoot, "new", ItemType::file, std::nullopt); }), ENOSPC);
  const fskit::OpenID reader = ++opens_;
  EXPECT_FALSE(volume_->open(id, reader, fskit::Access::read, false).directIO) << "a reader";
  EXPECT_EQ(lastClose(id, reader), 0);
  const fskit::OpenID both = ++opens_;
  EXPECT_FALSE(volume_->open(id, both, fskit::Access::readWrite, false).directIO) << "an open that may be mapped";
  EXPECT_EQ(lastClose(id, both), 0);
  freeSpace_ = room;
  const fskit::OpenID again = ++opens_;
  EXPECT_FALSE(volume_->open(id, again, fskit::Access::write, false).directIO) << "room again";
  EXPECT_EQ(lastClose(id, again), 0);
  EXPECT_EQ(cache->items(), refusedCloses) << "pages dropped where writes were";
  volume_->attachKernelCache(cache = std::make_shared<PagesDropped>());

  struct Case {
    const char* label;
    bool hadVersion;
  };
  for (const Case c : {Case{"a file rewritten in place", true}, Case{"a new file", false}}) {
    const auto file = c.hadVersion ? id : volume_->create(kRoot, "fresh", ItemType::file, std::nullopt).id;
    const fskit::OpenID writer = openFile(file, true, c.hadVersion);
    volume_->write(file, 0, std::vector<std::byte>(1 << 20, std::byte{'x'}));
    freeSpace_ = journal::kSpaceReserve;
    EXPECT_EQ(errnoOf([&] { volume_->close(file, writer); }), ENOSPC) << c.label;
    EXPECT_EQ(cache->items(), std::vector<fskit::ItemID>{file}) << c.label;
    EXPECT_EQ(errnoOf([&] { readAll(file, 64); }), ENOSPC) << c.label;
    EXPECT_EQ(errnoOf([&] { volume_->write(file, 0, bytesOf("more")); }), ENOSPC) << c.label;
    SetAttributesRequest cut;
    cut.size = 2;
    cut.descriptor = writer;
    EXPECT_EQ(errnoOf([&] { volume_->setAttributes(file, cut); }), ENOSPC) << c.label;
    // Told again: the close told first may have been a child's.
    EXPECT_EQ(errnoOf([&] { volume_->close(file, writer); }), ENOSPC) << c.label << ": told at each close";
    freeSpace_ = room;
    volume_->release(file, writer);
    EXPECT_EQ(readAll(file, 64), c.hadVersion ? "the previous version" : "") << c.label;
    EXPECT_EQ(journal_->status().damaged, c.hadVersion ? std::vector<std::string>{} : std::vector<std::string>{"fresh"})
        << c.label;
    volume_->attachKernelCache(cache = std::make_shared<PagesDropped>());
  }
}

// A write refused as it comes (an appender's, on a disk below the space
// kept for removals) is heard at once by the program that made it. Another
// open of the file (a database's, an editor's, with O_RDWR) hears it at its
// close or fsync only where the refusal dropped writes gathered before it,
// which may be that open's: one that wrote nothing lost nothing.
TEST_F(VolumeTest, AWriteRefusedAsItComesReachesOnlyTheOpensWhoseWritesItDropped) {
  const std::uint64_t room = freeSpace_;
  struct Case {
    const char* label;
    std::string gathered;  // written through the other open before the refusal
    int heard;             // that open's close, and a later open's fsync
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"an open that wrote nothing", "", 0, "first line"},
      {"an open whose write the refusal dropped", "FIRST", ENOSPC, "first line"},
  };
  for (const Case& c : cases) {
    const auto id = volume_->create(kRoot, c.label, ItemType::file, std::nullopt).id;
    volume_->write(id, 0, bytesOf("first line"));
    volume_->synchronize(id, 0);
    const fskit::OpenID other = ++opens_;
    EXPECT_FALSE(volume_->open(id, other, fskit::Access::readWrite, false).directIO) << c.label;
    if (!c.gathered.empty()) volume_->writeBack(id, 0, bytesOf(c.gathered));
    freeSpace_ = journal::kSpaceReserve / 2;
    const fskit::OpenID appender = ++opens_;
    EXPECT_TRUE(volume_->open(id, appender, fskit::Access::write, false).directIO) << c.label;
    EXPECT_EQ(errnoOf([&] { volume_->write(id, 10, bytesOf(" and more")); }), ENOSPC) << c.label;
    EXPECT_EQ(lastClose(id, other), c.heard) << c.label;
    const fskit::OpenID reader = openFile(id, false);
    EXPECT_EQ(errnoOf([&] { volume_->synchronize(id, reader); }), c.heard) << c.label << ": a later open's fsync";
    EXPECT_EQ(lastClose(id, reader), 0) << c.label;
    EXPECT_EQ(lastClose(id, appender), ENOSPC) << c.label << ": its own close tells it again";
    EXPECT_EQ(readAll(id, 64), c.kept) << c.label;
    freeSpace_ = room;
  }
}

// A cut through a descriptor (truncate(1), an ftruncate) that keeps bytes
// of a file held only on the service copies the file in when its rewrite
// is installed, at the last release, which reaches nobody: below the
// space kept for removals that copy has no room, so the close says so,
// and the file keeps its version. Emptying such a file, or cutting one
// whose content is local, needs no room and goes on.
TEST_F(VolumeTest, ACutKeepingBytesOfAFileHeldOnlyRemotelyIsRefusedAtTheCloseWithoutRoomForItsCopy) {
  const std::uint64_t room = freeSpace_;
  const std::uint64_t below = journal::kSpaceReserve / 2;
  const auto local = volume_->create(kRoot, "local", ItemType::file, std::nullopt).id;
  volume_->write(local, 0, bytesOf("local bytes"));
  volume_->synchronize(local, 0);
  struct Case {
    const char* label;
    fskit::ItemID file;
    std::uint64_t size;
    std::uint64_t free;
    int closed;
  };
  const std::vector<Case> cases = {
      {"held only remotely, cut short", small_, 5, below, ENOSPC},
      {"held only remotely, emptied", inner_, 0, below, 0},
      {"held only remotely, cut short with room", big_, 5, room, 0},
      {"local, cut short", local, 5, below, 0},
  };
  for (const Case& c : cases) {
    const crypto::Bytes start = journal_->read(c.file, 0, 64);
    const std::uint64_t held = entryOf(c.file).size;
    freeSpace_ = c.free;
    const fskit::OpenID open = openFile(c.file, true);
    SetAttributesRequest cut;
    cut.size = c.size;
    cut.descriptor = open;
    EXPECT_EQ(errnoOf([&] { volume_->setAttributes(c.file, cut); }), 0) << c.label;
    EXPECT_EQ(errnoOf([&] { volume_->close(c.file, open); }), c.closed) << c.label;
    EXPECT_EQ(errnoOf([&] { volume_->release(c.file, open); }), 0) << c.label << ": nothing left to refuse";
    freeSpace_ = room;
    const std::uint64_t kept = c.closed != 0 ? held : c.size;
    EXPECT_EQ(entryOf(c.file).size, kept) << c.label;
    const std::string expected(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                                                  kept, start.size())));
    EXPECT_EQ(readAll(c.file, 64), expected) << c.label;
  }
  EXPECT_TRUE(journal_->status().damaged.empty());
}

// A save that empties a file and sizes it anew, smaller than it was
// (an open that truncates, then a size change through its descriptor, or
// by name), frees room as any cut does: below the space kept for removals
// its close finds room for it, and its release, which reaches nobody,
// installs it; the file is then the zeros its program gave it, never the
// version the close answered it had replaced.
TEST_F(VolumeTest, ASaveThatEmptiesAndSizesAFileSmallerGoesInBelowTheReserve) {
  const std::uint64_t room = freeSpace_;
  struct Case {
    const char* label;
    bool byName;
  };
  for (const Case c : {Case{"through its descriptor", false}, Case{"by name", true}}) {
    const auto file = volume_->create(kRoot, std::string("saved ") + c.label, ItemType::file, std::nullopt).id;
    volume_->write(file, 0, std::vector<std::byte>(100000, std::byte{'o'}));
    volume_->synchronize(file, 0);
    const fskit::OpenID open = openFile(file, true, true);
    freeSpace_ = journal::kSpaceReserve / 2;
    SetAttributesRequest sized;
    sized.size = 5000;
    if (!c.byName) sized.descriptor = open;
    EXPECT_EQ(errnoOf([&] { volume_->setAttributes(file, sized); }), 0) << c.label;
    EXPECT_EQ(lastClose(file, open), 0) << c.label;
    freeSpace_ = room;
    EXPECT_EQ(entryOf(file).size, 5000u) << c.label;
    EXPECT_EQ(readAll(file, 64), std::string(64, '\0')) << c.label;
  }
  EXPECT_TRUE(journal_->status().damaged.empty());
}

// The kernel sets a file's time as it writes back its cached pages. Once
// an installation of the file's writes was refused, such a change (of
// another kind than the writer's close or fsync) neither takes the
// failure from the writer nor lets later writes in, which would land past
// the lost ones with zeros between: the close reports it, and the file
// is a beginning of what was written.
TEST_F(VolumeTest, AKernelTimeChangeAfterARefusedInstallationLetsNoLaterWriteIn) {
  constexpr std::size_t mib = 1 << 20;
  const auto id = volume_->create(kRoot, "copy", ItemType::file, std::nullopt).id;
  const fskit::OpenID open = openFile(id, true, true);
  const std::vector<std::byte> chunk(mib, std::byte{7});
  // The ninth MiB installs the first eight ahead; the seventeenth the next
  // eight, which the disk refuses.
  failOnce("content-durable", 2, std::make_exception_ptr(PosixError(ENOSPC, "full disk")));
  for (std::size_t k = 0; k < 16; ++k) volume_->write(id, static_cast<std::int64_t>(k * mib), chunk);
  EXPECT_EQ(errnoOf([&] { volume_->write(id, static_cast<std::int64_t>(16 * mib), chunk); }), ENOSPC);
  SetAttributesRequest touch;
  touch.modifyTime = timespec{1700000000, 0};
  touch.descriptor = open;
  EXPECT_EQ(errnoOf([&] { volume_->setAttributes(id, touch); }), 0) << "not the writer's failure";
  EXPECT_EQ(errnoOf([&] { volume_->write(id, static_cast<std::int64_t>(17 * mib), chunk); }), ENOSPC);
  EXPECT_EQ(lastClose(id, open), ENOSPC) << "the writer is told";
  EXPECT_EQ(entryOf(id).size, 8 * mib);
  const crypto::Bytes stored = journal_->read(id, 0, 8 * mib);
  EXPECT_TRUE(std::all_of(stored.begin(), stored.end(), [](std::uint8_t b) { return b == 7; }));
  EXPECT_EQ(journal_->status().damaged, std::vector<std::string>{"copy"});
}

// Another program renames a file, or changes its size or time by name,
// while a writer holds writes (in place) the disk then refuses: the
// operation goes on with what the journal holds, and the writer's fsync
// (not the other program) learns of the loss.
TEST_F(VolumeTest, AnotherProgramsChangeLeavesTheWritersFailureToTheWriter) {
  struct Case {
    const char* label;
    std::function<void(fskit::ItemID)> change;
    // Which durable step of a content the disk refuses: the writer's,
    // after the change's own.
    int refused = 1;
  };
  const std::vector<Case> cases = {
      {"rename", [&](fskit::ItemID id) { volume_->rename(id, kRoot, "growing", kRoot, "done", std::nullopt); }},
      {"size by name",
       [&](fskit::ItemID id) {
         SetAttributesRequest cut;
         cut.size = 1;
         volume_->setAttributes(id, cut);
       },
       2},
      {"mode and time",
       [&](fskit::ItemID id) {
         SetAttributesRequest change;
         change.mode = 0600;
         change.modifyTime = timespec{1700000000, 0};
         volume_->setAttributes(id, change);
       }},
  };
  for (const Case& c : cases) {
    const auto id = volume_->create(kRoot, "growing", ItemType::file, std::nullopt).id;
    volume_->write(id, 0, bytesOf("old"));
    volume_->synchronize(id, 0);
    const fskit::OpenID open = openFile(id, true);
    volume_->write(id, 0, bytesOf("never kept"));
    failOnce("content-durable", c.refused, std::make_exception_ptr(PosixError(ENOSPC, "full disk")));
    EXPECT_EQ(errnoOf([&] { c.change(id); }), 0) << c.label;
    EXPECT_EQ(errnoOf([&] { volume_->synchronize(id, open); }), ENOSPC) << c.label << ": the writer is told";
    EXPECT_EQ(lastClose(id, open), 0) << c.label;
    volume_->remove(id, journal_->entry(id)->name, kRoot);
  }
}

// ---- Create and attributes ----------------------------------------------

TEST_F(VolumeTest, CreateModes) {
  const auto file = volume_->create(kRoot, "f", ItemType::file, std::nullopt);
  const auto folder = volume_->create(kRoot, "d", ItemType::directory, std::nullopt);
  const auto setuid = volume_->create(kRoot, "s", ItemType::file, 04755);
  EXPECT_EQ(entryOf(file.id).mode, 0644u);
  EXPECT_EQ(file.attributes.mode, 0600u);
  EXPECT_EQ(entryOf(folder.id).mode, 0700u);
  EXPECT_EQ(folder.attributes.type, ItemType::directory);
  EXPECT_EQ(entryOf(setuid.id).mode, 0755u);
  EXPECT_EQ(volume_->lookup(kRoot, "f").id, file.id);

  EXPECT_EQ(errnoOf([&] { volume_->create(kRoot, "p", static_cast<ItemType>(3), std::nullopt); }), EOPNOTSUPP);
  EXPECT_EQ(errnoOf([&] { volume_->create(kRoot, "f", ItemType::file, std::nullopt); }), EEXIST);
  EXPECT_EQ(errnoOf([&] { volume_->create(kRoot, "a:b", ItemType::file, std::nullopt); }), EINVAL);
  EXPECT_EQ(errnoOf([&] { volume_->create(small_, "x", ItemType::file, std::nullopt); }), ENOTDIR);
}

TEST_F(VolumeTest, SetAttributesAppliesAndConsumesWhatItTakes) {
  {
    SetAttributesRequest request;
    request.mode = 0750;
    request.modifyTime = timespec{10, 500000000};
    const auto attributes = volume_->setAttributes(small_, request);
    EXPECT_EQ(request.consumed, SetAttributesRequest::kMode | SetAttributesRequest::kModifyTime);
    EXPECT_EQ(entryOf(small_).mode, 0750u);
    EXPECT_DOUBLE_EQ(entryOf(small_).modified, 10.5 - 978307200.0);
    EXPECT_EQ(attributes.modifyTime.tv_sec, 10);
  }
  {
    SetAttributesRequest request;
    request.size = 3;
    EXPECT_EQ(volume_->setAttributes(small_, request).size, 3u);
    EXPECT_EQ(request.consumed, SetAttributesRequest::kSize);
  }
  {
    // The size fails first: the mode is not applied.
    SetAttributesRequest request;
    request.size = 0;
    request.mode = 0700;
    const auto mode = entryOf(docs_).mode;
    EXPECT_EQ(errnoOf([&] { volume_->setAttributes(docs_, request); }), EISDIR);
    EXPECT_EQ(request.consumed, 0u);
    EXPECT_EQ(entryOf(docs_).mode, mode);
  }
  {
    SetAttributesRequest request;
    request.accessTime = timespec{5, 0};
    const auto generation = entryOf(small_).generation;
    const auto attributes = volume_->setAttributes(small_, request);
    EXPECT_EQ(request.consumed, 0u);
    EXPECT_EQ(attributes.size, 3u);
    EXPECT_EQ(entryOf(small_).generation, generation);
  }
  {
    SetAttributesRequest request;
    request.size = std::uint64_t{1} << 63;
    EXPECT_EQ(errnoOf([&] { volume_->setAttributes(small_, request); }), EFBIG);
  }
  SetAttributesRequest request;
  request.mode = 0700;
  EXPECT_EQ(errnoOf([&] { volume_->setAttributes(kRoot, request); }), EPERM);
}

TEST_F(VolumeTest, LinksAreRefused) {
  EXPECT_EQ(errnoOf([&] { volume_->readSymbolicLink(small_); }), EINVAL);
  EXPECT_EQ(errnoOf([&] { volume_->createSymbolicLink(kRoot, "l", "small.txt"); }), EROFS);
  EXPECT_EQ(errnoOf([&] { volume_->createLink(small_, kRoot, "l"); }), EROFS);
}

// A name that is not well-formed UTF-8 is refused before the journal sees
// it: stored, it would make the journal's state unloadable, and compared,
// every malformed name would equal every other.
TEST_F(VolumeTest, NamesThatAreNotUtf8AreRefusedAndNeverStored) {
  const auto file = volume_->create(kRoot, "plain", ItemType::file, std::nullopt).id;
  ASSERT_EQ(volume_->write(file, 0, bytesOf("kept")).size, 4u);
  for (const std::string bad : {"bad\xFF", "caf\xC3", "s\xED\xA0\x80", "\xC0\xAF"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(errnoOf([&] { volume_->lookup(kRoot, bad); }), EINVAL);
    EXPECT_EQ(errnoOf([&] { volume_->create(kRoot, bad, ItemType::file, std::nullopt); }), EINVAL);
    EXPECT_EQ(errnoOf([&] { volume_->create(kRoot, bad, ItemType::directory, std::nullopt); }), EINVAL);
    EXPECT_EQ(errnoOf([&] { volume_->rename(file, kRoot, "plain", kRoot, bad, std::nullopt); }), EINVAL);
    EXPECT_EQ(errnoOf([&] { volume_->rename(file, kRoot, bad, kRoot, "other", std::nullopt); }), EINVAL);
    EXPECT_EQ(errnoOf([&] { volume_->remove(file, bad, kRoot); }), EINVAL);
    EXPECT_EQ(errnoOf([&] { volume_->setXattr(file, bad, bytesOf("v"), XattrPolicy::set); }), EINVAL);
    EXPECT_EQ(errnoOf([&] { volume_->getXattr(file, bad); }), EINVAL);
  }
  volume_.reset();
  open();
  EXPECT_EQ(entryOf(idOfName("plain")).size, 4u);
  EXPECT_TRUE(entryOf(idOfName("plain")).xattrs.empty());
}

// ---- Rename and remove -----------------------------------------------------

TEST_F(VolumeTest, RenameReplacesOnlyTheNamedItem) {
  const auto file = volume_->create(kRoot, "draft", ItemType::file, std::nullopt).id;
  EXPECT_EQ(errnoOf([&] { volume_->rename(file, kRoot, "draft", kRoot, "small.txt", std::nullopt); }), EAGAIN);
  volume_->rename(file, kRoot, "draft", kRoot, "small.txt", small_);
  EXPECT_EQ(volume_->lookup(kRoot, "small.txt").id, file);
  EXPECT_EQ(errnoOf([&] { volume_->lookup(kRoot, "draft"); }), ENOENT);

  volume_->rename(file, kRoot, "small.txt", docs_, "moved", std::nullopt);
  EXPECT_EQ(volume_->getAttributes(file).parentID, docs_);
  EXPECT_EQ(errnoOf([&] { volume_->rename(docs_, kRoot, "Docs", docs_, "self", std::nullopt); }), EINVAL);
  EXPECT_EQ(errnoOf([&] { volume_->rename(file, docs_, "moved", kRoot, "a/b", std::nullopt); }), EINVAL);
}

TEST_F(VolumeTest, RemoveChecksNameAndEmptiness) {
  EXPECT_EQ(errnoOf([&] { volume_->remove(small_, "other.txt", kRoot); }), EROFS);
  EXPECT_EQ(errnoOf([&] { volume_->remove(docs_, "Docs", kRoot); }), ENOTEMPTY);
  EXPECT_EQ(errnoOf([&] { volume_->remove(999999, "x", kRoot); }), ENOENT);
  volume_->remove(small_, "small.txt", kRoot);
  EXPECT_EQ(errnoOf([&] { volume_->lookup(kRoot, "small.txt"); }), ENOENT);
}

// A file whose writes the disk refused can still be removed or replaced:
// the removal is not answered with the failure of those writes, whose
// writer learns it at its close. On a full disk, removing is the way out.
TEST_F(VolumeTest, ARemovalIsNotAnsweredWithAnEarlierWriteFailure) {
  struct Case {
    const char* label;
    bool replaced;
  };
  for (const Case c : {Case{"removed", false}, Case{"replaced", true}}) {
    const auto file = volume_->create(kRoot, "doomed", ItemType::file, std::nullopt);
    const fskit::OpenID open = openFile(file.id, true);
    volume_->write(file.id, 0, bytesOf("never kept"));
    failOnce("content-durable", 1, std::make_exception_ptr(PosixError(ENOSPC, "full disk")));
    if (c.replaced) {
      const auto other = volume_->create(kRoot, "other", ItemType::file, std::nullopt);
      EXPECT_EQ(errnoOf([&] { volume_->rename(other.id, kRoot, "other", kRoot, "doomed", file.id); }), 0) << c.label;
    } else {
      EXPECT_EQ(errnoOf([&] { volume_->remove(file.id, "doomed", kRoot); }), 0) << c.label;
    }
    EXPECT_FALSE(entryOf(file.id).linked) << c.label;
    EXPECT_EQ(errnoOf([&] { volume_->synchronize(file.id, open); }), ENOSPC) << c.label << ": the writer is told";
    lastClose(file.id, open);
  }
}

// ---- Extended attributes ---------------------------------------------------

TEST_F(VolumeTest, XattrsOfTheRoot) {
  EXPECT_TRUE(volume_->listXattrs(kRoot).empty());
  EXPECT_EQ(errnoOf([&] { volume_->getXattr(kRoot, "user.a"); }), ENODATA);
  EXPECT_EQ(errnoOf([&] { volume_->setXattr(kRoot, "user.a", bytesOf("v"), XattrPolicy::set); }), EOPNOTSUPP);
}

TEST_F(VolumeTest, XattrPolicies) {
  for (const char* name : {"b", "a", "C"}) volume_->setXattr(small_, name, bytesOf(name), XattrPolicy::set);
  EXPECT_EQ(volume_->listXattrs(small_), (std::vector<std::string>{"C", "a", "b"}));
  EXPECT_EQ(textOf(volume_->getXattr(small_, "a")), "a");
  EXPECT_EQ(errnoOf([&] { volume_->getXattr(small_, "z"); }), ENODATA);

  struct Case {
    const char* what;
    const char* name;
    std::optional<std::string> value;
    XattrPolicy policy;
    int error;
  };
  const Case cases[] = {
      {"create over existing", "a", "x", XattrPolicy::create, EEXIST},
      {"create over existing, no value", "a", std::nullopt, XattrPolicy::create, EEXIST},
      {"replace absent", "z", "x", XattrPolicy::replace, ENODATA},
      {"remove absent", "z", std::nullopt, XattrPolicy::remove, ENODATA},
      {"replace present", "a", "new", XattrPolicy::replace, 0},
      {"remove present", "b", std::nullopt, XattrPolicy::remove, 0},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const std::byte>> value;
    if (c.value) value = bytesOf(*c.value);
    EXPECT_EQ(errnoOf([&] { volume_->setXattr(small_, c.name, value, c.policy); }), c.error) << c.what;
  }
  EXPECT_EQ(textOf(volume_->getXattr(small_, "a")), "new");
  EXPECT_EQ(volume_->listXattrs(small_), (std::vector<std::string>{"C", "a"}));
  EXPECT_EQ(errnoOf([&] { volume_->listXattrs(999999); }), ENOENT);

  editEntry(small_, [](NativeFSJournal::Entry& e) { e.immutable = true; });
  EXPECT_EQ(errnoOf([&] { volume_->setXattr(small_, "a", bytesOf("v"), XattrPolicy::set); }), EROFS);
}

TEST_F(VolumeTest, XattrLimitsLeaveAttributesAsTheyWere) {
  for (int i = 0; i < 32; ++i) volume_->setXattr(inner_, "user." + std::to_string(i), bytesOf("v"), XattrPolicy::set);
  EXPECT_EQ(errnoOf([&] { volume_->setXattr(inner_, "user.33", bytesOf("v"), XattrPolicy::set); }), E2BIG);
  EXPECT_EQ(volume_->listXattrs(inner_).size(), 32u);

  const std::string large(32768, 'x');
  EXPECT_EQ(errnoOf([&] { volume_->setXattr(small_, "big", bytesOf(large), XattrPolicy::set); }), E2BIG);
  EXPECT_TRUE(volume_->listXattrs(small_).empty());
}

// ---- Lookup and enumeration ------------------------------------------------

TEST_F(VolumeTest, LookupIsCanonicalButCaseSensitive) {
  const auto stored = volume_->create(kRoot, "caf\xC3\xA9", ItemType::file, std::nullopt).id;  // NFC
  EXPECT_EQ(volume_->lookup(kRoot, "cafe\xCC\x81").id, stored);                               // NFD
  EXPECT_EQ(errnoOf([&] { volume_->lookup(kRoot, "CAF\xC3\x89"); }), ENOENT);
  EXPECT_EQ(volume_->lookup(docs_, "inner.txt").attributes.size, 20u);

  const auto gone = volume_->create(kRoot, "gone", ItemType::directory, std::nullopt).id;
  volume_->remove(gone, "gone", kRoot);
  struct Case {
    fskit::ItemID directory;
    int error;
  };
  for (const Case c : {Case{small_, ENOTDIR}, Case{gone, ENOTDIR}, Case{999999, ENOENT}}) {
    EXPECT_EQ(errnoOf([&] { volume_->lookup(c.directory, "x"); }), c.error) << c.directory;
    Packer packer;
    EXPECT_EQ(errnoOf([&] { volume_->enumerate(c.directory, 0, 0, false, packer); }), c.error) << c.directory;
  }
}

TEST_F(VolumeTest, EmptyListingRowsAndVerifier) {
  const auto folder = volume_->create(kRoot, "empty", ItemType::directory, std::nullopt).id;
  Packer plain;
  const auto verifier = volume_->enumerate(folder, 0, 0, false, plain);
  EXPECT_EQ(plain.names(), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(plain.rows[0].id, folder);
  EXPECT_EQ(plain.rows[1].id, kRoot);
  EXPECT_EQ(plain.cookies, (std::vector<std::uint64_t>{1, 2}));

  // The digest of the directory and parent ids, big-endian, and the flag.
  crypto::Bytes input(17, 0);
  for (int i = 0; i < 8; ++i) input[7 - i] = static_cast<std::uint8_t>(folder >> (8 * i));
  input[15] = 2;
  const auto digest = crypto::sha256(input);
  std::uint64_t expected = 0;
  for (int i = 0; i < 8; ++i) expected = (expected << 8) | digest[i];
  EXPECT_EQ(verifier, std::max<std::uint64_t>(expected, 1));

  Packer withAttributes;
  EXPECT_NE(volume_->enumerate(folder, 0, 0, true, withAttributes), verifier);
  EXPECT_TRUE(withAttributes.rows.empty());
}

TEST_F(VolumeTest, ListingIsSortedByIdAndCarriesAttributesOnlyWhenAsked) {
  Packer plain;
  volume_->enumerate(kRoot, 0, 0, false, plain);
  ASSERT_EQ(plain.rows.size(), 5u);
  for (std::size_t k = 3; k < plain.rows.size(); ++k) EXPECT_LT(plain.rows[k - 1].id, plain.rows[k].id);
  for (const auto& row : plain.rows) EXPECT_FALSE(row.attributes.has_value());

  Packer full;
  volume_->enumerate(kRoot, 0, 0, true, full);
  ASSERT_EQ(full.rows.size(), 3u);
  for (const auto& row : full.rows) {
    ASSERT_TRUE(row.attributes.has_value());
    EXPECT_EQ(row.attributes->fileID, row.id);
    EXPECT_EQ(row.type, row.id == docs_ ? ItemType::directory : ItemType::file);
  }
}

TEST_F(VolumeTest, ContinuationNeedsAnUnchangedListing) {
  Packer firstPage(2);
  const auto verifier = volume_->enumerate(kRoot, 0, 0, false, firstPage);
  ASSERT_EQ(firstPage.rows.size(), 2u);

  // The next page resumes at the first child.
  Packer rest;
  EXPECT_EQ(volume_->enumerate(kRoot, 2, verifier, false, rest), verifier);
  ASSERT_EQ(rest.rows.size(), 3u);
  EXPECT_EQ(rest.cookies.front(), 3u);

  // Content changes do not touch the verifier.
  volume_->write(small_, 0, bytesOf("changed"));
  EXPECT_EQ(verifierOf(kRoot), verifier);

  Packer atEnd;
  EXPECT_EQ(volume_->enumerate(kRoot, 5, verifier, false, atEnd), verifier);
  EXPECT_TRUE(atEnd.rows.empty());
  EXPECT_EQ(errnoOf([&] { volume_->enumerate(kRoot, 6, verifier, false, atEnd); }), RiduveVolume::kStaleListing);
  EXPECT_EQ(errnoOf([&] { volume_->enumerate(kRoot, 3, verifier + 1, false, atEnd); }),
            RiduveVolume::kStaleListing);

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"renamed child", [&] { volume_->rename(small_, kRoot, "small.txt", kRoot, "renamed.txt", std::nullopt); }},
      {"added child", [&] { volume_->create(kRoot, "added", ItemType::file, std::nullopt); }},
  };
  std::uint64_t before = verifier;
  for (const Change& change : changes) {
    change.apply();
    Packer packer;
    EXPECT_EQ(errnoOf([&] { volume_->enumerate(kRoot, 3, before, false, packer); }), RiduveVolume::kStaleListing)
        << change.what;
    // Cookie 0 starts afresh whatever verifier it carries.
    before = volume_->enumerate(kRoot, 0, before, false, packer);
    EXPECT_NE(before, verifier) << change.what;
  }
}

// ---- Errors and lifecycle --------------------------------------------------

TEST_F(VolumeTest, MountingStartsTheRemoteRefreshAtOnce) {
  remote_->hold();
  volume_->activate();
  volume_->mount();
  remote_->waitForParked(1);  // the refresh's first question to the service
  remote_->release();
  volume_->unmount();
  EXPECT_EQ(errnoOf([&] { journal_->refresh(false); }), EBADF);
}

TEST_F(VolumeTest, ARefreshAskedForDuringAnUploadAnswersAtOnceAndTheStatusWithIt) {
  giveHistories();
  remote_->usage = {collection_.totalSize(), 0, collection_.totalSize() + (1 << 20), std::nullopt};
  const auto file = journal_->create("new.txt", false, NativeFSJournal::kRootID, 0644).id;
  journal_->write(file, 0, crypto::bytes_of(std::string("hello")));
  // The upload's publication waits at the service until the test lets it
  // go (and then fails).
  std::mutex mutex;
  std::condition_variable changed;
  bool publishing = false, released = false, ended = false;
  remote_->commit = [&](const NativePreparedMutation&, const std::function<void(double)>&) -> NativePublication {
    std::unique_lock lock(mutex);
    publishing = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    throw TransportError(TransportError::Code::timedOut, "held publication let go");
  };
  std::thread uploading([&] {
    try {
      journal_->sync();
    } catch (...) {
      // The held upload fails once let go; that is not this test's concern.
    }
    const std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return publishing || ended; });
  }
  EXPECT_TRUE(publishing) << "the upload ended before it published";
  // As the application asks when its status menu opens: the refresh reads
  // the usage beside the upload, and the status answers.
  const auto usageReads = [&] {
    const std::lock_guard lock(remote_->mutex);
    return remote_->usageReads;
  };
  const int before = usageReads();
  RiduveJournalControl control(journal_);
  // Asked beside the test's thread: answers that waited for the upload
  // would otherwise wait for the test to let it go.
  auto answered = std::async(std::launch::async, [&] {
    handleControl(control, ControlCommand::refresh);
    const int reads = usageReads();
    return std::pair(reads, handleControl(control, ControlCommand::status));
  });
  const bool atOnce = answered.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  EXPECT_TRUE(atOnce) << "the refresh or the status waited for the upload";
  {
    const std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  const auto [reads, report] = answered.get();
  EXPECT_GT(reads, before);
  EXPECT_GT(NativeFSStatus::decode(std::string(report.begin(), report.end())).pendingCount, 0);
  uploading.join();
}

// A request of the volume that waits a minute for its answer holds the
// program that made it: the status names it, for what to do about it.
TEST_F(VolumeTest, TheStatusNamesARequestThatHasWaitedAMinute) {
  struct UnderWay : fskit::RequestsUnderWay {
    std::optional<Oldest> oldest() const override { return waiting; }
    std::optional<Oldest> waiting;
  };
  ManualClock clock;
  RiduveJournalControl control(journal_, {}, {}, clock);
  const auto stalled = [&] {
    const crypto::Bytes report = handleControl(control, ControlCommand::status);
    return NativeFSStatus::decode(std::string(report.begin(), report.end())).stalled;
  };
  EXPECT_EQ(stalled(), std::nullopt) << "no requests told";
  const auto underWay = std::make_shared<UnderWay>();
  control.attachRequests(underWay);
  EXPECT_EQ(stalled(), std::nullopt) << "no request under way";
  underWay->waiting = fskit::RequestsUnderWay::Oldest{"lookup", clock.now(), 3};
  clock.advance(std::chrono::seconds(NativeFSStatus::kStallSeconds - 1));
  EXPECT_EQ(stalled(), std::nullopt);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(stalled(), (NativeFSStatus::Stall{"lookup", NativeFSStatus::kStallSeconds, 3, getpid()}));
}

TEST_F(VolumeTest, UnmountStopsTheJournalAndMayBeRepeated) {
  volume_->activate();
  volume_->mount();
  volume_->unmount();
  EXPECT_EQ(errnoOf([&] { volume_->create(kRoot, "late", ItemType::file, std::nullopt); }), EBADF);
  volume_->unmount();
  EXPECT_EQ(volume_->getAttributes(kRoot).mode, 0700u);
}

TEST_F(VolumeTest, TheMemoryOfTheRequestsGoesBackOnceTheVolumeIsQuiet) {
  // The release's own clock: every timer on it is the release's, so after
  // a move the test sees whether the release set its timer again (work
  // came meanwhile) or let it go (quiet came). Its waits end at once or
  // not at all, so the patience only bounds a failure.
  ManualClock quiet(ManualClock::Mode::advance, std::chrono::seconds(10));
  std::mutex mutex;
  std::condition_variable changed;
  int releases = 0;
  const auto memory = std::make_shared<RiduveMemoryRelease>(quiet, [&] {
    {
      const std::lock_guard lock(mutex);
      ++releases;
    }
    changed.notify_all();
  });
  const auto releasesNow = [&] {
    const std::lock_guard lock(mutex);
    return releases;
  };
  // However the test ends, the volume, and the release with it, go before
  // the clock and the counter.
  struct Ending {
    std::unique_ptr<RiduveVolume>& volume;
    ~Ending() { volume.reset(); }
  } ending{volume_};
  volume_ = std::make_unique<RiduveVolume>(journal_, std::nullopt, clock_, RiduveAnalyticsHook{}, nullptr, nullptr,
                                           memory);
  const auto file = volume_->create(kRoot, "copied.bin", ItemType::file, std::nullopt).id;
  const fskit::OpenID writer = openFile(file, true);
  volume_->write(file, 0, bytesOf("copied"));
  quiet.advance(RiduveMemoryRelease::kQuiet - std::chrono::seconds(1));
  ASSERT_EQ(lastClose(file, writer), 0);
  // Quiet since the write, not since the close.
  quiet.advance(std::chrono::seconds(1));
  EXPECT_NO_THROW(quiet.waitForTimers(1)) << "released while the file was still being written";
  EXPECT_EQ(releasesNow(), 0);
  quiet.advance(RiduveMemoryRelease::kQuiet);
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, ManualClock::kPatience, [&] { return releases == 1; }));
  }
  volume_->unmount();
  volume_->getAttributes(kRoot);
  quiet.advance(RiduveMemoryRelease::kQuiet);
  // A release already decided has run once stop() returns.
  memory->stop();
  EXPECT_EQ(releasesNow(), 1) << "released after the unmount";
}

// ---- Making the volume of an installation ---------------------------------

using VolumeMaking = riduve::testing::VolumeMaking;

TEST_F(VolumeMaking, HoldsTheReplacementLockAndTheJournalUntilUnmount) {
  const auto volume = make(container_);
  EXPECT_FALSE(replacementLockFree());
  // A second daemon for the installation finds the journal's lease taken,
  // and the first keeps answering on its socket.
  EXPECT_EQ(errnoOf([&] { make(container_); }), EBUSY);
  EXPECT_EQ(ask("resume-quit"), (crypto::Bytes{0, 0, 0, 0}));

  volume->create(kRoot, "new.txt", ItemType::file, std::nullopt);
  clock_.advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(std::filesystem::exists(container_ / "notices" /
                                      ("group.example.fskit.changed." + riduve::testing::kJournalRun.text())));

  volume->unmount();
  EXPECT_TRUE(replacementLockFree());
  const auto next = make(container_);
  EXPECT_EQ(next->lookup(kRoot, "new.txt").attributes.size, 0u);
}

// The application learns of a volume going away from the mount table; a
// change notice still pending then would ask it to refresh a volume that
// is gone.
TEST_F(VolumeMaking, AChangeNoticePendingWhenTheVolumeGoesIsDropped) {
  const auto notice = container_ / "notices" / ("group.example.fskit.changed." + riduve::testing::kJournalRun.text());
  struct Going {
    const char* how;
    void (*go)(std::shared_ptr<RiduveVolume>& volume);
  };
  const Going goings[] = {
      {"unmounted", [](auto& volume) { volume->unmount(); }},
      {"released", [](auto& volume) { volume.reset(); }},
  };
  for (const Going& going : goings) {
    auto volume = make(container_);
    volume->create(kRoot, going.how, ItemType::file, std::nullopt);
    going.go(volume);
    clock_.advance(std::chrono::seconds(1));
    EXPECT_FALSE(std::filesystem::exists(notice)) << going.how;
  }
}

TEST_F(VolumeMaking, TheRecorderOfTheHooksHearsTheVolumesReads) {
  std::vector<RiduveAnalyticsEvent> events;
  auto withRecorder = hooks();
  withRecorder.analytics = [&](const RiduveAnalyticsEvent& event) { events.push_back(event); };
  const auto volume = RiduveVolume::make(installation(), container_, bundle_, std::move(withRecorder), clock_);
  const auto file = volume->create(kRoot, "a.txt", ItemType::file, std::nullopt).id;
  volume->write(file, 0, bytesOf("hello"));
  std::vector<std::byte> buffer(16);
  EXPECT_EQ(volume->read(file, 0, buffer), 5u);
  EXPECT_EQ(events, std::vector{RiduveAnalyticsEvent::fetch(RiduveAnalyticsEvent::FetchOutcome::succeeded)});
  volume->unmount();
}

TEST_F(VolumeMaking, TheControlSocketAnswersTheJournalsStatusUntilUnmount) {
  const auto volume = make(container_);
  volume->create(kRoot, "a.txt", ItemType::file, std::nullopt);

  const crypto::Bytes reply = ask("status");
  ASSERT_GE(reply.size(), 4u);
  EXPECT_EQ(crypto::Bytes(reply.begin(), reply.begin() + 4), (crypto::Bytes{0, 0, 0, 0}));
  const NativeFSStatus status = NativeFSStatus::decode(std::string(reply.begin() + 4, reply.end()));
  EXPECT_EQ(status.installationID, riduve::testing::kJournalRun);
  const NativeFSStatus own = volume->journal().status();
  EXPECT_EQ(status.totalFileCount, own.totalFileCount);
  EXPECT_EQ(status.pendingCount, own.pendingCount);
  EXPECT_EQ(status.files, own.files);

  struct stat st {};
  ASSERT_EQ(lstat((container_ / "fs.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto handler = controlHandler(volume->control());
  volume->unmount();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(container_ / "fs.sock")));
  // A command already on its way when the volume stopped.
  EXPECT_EQ(errnoOf([&] { handler(ControlCommand::sync); }), EBADF);
}

// A rewrite goes to the upload at the sync after its writer's last
// release; a file a program still holds for writing is named in the
// status ("writing") and keeps what the journal held (the version on the
// account) meanwhile: the sync does not wait for it, since no descriptor
// of it was closed. (The fixture's service publishes nothing.)
TEST_F(VolumeMaking, ASyncHandsTheUploadARewriteOnceReleasedAndTheStatusNamesTheFileStillWritten) {
  const auto volume = make(container_);
  NativeFSJournal& journal = volume->journal();
  const auto status = [&] {
    const crypto::Bytes reply = ask("status");
    return NativeFSStatus::decode(std::string(reply.begin() + 4, reply.end()));
  };
  const fskit::ItemID small = volume->lookup(kRoot, "small.txt").id;
  const fskit::ItemID big = volume->lookup(kRoot, "big.bin").id;
  const NativeFSJournal::Entry bigBefore = *journal.entry(big);
  volume->open(small, 1, fskit::Access::write, true);
  volume->write(small, 0, bytesOf("new"));
  volume->close(small, 1);
  volume->open(big, 2, fskit::Access::write, true);
  volume->write(big, 0, bytesOf("held"));
  EXPECT_EQ(status().writing, (std::vector<std::string>{"big.bin", "small.txt"}));

  volume->release(small, 1);
  ask("sync");
  EXPECT_EQ(journal.entry(small)->size, 3u);
  EXPECT_FALSE(journal.entry(small)->content->unfinished) << "a version to publish";
  EXPECT_EQ(journal.entry(big)->generation, bigBefore.generation);
  EXPECT_EQ(journal.entry(big)->size, bigBefore.size);
  EXPECT_EQ(status().writing, std::vector<std::string>{"big.bin"});

  volume->close(big, 2);
  volume->release(big, 2);
  EXPECT_EQ(journal.entry(big)->size, 4u);
  EXPECT_TRUE(status().writing.empty());

  // A program that appends to a file and keeps it open (a log): each sync
  // publishes what came, and the status names the file as appended to,
  // its change counted apart from the others, until its close.
  volume->open(small, 3, fskit::Access::write, false);
  volume->write(small, 3, bytesOf(" more"));
  volume->close(small, 3);
  NativeFSStatus appended = status();
  EXPECT_TRUE(appended.writing.empty());
  EXPECT_EQ(appended.appending, std::vector<std::string>{"small.txt"});
  EXPECT_EQ(appended.pendingOpen, 1);
  EXPECT_GE(appended.pendingCount, 1);
  volume->release(small, 3);
  appended = status();
  EXPECT_TRUE(appended.appending.empty());
  EXPECT_EQ(appended.pendingOpen, 0);
  volume->unmount();
}

TEST_F(VolumeMaking, QuitPauseHoldsBackSyncAndRefreshWhileStatusStillAnswers) {
  const auto volume = make(container_);
  const crypto::Bytes done{0, 0, 0, 0};
  const crypto::Bytes busy{0, 0, 0, EBUSY};

  EXPECT_EQ(ask("resume-quit"), done);  // without a pause: nothing changes
  EXPECT_FALSE(volume->journal().quitPaused());
  EXPECT_EQ(ask("refresh"), done);  // the journal's remote refresh ran
  EXPECT_TRUE(volume->journal().lastRefresh().has_value());
  EXPECT_EQ(ask("pause-quit"), done);
  EXPECT_TRUE(volume->journal().quitPaused());
  EXPECT_EQ(ask("sync"), busy);
  EXPECT_EQ(ask("refresh"), busy);
  EXPECT_GT(ask("status").size(), 4u);
  EXPECT_EQ(ask("resume-quit"), done);
  EXPECT_EQ(ask("refresh"), done);

  // Once stopping, a resume no longer clears the pause.
  const auto handler = controlHandler(volume->control());
  handler(ControlCommand::pauseQuit);
  volume->unmount();
  handler(ControlCommand::resumeQuit);
  EXPECT_TRUE(volume->journal().quitPaused());
  EXPECT_EQ(errnoOf([&] { handler(ControlCommand::refresh); }), EBADF);
}

TEST_F(VolumeMaking, ACommandAfterTheVolumeWasReleasedIsNoDevice) {
  auto volume = make(container_);
  const auto handler = controlHandler(volume->control());
  volume->unmount();
  volume.reset();
  EXPECT_EQ(errnoOf([&] { handler(ControlCommand::status); }), ENODEV);
}

// What the volume asks the kernel to drop, as lines: "item 7", "name 2 a",
// "size 7 1 a".
class KernelCacheRecorder : public fskit::KernelCache {
 public:
  void invalidateItem(fskit::ItemID item) override { note("item " + std::to_string(item)); }
  void invalidateName(fskit::ItemID directory, const std::string& name) override {
    note("name " + std::to_string(directory) + " " + name);
  }
  void invalidateSize(fskit::ItemID item, fskit::ItemID directory, const std::string& name) override {
    note("size " + std::to_string(item) + " " + std::to_string(directory) + " " + name);
  }
  void dropPages(fskit::ItemID item) override {
    const std::lock_guard lock(mutex_);
    pages_.push_back(item);
  }
  // The files whose pages were dropped at once, in order.
  std::vector<fskit::ItemID> takePages() {
    const std::lock_guard lock(mutex_);
    return std::exchange(pages_, {});
  }
  std::vector<std::string> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  void note(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<fskit::ItemID> pages_;
};

// The kernel already holds what its own requests changed; only what the
// journal changes by itself (here on the test's thread, as reconciliation
// and the upload pipeline do on theirs) is dropped from its caches, each
// change's entries alone.
TEST_F(VolumeMaking, OnlyChangesNotMadeForTheKernelDropWhatItCached) {
  const auto volume = make(container_);
  const auto cache = std::make_shared<KernelCacheRecorder>();
  volume->attachKernelCache(cache);
  NativeFSJournal& journal = volume->journal();
  journal.pauseForQuit();  // no background change of the journal's own
  volume->mount();
  const auto small = volume->lookup(kRoot, "small.txt").id;
  const auto big = volume->lookup(kRoot, "big.bin").id;
  const auto id = [](std::uint64_t item) { return std::to_string(item); };
  const std::string atRoot = "name " + id(kRoot) + " ";

  // The kernel's own changes: a new file written and synced, a folder, a
  // rename into it, attributes, a removal, and a file later replaced.
  const auto notes = volume->create(kRoot, "notes.txt", ItemType::file, std::nullopt).id;
  volume->write(notes, 0, bytesOf("hello"));
  volume->synchronize(notes, 0);
  const auto work = volume->create(kRoot, "Work", ItemType::directory, std::nullopt).id;
  volume->rename(notes, kRoot, "notes.txt", work, "plan.txt", std::nullopt);
  SetAttributesRequest touch;
  touch.modifyTime = timespec{1700000000, 0};
  volume->setAttributes(notes, touch);
  const auto scratch = volume->create(kRoot, "scratch", ItemType::file, std::nullopt).id;
  volume->remove(scratch, "scratch", kRoot);
  const auto open = volume->create(kRoot, "open.txt", ItemType::file, std::nullopt).id;
  volume->write(open, 0, bytesOf("o"));
  volume->synchronize(open, 0);
  volume->settleKernelCache();
  EXPECT_EQ(cache->take(), std::vector<std::string>{});

  const auto edit = [&](std::uint64_t item, const std::function<void(NativeFSJournal::Entry&)>& change) {
    NativeFSJournal::State state = journal.state();
    for (auto& entry : state.entries) {
      if (entry.id == item) change(entry);
    }
    journal.persistState(std::move(state));
  };
  struct Row {
    const char* change;
    std::function<void()> make;
    std::function<std::vector<std::string>()> dropped;
  };
  const Row rows[] = {
      {"another device renamed a file",
       [&] { edit(small, [](auto& entry) { entry.name = "moved.txt"; }); },
       [&] { return std::vector<std::string>{"item " + id(small), atRoot + "moved.txt", atRoot + "small.txt"}; }},
      {"another device's version of a file written here",
       [&] {
         edit(notes, [](auto& entry) {
           entry.size = 10;
           ++entry.generation;
         });
       },
       [&] { return std::vector<std::string>{"size " + id(notes) + " " + id(work) + " plan.txt"}; }},
      {"another device deleted a file (a new list of entries)",
       [&] {
         NativeFSJournal::State state = journal.state();
         std::erase_if(state.entries, [&](const auto& entry) { return entry.id == big; });
         journal.persistState(std::move(state));
       },
       [&] { return std::vector<std::string>{"item " + id(big), atRoot + "big.bin"}; }},
      {"another device deleted a file held open here",
       [&] {
         edit(open, [](auto& entry) {
           entry.linked = false;
           entry.staleOpen = true;
         });
       },
       [&] { return std::vector<std::string>{"item " + id(open), atRoot + "open.txt"}; }},
      {"the kernel's write to it became a conflict copy",
       [&] {
         volume->write(open, 0, bytesOf("p"));
         volume->synchronize(open, 0);
       },
       [&] { return std::vector<std::string>{"item " + id(open), atRoot + journal.entry(open)->name}; }},
  };
  for (const Row& row : rows) {
    row.make();
    volume->settleKernelCache();
    EXPECT_EQ(cache->take(), row.dropped()) << row.change;
  }
  EXPECT_NE(journal.entry(open)->name, "open.txt");
  volume->unmount();
}

// Copies that meet a full disk at their n-th installation: installed
// ahead of the close as the kernel's writes pass the limit, or the last
// release's. The kernel's writes arrive slightly out of order, as its
// concurrent requests do. Whatever fails, the writer's close reports it
// (the release's own failure, which no program hears, is logged), later
// writes are refused, and the file holds what was installed before, in
// order: what it held before (nothing), or the beginning of what was
// written, never zeros. The kernel is told to drop the size and pages it
// cached (the size before the writer is told, the pages at once at the
// loss, and again as the close reports it), and a file holding part of
// its writes, or a new one holding
// none, is named damaged (and not published: JournalUpload) until it is
// written anew.
TEST_F(VolumeMaking, ACopyMeetingAFullDiskLeavesWhatWasInstalledInOrderAndSaysSo) {
  const auto volume = make(container_);
  const auto cache = std::make_shared<KernelCacheRecorder>();
  volume->attachKernelCache(cache);
  NativeFSJournal& journal = volume->journal();
  journal.pauseForQuit();  // nothing published meanwhile
  volume->mount();

  constexpr std::size_t mib = 1 << 20;
  crypto::Bytes source(18 * mib);
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<std::uint8_t>(1 + (i * 7 + (i >> 13)) % 255);  // never zero
  }
  // A copy of the first `size` bytes in 1 MiB writes, the eighth overtaken
  // by the ninth: the limit installs [0, 8 MiB) at the tenth write and
  // [8, 16 MiB) at the seventeenth, the release the rest. The disk
  // refuses the `failing`-th installation (none with 0); the errno of the
  // close, else of the release.
  fskit::OpenID opens = 0;
  const auto copy = [&](fskit::ItemID id, std::size_t size, int failing) {
    const fskit::OpenID open = ++opens;
    volume->open(id, open, fskit::Access::write, true);
    if (failing != 0) {
      failOnce("content-durable", failing, std::make_exception_ptr(PosixError(ENOSPC, "full disk")));
    }
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k * mib < size; ++k) order.push_back(k);
    if (order.size() > 8) std::swap(order[7], order[8]);
    int first = 0;
    for (const std::size_t k : order) {
      const std::size_t count = std::min(mib, size - k * mib);
      const int failure = errnoOf([&] {
        volume->write(id, static_cast<std::int64_t>(k * mib),
                      std::span(reinterpret_cast<const std::byte*>(source.data() + k * mib), count));
      });
      if (first != 0) {
        EXPECT_EQ(failure, ENOSPC) << "a write after the failure, at MiB " << k;
      } else {
        first = failure;
      }
    }
    const int closed = errnoOf([&] { volume->close(id, open); });
    const int released = errnoOf([&] { volume->release(id, open); });
    return closed != 0 ? closed : released;
  };
  struct Case {
    const char* name;
    std::size_t size;
    int failing;
    std::uint64_t kept;  // what the file holds then
    bool damaged;
  };
  const Case cases[] = {
      // Nothing went in: a new file left empty would be published as a
      // version nobody wrote.
      {"small, at the close", mib + 5, 1, 0, true},
      {"after one installed ahead, at the close", 9 * mib + 5, 2, 8 * mib, true},
      {"ahead of the close", 18 * mib, 2, 8 * mib, true},
  };
  std::vector<std::string> damaged;
  for (const Case& c : cases) {
    const std::string name = c.name;
    const auto id = volume->create(kRoot, name, ItemType::file, std::nullopt).id;
    volume->settleKernelCache();
    cache->take();
    EXPECT_EQ(copy(id, c.size, c.failing), ENOSPC) << name << ": the writer is told";
    const std::string dropped = "size " + std::to_string(id) + " " + std::to_string(kRoot) + " " + name;
    // Before it was told: the program may look the file up at once.
    std::vector<std::string> told = cache->take();
    EXPECT_FALSE(told.empty()) << name << ": the size the kernel kept was left until after the writer was told";

    EXPECT_EQ(volume->getAttributes(id).size, c.kept) << name;
    std::vector<std::byte> read(8 * mib);
    read.resize(volume->read(id, 0, read));
    EXPECT_EQ(read.size(), c.kept) << name;
    EXPECT_TRUE(std::equal(read.begin(), read.end(), reinterpret_cast<const std::byte*>(source.data())))
        << name << ": not the beginning of what was written";
    volume->settleKernelCache();
    const std::vector<std::string> passed = cache->take();
    told.insert(told.end(), passed.begin(), passed.end());
    EXPECT_EQ(std::count(told.begin(), told.end(), dropped), static_cast<std::ptrdiff_t>(told.size()))
        << name << ": " << told.size() << " calls, not all of them the file's size";
    EXPECT_EQ(cache->takePages(), (std::vector<fskit::ItemID>{id, id})) << name << ": at the loss and at the close";
    if (c.damaged) damaged.push_back(name);
    EXPECT_EQ(journal.status().damaged, damaged) << name;
  }

  // Written anew, with room on the disk: no longer damaged.
  const auto id = volume->lookup(kRoot, cases[1].name).id;
  EXPECT_EQ(copy(id, mib, 0), 0);
  EXPECT_EQ(journal.read(id, 0, 2 * mib), crypto::Bytes(source.begin(), source.begin() + mib));
  EXPECT_EQ(journal.status().damaged, (std::vector<std::string>{cases[0].name, cases[2].name}));
  EXPECT_TRUE(journal.status().interrupted.empty()) << "their writes were refused";
  volume->unmount();
}

TEST_F(VolumeMaking, AQuietVolumeDropsWhatItsReadersKeep) {
  const auto volume = make(container_);
  volume->getAttributes(kRoot);
  EXPECT_EQ(reader_->reclaims(), 0);
  clock_.advance(RiduveMemoryRelease::kQuiet);
  EXPECT_EQ(reader_->waitForReclaims(2), 2) << "the volume's reader and the background reader";
  volume->unmount();
}

TEST_F(VolumeMaking, AServerThatCannotStartLeavesNothingHeld) {
  // A directory at the socket's path cannot be unlinked, so binding fails.
  std::filesystem::create_directory(container_ / "fs.sock");
  EXPECT_EQ(errnoOf([&] { make(container_); }), EADDRINUSE);
  EXPECT_TRUE(replacementLockFree());
  std::filesystem::remove(container_ / "fs.sock");
  const auto volume = make(container_);
  EXPECT_EQ(ask("resume-quit"), (crypto::Bytes{0, 0, 0, 0}));
  volume->unmount();
}

TEST_F(VolumeMaking, RefusesASocketPathTooLongBeforeOpeningTheJournal) {
  const auto deep = root_ / std::string(100, 'c');
  std::filesystem::create_directory(deep);
  std::filesystem::permissions(deep, std::filesystem::perms::owner_all);
  EXPECT_EQ(errnoOf([&] { make(deep); }), ENAMETOOLONG);
  EXPECT_FALSE(std::filesystem::exists(directory_));
  const int fd = ::open((deep / "replacement.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace
}  // namespace riduve
