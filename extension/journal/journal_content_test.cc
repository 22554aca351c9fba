// Reads, writes, attributes, extended attributes, opens and open-file pins.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "extension/journal/journal.h"
#include "extension/journal/journal_state.h"
#include "extension/journal/testing/boundary_gate.h"
#include "extension/journal/testing/journal_fixture.h"
#include "platform/fs/testing/scratch_tmpfs.h"
#include "platform/runtime/task.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/signed_http.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::errnoOf;
using Entry = NativeFSJournal::Entry;
constexpr std::uint64_t kRoot = NativeFSJournal::kRootID;
constexpr std::uint64_t kMiB = 1048576;

// "<stem> (conflict XXXXXXXX)<extension>" with upper-case hex digits.
bool isConflictName(const std::string& name, const std::string& stem, const std::string& extension) {
  const std::string prefix = stem + " (conflict ";
  if (name.size() != prefix.size() + 9 + extension.size() || name.rfind(prefix, 0) != 0) return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + 8; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'A' || name[i] > 'F')) return false;
  }
  return name.substr(prefix.size() + 8) == ")" + extension;
}

using Gate = riduve::testing::BoundaryGate;

class JournalContent : public riduve::testing::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    openSeeded();
  }
  // Opens the journal again with `gate` in its boundary hook.
  void reopenThrough(Gate& gate) {
    auto hooks = this->hooks();
    hooks.boundary = [&gate](std::string_view label) { gate.meet(label); };
    journal_.reset();
    journal_ = std::make_shared<NativeFSJournal>(context(), std::move(hooks), clock_);
  }
  crypto::Bytes remoteOf(std::uint64_t id) { return contentOf(entryOf(id).file->version); }
  // Runs `change` held at `gate` (which the journal's hook must meet) and,
  // meanwhile, `looks`; whether they answered before the gate opened.
  bool looksAnswerWhileHeld(Gate& gate, const std::function<void()>& change, const std::function<void()>& looks) {
    std::jthread changer(change);
    gate.awaitReached();
    auto looking = std::async(std::launch::async, looks);
    // Generous: only a look that waits for the held change reaches it.
    const bool answered = looking.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    gate.open();
    looking.get();
    return answered;
  }
  std::size_t reads() { return reader_->calls().size(); }
};

// ---- Reads -------------------------------------------------------------

TEST_F(JournalContent, ReadRefusalsComeInOrder) {
  auto& journal = *journal_;
  EXPECT_EQ(errnoOf([&] { journal.read(999, 0, NativeFSJournal::kMaxTransfer + 1); }), EINVAL);
  EXPECT_EQ(errnoOf([&] { journal.read(docs_, 0, NativeFSJournal::kMaxTransfer + 1); }), EINVAL);
  EXPECT_EQ(errnoOf([&] { journal.read(999, 0, 1); }), ENOENT);
  EXPECT_EQ(errnoOf([&] { journal.read(docs_, 0, 1); }), EISDIR);
  EXPECT_TRUE(journal.read(big_, 0, 0).empty());
  EXPECT_TRUE(journal.read(small_, 10, 5).empty());
  EXPECT_TRUE(journal.read(small_, ~std::uint64_t{0}, 5).empty());
  EXPECT_EQ(reads(), 0u);
}

TEST_F(JournalContent, RemoteOnlyEntryWithoutRecordIsStaleOrBroken) {
  editEntry(small_, [](Entry& e) { e.file.reset(); });
  EXPECT_EQ(errnoOf([&] { journal_->read(small_, 0, 4); }), EIO);
  EXPECT_EQ(errnoOf([&] { journal_->write(small_, 2, crypto::Bytes{1}); }), EIO);
  editEntry(small_, [](Entry& e) { e.staleOpen = true; });
  EXPECT_EQ(errnoOf([&] { journal_->read(small_, 0, 4); }), ESTALE);
  EXPECT_EQ(errnoOf([&] { journal_->write(small_, 2, crypto::Bytes{1}); }), ESTALE);
}

TEST_F(JournalContent, LocalReadsHaveHolesOfZeros) {
  const auto file = journal_->create("sparse", false, kRoot, 0644).id;
  EXPECT_TRUE(journal_->read(file, 0, 10).empty());
  journal_->write(file, 100000, crypto::Bytes{'a', 'b', 'c'});
  EXPECT_EQ(entryOf(file).size, 100003u);
  EXPECT_EQ(journal_->read(file, 0, 10), crypto::Bytes(10, 0));
  EXPECT_EQ(journal_->read(file, 99999, 10), (crypto::Bytes{0, 'a', 'b', 'c'}));
  EXPECT_EQ(reads(), 0u);
}

TEST_F(JournalContent, OpenRemoteFileReadWholeStaysLocalUntilLastClose) {
  auto& journal = *journal_;
  EXPECT_EQ(journal.read(small_, 0, 100), remoteOf(small_));  // not open: nothing kept
  EXPECT_EQ(journal.read(small_, 0, 100), remoteOf(small_));
  EXPECT_EQ(reads(), 2u);
  journal.open(small_, false);
  journal.open(small_, false);
  journal.read(small_, 1, 100);  // not from offset 0
  journal.read(small_, 0, 5);    // not whole
  EXPECT_EQ(reads(), 4u);
  EXPECT_EQ(journal.read(small_, 0, 100), remoteOf(small_));
  const auto remote = remoteOf(small_);
  EXPECT_EQ(journal.read(small_, 3, 4), crypto::Bytes(remote.begin() + 3, remote.begin() + 7));
  EXPECT_EQ(reads(), 5u);
  journal.close(small_);
  journal.read(small_, 0, 100);
  EXPECT_EQ(reads(), 5u);
  journal.close(small_);
  journal.read(small_, 0, 100);
  EXPECT_EQ(reads(), 6u);
}

TEST_F(JournalContent, FrozenContentsFailTheReadAndSignalOnce) {
  freeze();
  const int changed = changed_;
  EXPECT_THROW(journal_->read(small_, 0, 4), NativeContentsFrozen);
  EXPECT_TRUE(journal_->frozenReadAt().has_value());
  EXPECT_EQ(changed_, changed + 1);
  // Another status passes through as it is.
  reader_->failWith(std::make_exception_ptr(NativeSignedHTTP::Status("v3/transfer", 500)));
  EXPECT_THROW(journal_->read(small_, 0, 4), NativeSignedHTTP::Status);
  EXPECT_EQ(changed_, changed + 1);
}

// The service refuses a session on an authority another computer replaced
// (answered as unavailable) until the journal takes up the new one. A read
// that meets it joins or runs one refresh and tries once more; never a
// third time, and not at all for another failure or after a failed refresh.
TEST_F(JournalContent, ARemoteReadRefusedAsUnavailableIsTriedOnceMoreAfterOneRefresh) {
  const auto unavailable = std::make_exception_ptr(NativeFailure::unavailable());
  const auto refused = std::make_exception_ptr(NativeFailure::validation("JournalContentTest", 1));
  struct Case {
    const char* name;
    std::vector<std::exception_ptr> answers;  // per read, null: served
    bool refreshFails;
    const char* outcome;
    std::vector<int> refreshesSeen;  // refreshes finished when each read came
  };
  const std::vector<Case> cases{
      {"refused once, then served", {unavailable, nullptr}, false, "bytes", {0, 1}},
      {"refused twice", {unavailable, unavailable, nullptr}, false, "unavailable", {0, 1}},
      {"the refresh fails", {unavailable, nullptr}, true, "unavailable", {0}},
      {"another failure", {refused, nullptr}, false, "validation", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::lock_guard lock(remote_->mutex);
      remote_->usageReads = 0;
      remote_->usageFailure =
          c.refreshFails ? std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::busy)) : nullptr;
    }
    std::vector<int> seen;
    reader_->setScript([&](const riduve::testing::FakeRangeReader::Call&,
                           const std::optional<NativeRangeReading::CollectionRecovery>&) {
      int refreshes = 0;
      {
        const std::lock_guard lock(remote_->mutex);
        refreshes = remote_->usageReads;
      }
      seen.push_back(refreshes);
      if (const auto answer = c.answers.at(seen.size() - 1)) std::rethrow_exception(answer);
      return crypto::Bytes{1};
    });
    std::string outcome;
    try {
      EXPECT_EQ(journal_->read(small_, 0, 1), crypto::Bytes{1});
      outcome = "bytes";
    } catch (const NativeFailure& failure) {
      outcome = std::string(to_string(failure.kind()));
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(seen, c.refreshesSeen);
  }
}

TEST_F(JournalContent, StaleCollectionIsRecoveredFromTheCommittedPublication) {
  // A publication prepared on top of the current collection, whose
  // candidate the service reports committed.
  auto state = journal_->state();
  const NativeCollection current = state.collection;
  NativeCollection committed = current;
  committed.checkpoint.catalogFrame.push_back(0x01);
  NativePreparedMutation mutation;
  mutation.operationID = crypto::Bytes(32, 7);
  mutation.predecessor = current.checkpoint;
  mutation.candidate = committed.checkpoint;
  state.prepared = mutation;
  journal_->persistState(std::move(state));
  remote_->committed = [&](const NativePreparedMutation&) { return NativeResolution::committed(committed); };
  remote_->collection = [&](const NativeCheckpoint&) { return committed; };

  std::optional<NativeCollection> recovered;
  reader_->setScript([&](const riduve::testing::FakeRangeReader::Call& call,
                         const std::optional<NativeRangeReading::CollectionRecovery>& recovery) {
    if (call.checkpoint == current.checkpoint) recovered = recovery->resolve(call.checkpoint);
    return crypto::Bytes{1};
  });
  journal_->read(small_, 0, 1);
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(recovered->checkpoint, committed.checkpoint);
  // The next read goes to the collection read back.
  journal_->read(small_, 0, 1);
  EXPECT_EQ(reader_->calls().back().checkpoint, committed.checkpoint);

  // Once the prepared publication is gone the state's collection serves.
  auto settled = journal_->state();
  settled.prepared.reset();
  journal_->persistState(std::move(settled));
  journal_->read(small_, 0, 1);
  EXPECT_EQ(reader_->calls().back().checkpoint, current.checkpoint);
}

TEST_F(JournalContent, UnseenPublicationGivesNoFresherCollection) {
  auto state = journal_->state();
  NativePreparedMutation mutation;
  mutation.operationID = crypto::Bytes(32, 7);
  mutation.candidate = state.collection.checkpoint;
  mutation.candidate.catalogFrame.push_back(0x02);
  state.prepared = mutation;
  journal_->persistState(std::move(state));
  std::optional<NativeCollection> recovered = NativeCollection{};
  reader_->setScript([&](const riduve::testing::FakeRangeReader::Call& call,
                         const std::optional<NativeRangeReading::CollectionRecovery>& recovery) {
    recovered = recovery->resolve(call.checkpoint);
    return crypto::Bytes{1};
  });
  journal_->read(small_, 0, 1);
  EXPECT_FALSE(recovered.has_value());
  EXPECT_EQ(remote_->committedReads, 1);
}

// ---- Writes ------------------------------------------------------------

TEST_F(JournalContent, WholeOverwriteFetchesNothingPartialWriteCopiesInMebibytes) {
  auto& journal = *journal_;
  const crypto::Bytes whole(kBigSize, 0x5A);
  journal.write(big_, 0, whole);
  EXPECT_EQ(reads(), 0u);
  EXPECT_EQ(journal.read(big_, 0, kBigSize), whole);

  const auto file = idOfName("small.txt");
  journal.write(file, 4, crypto::Bytes{'x'});
  crypto::Bytes expected = remoteOf(file);
  expected[4] = 'x';
  EXPECT_EQ(journal.read(file, 0, 10), expected);
}

TEST_F(JournalContent, PartialWriteOfARemoteFileCopiesItInReadsOfOneMebibyte) {
  journal_->write(big_, 10, crypto::Bytes{'x', 'y'});
  const auto calls = reader_->calls();
  ASSERT_EQ(calls.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].offset, i * kMiB);
    EXPECT_EQ(calls[i].count, i < 3 ? kMiB : 5u);
  }
  crypto::Bytes expected = contentOf(calls[0].version);
  expected[10] = 'x';
  expected[11] = 'y';
  EXPECT_EQ(journal_->read(big_, 0, kBigSize), expected);
  EXPECT_EQ(entryOf(big_).generation, 1u);
}

// A file a program appends to is written to disk line by line, and every
// other program's look at it (a stat, a lookup, a listing, an open) comes
// to the journal meanwhile: none waits for a line's installation. Held at
// the disk step of one, each look answers, and sees the line it installs.
TEST_F(JournalContent, LooksAnswerWhileAWriteGoesToDisk) {
  const std::uint64_t file = journal_->create("log.txt", false, kRoot, 0644).id;
  Gate gate("snapshot-pages");
  reopenThrough(gate);
  const bool answered = looksAnswerWhileHeld(
      gate, [&] { journal_->write(file, 0, crypto::Bytes{'l', 'i', 'n', 'e'}); },
      [&] {
        EXPECT_EQ(journal_->entry(file).value().size, 4u);
        EXPECT_EQ(journal_->lookup("log.txt", kRoot).id, file);
        const auto listing = journal_->directoryContents(kRoot);
        EXPECT_TRUE(std::any_of(listing.children.begin(), listing.children.end(),
                                [&](const Entry& child) { return child.id == file; }));
        journal_->open(file, false);
      });
  EXPECT_TRUE(answered) << "a look waited for the installation";
  journal_->close(file);
  EXPECT_EQ(journal_->read(file, 0, 10), (crypto::Bytes{'l', 'i', 'n', 'e'}));
}

// A state replaced whole (an upload confirmed, entries pruned) goes to
// disk with looks let in too: they see the new state, as they see an edit
// while it goes to disk.
TEST_F(JournalContent, LooksAnswerWhileAWholeStateGoesToDisk) {
  const std::uint64_t kept = journal_->create("kept.txt", false, kRoot, 0644).id;
  const std::uint64_t dropped = journal_->create("dropped.txt", false, kRoot, 0644).id;
  struct Case {
    const char* label;
    std::function<void(NativeFSJournal::State&)> change;
    std::uint32_t mode;
    bool listed;  // dropped.txt
  };
  const std::vector<Case> cases = {
      {"an entry changed in place",
       [&](NativeFSJournal::State& next) {
         for (Entry& entry : next.entries) {
           if (entry.id == kept) entry.mode = 0600;
         }
       },
       0600, true},
      {"the last entry dropped",
       [&](NativeFSJournal::State& next) {
         std::erase_if(next.entries, [&](const Entry& entry) { return entry.id == dropped; });
       },
       0644, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Gate gate("snapshot-pages");
    reopenThrough(gate);
    const NativeFSJournal::State before = journal_->state();
    ASSERT_EQ(before.entries.back().id, dropped);
    NativeFSJournal::State next = before;
    c.change(next);
    const std::size_t listed = journal_->directoryContents(kRoot).children.size();
    const auto look = [&] {
      EXPECT_EQ(journal_->state().entries, next.entries);
      EXPECT_EQ(journal_->entry(kept).value().mode, c.mode);
      EXPECT_EQ(journal_->lookup("kept.txt", kRoot).id, kept);
      EXPECT_EQ(errnoOf([&] { journal_->lookup("dropped.txt", kRoot); }), c.listed ? 0 : ENOENT);
      EXPECT_EQ(journal_->directoryContents(kRoot).children.size(), listed - (c.listed ? 0 : 1));
    };
    const bool answered = looksAnswerWhileHeld(
        gate, [&] { journal_->persistState(next); },
        [&] {
          look();
          journal_->open(kept, false);
        });
    EXPECT_TRUE(answered) << "a look waited for the installation";
    journal_->close(kept);
    look();
    journal_->persistState(before);
  }
}

// Every change that brings a file held only on the service in copies its
// content first, a mebibyte at a time; a disk that fills up midway fails
// the change and leaves the file as it was: remote, its record and size
// kept, nothing pending, read from the service.
TEST_F(JournalContent, ADiskFullWhileRemoteContentIsCopiedInLeavesTheFileAsItWas) {
  struct Case {
    const char* label;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a write into it", [&] { journal_->write(big_, 10, crypto::Bytes{'x'}); }},
      {"a cut", [&] { journal_->truncate(big_, 10); }},
      {"a rename", [&] { journal_->rename(big_, kRoot, "big.bin", "moved.bin", docs_, std::nullopt); }},
      {"a removal while open", [&] { journal_->remove(big_, "big.bin", kRoot); }},
  };
  const Entry before = entryOf(big_);
  const crypto::Bytes remote = remoteOf(big_);
  for (const Case& c : cases) {
    for (const int midway : {1, 3}) {
      journal_->open(big_, false);
      failOnce("chunk-durable", midway, std::make_exception_ptr(PosixError(ENOSPC, "full disk")));
      EXPECT_EQ(errnoOf(c.change), ENOSPC) << c.label << " " << midway;
      journal_->close(big_);
      EXPECT_EQ(entryOf(big_), before) << c.label << " " << midway;
      EXPECT_EQ(journal_->status().pendingCount, 0) << c.label << " " << midway;
      EXPECT_EQ(journal_->read(big_, 0, kBigSize), remote) << c.label << " " << midway;
    }
  }
}

TEST_F(JournalContent, WriteRefusals) {
  auto& journal = *journal_;
  const auto file = journal.create("w", false, kRoot, 0644).id;
  const auto max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    std::uint64_t id;
    std::int64_t offset;
    std::size_t length;
    int error;
  };
  const Case cases[] = {
      {"8 MiB", file, 0, NativeFSJournal::kMaxTransfer, 0},
      {"one byte more", file, 0, NativeFSJournal::kMaxTransfer + 1, EFBIG},
      {"negative offset", file, -1, 1, EFBIG},
      {"at the largest offset", file, max, 1, EFBIG},
      {"ending at the largest size", file, max - 1, 1, 0},
      {"unknown", 999, 0, 1, ENOENT},
      {"folder", docs_, 0, 1, EISDIR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errnoOf([&] { journal.write(c.id, c.offset, crypto::Bytes(c.length, 1)); }), c.error) << c.what;
  }
  EXPECT_EQ(entryOf(file).size, static_cast<std::uint64_t>(max));
  editEntry(file, [](Entry& e) { e.immutable = true; });
  EXPECT_EQ(errnoOf([&] { journal.write(file, 0, crypto::Bytes(1, 1)); }), EROFS);
  EXPECT_EQ(errnoOf([&] { journal.truncate(file, 0); }), EROFS);
}

TEST_F(JournalContent, EmptyWriteChangesNothing) {
  const auto before = entryOf(big_);
  journal_->write(big_, 5, {});
  EXPECT_EQ(entryOf(big_), before);
  EXPECT_EQ(reads(), 0u);
}

TEST_F(JournalContent, TruncateExtendsWithZerosAndToZeroFetchesNothing) {
  auto& journal = *journal_;
  EXPECT_EQ(errnoOf([&] { journal.truncate(small_, -1); }), EFBIG);
  EXPECT_EQ(errnoOf([&] { journal.truncate(docs_, 0); }), EISDIR);
  journal.truncate(big_, 0);
  EXPECT_EQ(reads(), 0u);
  EXPECT_EQ(entryOf(big_).size, 0u);
  journal.truncate(small_, 15);
  crypto::Bytes expected = remoteOf(small_);
  expected.resize(15, 0);
  EXPECT_EQ(journal.read(small_, 0, 100), expected);
}

// A size change installed with the writes that follow it, as one change
// (one new generation): the content cut to `keep`, zeros up to `size`,
// then the writes, across the store's chunks. A size change with no write
// after it (an ftruncate, then the close) is installed alone. A cut
// keeping nothing fetches nothing of a file held only remotely.
TEST_F(JournalContent, ACutAndTheWritesAfterItAreInstalledAsOneChange) {
  using Cut = NativeFSJournal::Cut;
  struct Case {
    const char* label;
    Cut cut;
    std::optional<std::uint64_t> at;  // where "ABC" goes, if written
  };
  const std::vector<Case> cases = {
      {"everything cut away", {0, 0}, 0},
      {"cut inside a chunk, written across the cut", {40000, 40000}, 39998},
      {"cut, grown again, written in the new room", {40000, 70000}, 50000},
      {"a cut that cuts nothing", {100000, 100000}, 10},
      {"cut alone", {40000, 40000}, std::nullopt},
      {"cut to five bytes alone", {5, 5}, std::nullopt},
      {"grown alone", {100000, 150000}, std::nullopt},
      {"cut and grown again alone", {40000, 120000}, std::nullopt},
  };
  crypto::Bytes old(100000);
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(1 + i % 251);
  const crypto::Bytes abc{'A', 'B', 'C'};
  for (const Case& c : cases) {
    const auto id = journal_->create(c.label, false, kRoot, 0644).id;
    journal_->write(id, 0, old);
    const auto generation = entryOf(id).generation;
    crypto::Bytes expected(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(c.cut.keep));
    expected.resize(c.cut.size, 0);
    if (c.at) {
      const NativeFSJournal::Extent extent{static_cast<std::int64_t>(*c.at), crypto::ByteView(abc)};
      journal_->write(id, {.cut = c.cut, .extents = std::span(&extent, 1)});
      if (expected.size() < *c.at + abc.size()) expected.resize(*c.at + abc.size(), 0);
      std::copy(abc.begin(), abc.end(), expected.begin() + static_cast<std::ptrdiff_t>(*c.at));
    } else {
      journal_->write(id, {.cut = c.cut});
    }
    EXPECT_EQ(entryOf(id).generation, generation + 1) << c.label;
    EXPECT_EQ(entryOf(id).size, expected.size()) << c.label;
    EXPECT_EQ(journal_->read(id, 0, 200000), expected) << c.label;
  }
  EXPECT_EQ(errnoOf([&] { journal_->write(small_, {.cut = Cut{5, 4}}); }), EINVAL);
  const NativeFSJournal::Extent extent{0, crypto::ByteView(abc)};
  journal_->write(big_, {.cut = Cut{0, 0}, .extents = std::span(&extent, 1)});
  EXPECT_EQ(reads(), 0u);
  EXPECT_EQ(journal_->read(big_, 0, 10), abc);
  // A published file held only remotely, resized alone: what it keeps is
  // copied in.
  crypto::Bytes resized = remoteOf(small_);
  resized.resize(4);
  resized.resize(8, 0);
  journal_->write(small_, {.cut = Cut{4, 8}});
  EXPECT_EQ(journal_->read(small_, 0, 100), resized);
}

// Writes lost after part of them went in: the file stays damaged, cut at
// the first byte missing from them, so that it is a beginning of what was
// written, and named as refused. A new file that holds nothing is damaged
// as well: published, it would be an empty version nobody wrote. Any
// other file keeps the version it has, whole and publishable.
TEST_F(JournalContent, LostWritesLeaveABeginningOrTheVersionTheFileHad) {
  struct Case {
    const char* label;
    std::size_t ahead;         // bytes installed ahead of the close
    std::size_t kept;          // bytes of a closed version before
    std::uint64_t firstMissing;
    std::uint64_t size;        // what the file holds then
    bool damaged;
    std::uint64_t grown = 0;   // a size change by name before the loss (0: none)
    std::int64_t aheadAt = 0;  // where the bytes installed ahead begin
  };
  const std::vector<Case> cases = {
      {"part went in, missing within it", 10, 0, 5, 5, true},
      {"part went in, missing past it", 10, 0, 20, 10, true},
      {"a new file, nothing went in", 0, 0, 0, 0, true},
      {"a version, nothing went in", 0, 4, 0, 4, false},
      // Grown by name after part went in: the size change is durable, made
      // on what was installed, its zeros with it.
      {"part went in, then grown by name", 10, 0, 30, 20, true, 20},
      {"part went in past a gap", 10, 0, 30, 0, true, 0, 5},
      {"part went in past a gap, then grown by name", 10, 0, 30, 30, true, 30, 5},
  };
  std::vector<std::string> damaged;
  for (const Case& c : cases) {
    const auto id = journal_->create(c.label, false, kRoot, 0644).id;
    if (c.kept != 0) journal_->write(id, 0, crypto::Bytes(c.kept, 'k'));
    if (c.ahead != 0) {
      const crypto::Bytes ahead(c.ahead, 'a');
      const NativeFSJournal::Extent extent{c.aheadAt, crypto::ByteView(ahead)};
      journal_->write(id, {.extents = std::span(&extent, 1), .finished = false});
    }
    if (c.grown != 0) journal_->truncate(id, static_cast<std::int64_t>(c.grown));
    journal_->writesLost(id, c.firstMissing);
    EXPECT_EQ(entryOf(id).size, c.size) << c.label;
    if (c.damaged) damaged.push_back(c.label);
    const NativeFSStatus status = journal_->status();
    EXPECT_EQ(status.damaged, damaged) << c.label;
    EXPECT_TRUE(status.interrupted.empty()) << c.label;
  }
  // Written into, a damaged file stays damaged, and a beginning: a write
  // that would leave a hole before it is refused.
  const auto first = idOfName(cases[0].label);
  EXPECT_EQ(errnoOf([&] { journal_->write(first, 7, crypto::Bytes(2, 'x')); }), EIO);
  journal_->write(first, 5, crypto::Bytes(2, 'x'));
  EXPECT_EQ(journal_->read(first, 0, 100), (crypto::Bytes{'a', 'a', 'a', 'a', 'a', 'x', 'x'}));
  EXPECT_EQ(journal_->status().damaged, damaged);
}

// What a process left unfinished when it ended is cut, as the journal
// opens, where the beginning of what was written ends: past a gap the
// writes installed ahead left, or past zeros a cut set ahead of them,
// nothing is kept, so that the damaged file is a beginning of what its
// program wrote. Lost writes cut it there as well. Finished content, and
// content recorded before the journal kept where that beginning ends, is
// loaded whole.
TEST_F(JournalContent, AFileLeftUnfinishedIsCutWhereTheBeginningOfWhatWasWrittenEnds) {
  using Cut = NativeFSJournal::Cut;
  struct Batch {
    std::optional<Cut> cut;
    std::uint64_t offset;
    std::size_t size;
    bool finished = false;
  };
  struct Case {
    const char* label;
    std::size_t held;  // bytes of a version written before
    std::vector<Batch> batches;
    std::uint64_t kept;  // what the file holds once the journal opened again
    bool damaged = true;
    std::optional<std::uint64_t> lostFrom = std::nullopt;  // writesLost() after the batches
    bool recordedBefore = false;                           // its record without the beginning
  };
  const std::vector<Case> cases = {
      {"written in order", 0, {{std::nullopt, 0, 10}, {std::nullopt, 10, 10}}, 20},
      {"later writes past a gap", 0, {{std::nullopt, 0, 10}, {std::nullopt, 15, 10}}, 10},
      {"sized ahead of its writes", 0, {{Cut{0, 100}, 0, 10}}, 10},
      {"written past what a cut kept", 50, {{Cut{20, 100}, 40, 10}}, 20},
      {"written in place", 50, {{std::nullopt, 30, 10}}, 50},
      {"finished after a gap", 0, {{std::nullopt, 0, 10}, {std::nullopt, 15, 10, true}}, 25, false},
      {"lost past a gap", 0, {{std::nullopt, 0, 10}, {std::nullopt, 15, 10}}, 10, true, 30},
      {"recorded before", 0, {{std::nullopt, 0, 10}, {std::nullopt, 15, 10}}, 25, true, std::nullopt, true},
  };
  std::vector<crypto::Bytes> written;
  for (const Case& c : cases) {
    const auto id = journal_->create(c.label, false, kRoot, 0644).id;
    crypto::Bytes content(c.held, 'o');
    if (c.held != 0) journal_->write(id, 0, content);
    for (std::size_t k = 0; k < c.batches.size(); ++k) {
      const Batch& batch = c.batches[k];
      const crypto::Bytes bytes(batch.size, static_cast<std::uint8_t>('a' + k));
      const NativeFSJournal::Extent extent{static_cast<std::int64_t>(batch.offset), crypto::ByteView(bytes)};
      journal_->write(id, {.cut = batch.cut, .extents = std::span(&extent, 1), .finished = batch.finished});
      if (batch.cut) {
        content.resize(batch.cut->keep);
        content.resize(batch.cut->size, 0);
      }
      if (content.size() < batch.offset + bytes.size()) content.resize(batch.offset + bytes.size(), 0);
      std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(batch.offset));
    }
    if (c.lostFrom) journal_->writesLost(id, c.lostFrom);
    if (c.recordedBefore) editEntry(id, [](Entry& entry) { entry.content->beginning.reset(); });
    content.resize(c.kept);
    written.push_back(content);
  }
  open();
  const NativeFSStatus status = journal_->status();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const auto id = idOfName(c.label);
    EXPECT_EQ(entryOf(id).size, c.kept) << c.label;
    EXPECT_EQ(journal_->read(id, 0, 200), written[k]) << c.label;
    EXPECT_EQ(std::find(status.damaged.begin(), status.damaged.end(), c.label) != status.damaged.end(), c.damaged)
        << c.label;
  }
}

// A damaged file written into stays damaged, but what a close or fsync
// answered for is kept: the zeros a size change of its writer set ahead
// of a write inside the new size are its program's, and neither a crash
// nor a later loss of other writes cuts the file back below them.
TEST_F(JournalContent, WhatAWritersCloseAnsweredForOnADamagedFileOutlastsACrashAndALaterLoss) {
  using Cut = NativeFSJournal::Cut;
  struct Case {
    const char* label;
    bool crash;  // else a later save of the file loses its writes
  };
  const std::vector<Case> cases = {{"a crash", true}, {"a later loss", false}};
  std::vector<crypto::Bytes> answered;
  for (const Case& c : cases) {
    const auto id = journal_->create(c.label, false, kRoot, 0644).id;
    const crypto::Bytes ahead(10, 'a');
    const NativeFSJournal::Extent first{0, crypto::ByteView(ahead)};
    journal_->write(id, {.extents = std::span(&first, 1), .finished = false});
    journal_->writesLost(id, 10);
    ASSERT_EQ(journal_->status().damaged.size(), answered.size() + 1) << c.label;
    // Written again from its start, then grown through the writer's
    // descriptor and written inside the new size, each ended by a close.
    journal_->write(id, 0, crypto::Bytes(20, 'b'));
    const crypto::Bytes late(4, 'g');
    const NativeFSJournal::Extent inside{290, crypto::ByteView(late)};
    journal_->write(id, {.cut = Cut{20, 300}, .extents = std::span(&inside, 1)});
    crypto::Bytes content(20, 'b');
    content.resize(290, 0);
    content.insert(content.end(), late.begin(), late.end());
    content.resize(300, 0);
    if (!c.crash) journal_->writesLost(id, 300);
    answered.push_back(content);
  }
  open();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto id = idOfName(cases[k].label);
    EXPECT_EQ(entryOf(id).size, 300u) << cases[k].label;
    EXPECT_EQ(journal_->read(id, 0, 400), answered[k]) << cases[k].label;
  }
  EXPECT_EQ(journal_->status().damaged.size(), cases.size()) << "written into, a damaged file stays damaged";
}

TEST_F(JournalContent, WriteInstalledDuringABlockedCopyMakesTheCopyFail) {
  reader_->hold();
  auto copying = startTask([&] { journal_->write(big_, 10, crypto::Bytes{'A'}); });
  reader_->waitForParked(1);
  const crypto::Bytes whole(kBigSize, 'B');
  journal_->write(big_, 0, whole);  // replaces the content; fetches nothing
  reader_->release();
  EXPECT_EQ(errnoOf([&] { copying.join(); }), EAGAIN);
  EXPECT_EQ(journal_->read(big_, 0, kBigSize), whole);
  EXPECT_EQ(entryOf(big_).generation, 1u);
}

TEST_F(JournalContent, WriteToAStaleOpenMakesAConflictCopyInTheRoot) {
  const auto inner = inner_;
  editEntry(inner, [](Entry& e) {
    e.linked = false;
    e.staleOpen = true;
  });
  journal_->write(inner, 0, crypto::Bytes(20, 'c'));
  const auto entry = entryOf(inner);
  EXPECT_TRUE(isConflictName(entry.name, "inner", ".txt")) << entry.name;
  EXPECT_EQ(entry.parentID, kRoot);
  EXPECT_TRUE(entry.linked);
  EXPECT_FALSE(entry.file.has_value());
  EXPECT_FALSE(entry.staleOpen);
  EXPECT_EQ(journal_->state().conflictCopies, 1);
}

TEST_F(JournalContent, NoReleaseWhileReclamationIsUnsafe) {
  const auto file = journal_->create("r", false, kRoot, 0644).id;
  journal_->write(file, 0, crypto::Bytes(40000, 1));
  const auto chunks = directory_ / ("content-" + std::to_string(file)) / "chunks" / "collection-pages";
  const auto count = [&] { return std::distance(std::filesystem::directory_iterator(chunks), {}); };
  failAt("snapshot-durable");
  EXPECT_THROW(journal_->write(file, 0, crypto::Bytes(40000, 2)), riduve::testing::StageFailure);
  failAt("");
  const auto before = count();
  journal_->truncate(file, 10);  // the first persistence after: collects, then releases again
  EXPECT_TRUE(journal_->reclamationSafe());
  journal_->awaitCollection();
  EXPECT_LT(count(), before);
}

// A read runs on its snapshot without the journal's mutex: a write of the
// same file installs and releases the old content meanwhile, the read still
// returns the old bytes, and the old pages go once it ends.
TEST_F(JournalContent, AReadOutlivesAWriteThatReplacesItsContent) {
  const auto file = journal_->create("r", false, kRoot, 0644).id;
  journal_->write(file, 0, crypto::Bytes(70000, 'o'));
  Gate gate("chunk-read");
  reopenThrough(gate);
  const auto chunks = directory_ / ("content-" + std::to_string(file)) / "chunks" / "collection-pages";
  const auto count = [&] { return std::distance(std::filesystem::directory_iterator(chunks), {}); };

  auto read = startTask([&] { return journal_->read(file, 0, 70000); });
  gate.awaitReached();
  const auto whileRead = count();
  // Whole overwrites read nothing, so the blocked read holds nobody up.
  journal_->write(file, 0, crypto::Bytes(70000, 'n'));
  EXPECT_GT(count(), whileRead);  // the old pages are kept for the read
  gate.open();
  EXPECT_EQ(read.wait(), crypto::Bytes(70000, 'o'));
  journal_->awaitCollection();
  EXPECT_EQ(count(), whileRead);  // one tree again: the old one went
  EXPECT_EQ(journal_->read(file, 0, 70000), crypto::Bytes(70000, 'n'));
}

// A quiet volume closes the content stores nothing uses (it kept one for
// every file it touched), never one that an open file or a read running
// without the mutex holds: the read's pins live in its store, and an
// overwrite meanwhile would take its pages from under it. The next read
// or write opens a closed store again.
TEST_F(JournalContent, ReclaimingClosesOnlyTheContentStoresNothingUses) {
  const auto make = [&](const char* name) {
    const auto id = journal_->create(name, false, kRoot, 0644).id;
    journal_->write(id, 0, crypto::Bytes(70000, 'o'));
    return id;
  };
  const auto closed = make("closed"), open = make("open"), read = make("read");
  Gate gate("chunk-read");
  reopenThrough(gate);
  EXPECT_EQ(journal_->reclaimContentStores(), 0u);
  // Whole overwrites read nothing; each opens its file's store.
  for (const auto id : {closed, open, read}) journal_->write(id, 0, crypto::Bytes(70000, 'n'));
  journal_->open(open, false);
  journal_->awaitCollection();  // the old contents' releases held their stores until now

  auto reading = startTask([&] { return journal_->read(read, 0, 70000); });
  gate.awaitReached();
  EXPECT_EQ(journal_->reclaimContentStores(), 2u) << "the open file's and the running read's stay";
  journal_->write(read, 0, crypto::Bytes(70000, 'x'));
  journal_->awaitCollection();
  gate.open();
  EXPECT_EQ(reading.wait(), crypto::Bytes(70000, 'n'));

  journal_->close(open);
  journal_->awaitCollection();
  EXPECT_EQ(journal_->reclaimContentStores(), 0u);
  journal_->write(closed, 10, crypto::Bytes(5, 'w'));
  crypto::Bytes expected(70000, 'n');
  std::fill_n(expected.begin() + 10, 5, 'w');
  EXPECT_EQ(journal_->read(closed, 0, 70000), expected);
  EXPECT_EQ(journal_->read(open, 0, 70000), crypto::Bytes(70000, 'n'));
  EXPECT_EQ(journal_->read(read, 0, 70000), crypto::Bytes(70000, 'x'));
  // Pages of the content a write replaced in a store opened again still go.
  const auto chunks = directory_ / ("content-" + std::to_string(closed)) / "chunks" / "collection-pages";
  const auto count = [&] { return std::distance(std::filesystem::directory_iterator(chunks), {}); };
  journal_->awaitCollection();
  const auto before = count();
  EXPECT_EQ(journal_->reclaimContentStores(), 0u);
  journal_->write(closed, 0, crypto::Bytes(70000, 'z'));
  journal_->awaitCollection();
  EXPECT_EQ(count(), before);
}

// The background pass sweeps each content store once per process, with
// the mutex released: lookups, reads and writes go on while a sweep is
// held, and afterwards the store holds what the entry reaches.
TEST_F(JournalContent, TheContentSweepHoldsNobodyUp) {
  const auto file = journal_->create("s", false, kRoot, 0644).id;
  journal_->write(file, 0, crypto::Bytes(40000, 's'));
  const auto chunks = directory_ / ("content-" + std::to_string(file)) / "chunks" / "collection-pages";
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& item : std::filesystem::directory_iterator(chunks)) out.insert(item.path().filename());
    return out;
  };
  const auto reachable = names();
  // A page no snapshot names and a page save's temporary, as a crash
  // leaves them.
  const NativeCollectionStore pages(chunks.parent_path(), writer_->access());
  pages.save({crypto::Bytes(32768, 'x'), std::nullopt});
  std::ofstream(chunks / ("." + Uuid::random().text() + ".preparing")) << "partial";
  ASSERT_EQ(names().size(), reachable.size() + 2);

  Gate gate("content-sweep");
  reopenThrough(gate);
  auto sweep = startTask([&] { journal_->sweepContentStores(); });
  gate.awaitReached();
  EXPECT_EQ(journal_->lookup("s", kRoot).id, file);
  EXPECT_EQ(journal_->read(file, 0, 10), crypto::Bytes(10, 's'));
  journal_->write(file, 5, crypto::Bytes{'w'});
  EXPECT_NO_THROW(journal_->status());
  gate.open();
  sweep.join();
  // The write during the sweep replaced a leaf and the index path; only
  // what the current content reaches is left.
  journal_->sweepContentStores();  // once per process: nothing more
  journal_->awaitCollection();
  const auto left = names();
  EXPECT_EQ(left.size(), reachable.size());
  crypto::Bytes expected(40000, 's');
  expected[5] = 'w';
  EXPECT_EQ(journal_->read(file, 0, 40000), expected);
}

// A change waits only for what makes it durable: what it leaves
// unreachable goes afterwards, on the collector's thread. Changes made
// while the collector is held keep their pages; once it has run, only
// what the current content reaches is left, and the state loads.
TEST_F(JournalContent, ChangesGoOnWhileTheCollectorIsHeld) {
  const auto file = journal_->create("g", false, kRoot, 0644).id;
  journal_->write(file, 0, crypto::Bytes(70000, 'a'));
  Gate gate("collecting");
  auto hooks = this->hooks();
  hooks.collecting = [&gate] { gate.meet("collecting"); };
  journal_.reset();
  journal_ = std::make_shared<NativeFSJournal>(context(), std::move(hooks), clock_);
  const auto chunks = directory_ / ("content-" + std::to_string(file)) / "chunks" / "collection-pages";
  const auto count = [&] { return std::distance(std::filesystem::directory_iterator(chunks), {}); };
  const auto tree = count();  // three leaves and their index path

  journal_->write(file, 0, crypto::Bytes(70000, 'b'));
  gate.awaitReached();
  journal_->write(file, 0, crypto::Bytes(70000, 'c'));
  journal_->setAttributes(file, 0600, std::nullopt);
  EXPECT_EQ(count(), 3 * tree);
  EXPECT_EQ(journal_->read(file, 0, 70000), crypto::Bytes(70000, 'c'));

  gate.open();
  journal_->awaitCollection();
  EXPECT_EQ(count(), tree);
  open();
  EXPECT_EQ(entryOf(file).mode, 0600u);
  EXPECT_EQ(journal_->read(file, 0, 70000), crypto::Bytes(70000, 'c'));
}

// ---- Attributes, extended attributes, opens ------------------------------

TEST_F(JournalContent, AttributesKeepPermissionBitsAndTheGeneration) {
  const auto when = clock_.wallNow() - std::chrono::hours(24);
  journal_->setAttributes(small_, 0104755, when);
  const auto entry = entryOf(small_);
  EXPECT_EQ(entry.mode, 0755u);
  EXPECT_EQ(entry.modified, referenceSeconds(when));
  EXPECT_EQ(entry.generation, 0u);
  EXPECT_EQ(errnoOf([&] { journal_->setAttributes(999, 0644, std::nullopt); }), ENOENT);
  editEntry(small_, [](Entry& e) { e.immutable = true; });
  EXPECT_EQ(errnoOf([&] { journal_->setAttributes(small_, 0644, std::nullopt); }), EROFS);
}

TEST_F(JournalContent, ExtendedAttributePoliciesAndLimits) {
  auto& journal = *journal_;
  const auto set = [&](const std::string& name, std::optional<crypto::Bytes> value, int policy) {
    return errnoOf([&] { journal.setXattr(name, value, small_, policy); });
  };
  struct Case {
    const char* name;
    std::optional<crypto::Bytes> value;
    int policy;
    int error;
  };
  const Case cases[] = {
      {"a", crypto::Bytes{1}, 2, ENODATA},   // replace what is not there
      {"a", std::nullopt, 0, ENODATA},       // remove what is not there, every policy
      {"a", std::nullopt, 1, ENODATA},
      {"a", std::nullopt, 2, ENODATA},
      {"a", crypto::Bytes{1}, 1, 0},         // create
      {"a", crypto::Bytes{2}, 1, EEXIST},    // create only
      {"a", crypto::Bytes{3}, 0, 0},         // set
      {"a", crypto::Bytes{4}, 2, 0},         // replace
      {"a", std::nullopt, 2, 0},             // remove
  };
  for (const auto& c : cases) EXPECT_EQ(set(c.name, c.value, c.policy), c.error) << c.name << " " << c.policy;
  EXPECT_TRUE(entryOf(small_).xattrs.empty());

  for (int i = 0; i < 32; ++i) ASSERT_EQ(set("k" + std::to_string(100 + i), crypto::Bytes{}, 0), 0);
  EXPECT_EQ(set("one more", crypto::Bytes{}, 0), E2BIG);
  EXPECT_EQ(entryOf(small_).xattrs.size(), 32u);
  // 32 names of 4 bytes: 128 bytes; the last value fills up to 32768.
  EXPECT_EQ(set("k100", crypto::Bytes(32768 - 128 + 1, 0), 0), E2BIG);
  EXPECT_EQ(set("k100", crypto::Bytes(32768 - 128, 0), 0), 0);
  EXPECT_EQ(entryOf(small_).generation, 0u);

  EXPECT_EQ(errnoOf([&] { journal.setXattr("a", crypto::Bytes{1}, 999, 0); }), ENOENT);
  editEntry(small_, [](Entry& e) { e.immutable = true; });
  EXPECT_EQ(set("b", crypto::Bytes{1}, 0), EROFS);
}

TEST_F(JournalContent, OpensAndCloses) {
  auto& journal = *journal_;
  EXPECT_EQ(errnoOf([&] { journal.open(999, false); }), ENOENT);
  editEntry(small_, [](Entry& e) { e.immutable = true; });
  journal.open(small_, false);
  EXPECT_EQ(errnoOf([&] { journal.open(small_, true); }), EROFS);
  const int retries = retries_;
  journal.close(big_);  // never opened
  EXPECT_EQ(retries_, retries + 1);
}

// ---- Pins on remove ------------------------------------------------------

TEST_F(JournalContent, RemovingAClosedFileFetchesNothing) {
  journal_->remove(big_, "big.bin", kRoot);
  EXPECT_EQ(reads(), 0u);
  EXPECT_FALSE(entryOf(big_).linked);
  EXPECT_FALSE(entryOf(big_).content.has_value());
}

TEST_F(JournalContent, RemovedOpenFileStaysReadableUntilClose) {
  journal_->open(big_, false);
  journal_->remove(big_, "big.bin", kRoot);
  EXPECT_EQ(reads(), 4u);
  const auto entry = entryOf(big_);
  EXPECT_FALSE(entry.linked);
  ASSERT_TRUE(entry.content.has_value());
  EXPECT_EQ(journal_->read(big_, 0, kBigSize), contentOf(entry.file->version));
  EXPECT_EQ(reads(), 4u);
}

TEST_F(JournalContent, RemovingAnOpenFileWhileFrozenPinsNothing) {
  journal_->open(small_, false);
  freeze();
  journal_->remove(small_, "small.txt", kRoot);
  EXPECT_FALSE(entryOf(small_).linked);
  EXPECT_FALSE(entryOf(small_).content.has_value());
}

// A removal or a replacement frees the local content of a file no handle
// holds: nothing publishes it any more, and on a full disk removing files
// is how room is made.
TEST_F(JournalContent, RemovingOrReplacingAClosedFileFreesItsLocalContent) {
  const auto pages = [&](std::uint64_t id) {
    const auto directory = directory_ / ("content-" + std::to_string(id)) / "chunks" / "collection-pages";
    journal_->awaitCollection();
    std::size_t count = 0;
    for (const auto& item : std::filesystem::directory_iterator(directory)) count += item.is_regular_file();
    return count;
  };
  struct Case {
    const char* label;
    bool replaced;
    bool open;
  };
  for (const Case c : {Case{"removed", false, false}, Case{"replaced", true, false}, Case{"removed open", false, true}}) {
    const auto file = journal_->create("gone", false, kRoot, 0644).id;
    journal_->write(file, 0, crypto::Bytes(kMiB, 'g'));
    ASSERT_GT(pages(file), 0u) << c.label;
    if (c.open) journal_->open(file, false);
    if (c.replaced) {
      const auto other = journal_->create("other", false, kRoot, 0644).id;
      journal_->rename(other, kRoot, "other", "gone", kRoot, file);
    } else {
      journal_->remove(file, "gone", kRoot);
    }
    EXPECT_FALSE(entryOf(file).linked) << c.label;
    EXPECT_EQ(entryOf(file).content.has_value(), c.open) << c.label;
    if (c.open) {
      EXPECT_EQ(journal_->read(file, 0, kMiB), crypto::Bytes(kMiB, 'g')) << c.label << ": the handle still reads it";
      journal_->close(file);
    } else {
      EXPECT_EQ(pages(file), 0u) << c.label;
    }
    if (c.replaced) journal_->remove(idOfName("gone"), "gone", kRoot);
  }
}

// New content never takes the space kept for removals, whether written or
// copied in, and counts what the disk will hold: each chunk it reaches is a
// page file of some 44 KB, so 1 MiB written takes about 1.4 MiB, and 4 KiB
// in an untouched chunk ten times what they hold, besides the index pages
// and the state's. Removals, which only install a smaller state, go on.
TEST_F(JournalContent, NewContentLeavesTheReserveForRemovals) {
  const auto file = journal_->create("new", false, kRoot, 0644).id;
  struct Case {
    const char* label;
    std::int64_t offset;
    std::uint64_t length;
    std::uint64_t free;  // above the reserve
    bool refused;
  };
  for (const Case c : {Case{"1 MiB, room for its bytes", 0, kMiB, kMiB + kMiB / 4, true},
                       Case{"1 MiB, room for its pages", 0, kMiB, 2 * kMiB, false},
                       Case{"4 KiB in a new chunk, room for its bytes", 40 * kMiB, 4096, 160 * 1024, true},
                       Case{"4 KiB in a new chunk, room for its pages", 40 * kMiB, 4096, 512 * 1024, false}}) {
    freeSpace_ = journal::kSpaceReserve + c.free;
    const crypto::Bytes bytes(c.length, 'a');
    EXPECT_EQ(errnoOf([&] { journal_->write(file, c.offset, bytes); }), c.refused ? ENOSPC : 0) << c.label;
    EXPECT_EQ(journal_->read(file, static_cast<std::uint64_t>(c.offset), c.length) == bytes, !c.refused) << c.label;
  }
  freeSpace_ = journal::kSpaceReserve + kMiB / 2;
  EXPECT_EQ(errnoOf([&] { journal_->write(big_, 5, crypto::Bytes{1}); }), ENOSPC) << "remote content copied in";
  EXPECT_FALSE(entryOf(big_).content.has_value());
  const crypto::Bytes remote = remoteOf(big_);
  EXPECT_EQ(journal_->read(big_, 0, 16), crypto::Bytes(remote.begin(), remote.begin() + 16));

  freeSpace_ = 0;
  // A cut that empties a file or makes it shorter frees room, as a
  // removal does; one that grows the file needs it.
  const auto cut = [&](std::uint64_t keep, std::uint64_t size) {
    return errnoOf([&] { journal_->write(file, NativeFSJournal::WriteBatch{.cut = NativeFSContentCut{keep, size}}); });
  };
  EXPECT_EQ(cut(kMiB, 2 * kMiB), 0);
  EXPECT_EQ(entryOf(file).size, 2 * kMiB);
  EXPECT_EQ(cut(2 * kMiB, 3 * kMiB), ENOSPC);
  EXPECT_EQ(cut(0, 0), 0);
  EXPECT_EQ(entryOf(file).size, 0u);
  journal_->remove(file, "new", kRoot);
  journal_->remove(big_, "big.bin", kRoot);
  EXPECT_FALSE(entryOf(file).linked);
  EXPECT_FALSE(entryOf(big_).linked);
}

// A rewrite is checked for room at its program's close and installed at
// the last release, which reaches no program: the room it found is kept
// for it until it is written (the rest of it, until the batch that ends a
// change installed in several) or its writes are lost, so that another
// file's change cannot take it meanwhile. A cut alone may take the space
// kept for removals, but its installation still writes pages, which a
// disk filled to its end has no room for.
TEST_F(JournalContent, RoomFoundForAFilesChangeIsKeptForItUntilWritten) {
  const auto first = journal_->create("first", false, kRoot, 0644).id;
  const auto second = journal_->create("second", false, kRoot, 0644).id;
  const NativeFSJournal::Range mib{0, kMiB};
  const auto room = [&](std::uint64_t id, std::span<const NativeFSJournal::Range> ranges,
                        std::optional<NativeFSContentCut> cut) {
    return errnoOf([&] { journal_->requireRoom(id, ranges, cut); });
  };
  freeSpace_ = journal::kSpaceReserve + 2 * kMiB;  // the pages of one such change
  EXPECT_EQ(room(first, std::span(&mib, 1), NativeFSContentCut{0, 0}), 0);
  EXPECT_EQ(room(second, std::span(&mib, 1), NativeFSContentCut{0, 0}), ENOSPC) << "the first's room";
  EXPECT_EQ(room(first, std::span(&mib, 1), NativeFSContentCut{0, 0}), 0) << "asked again, its own";
  const crypto::Bytes bytes(kMiB, 'a');
  const NativeFSJournal::Extent extent{0, crypto::ByteView(bytes)};
  journal_->write(first, {.cut = NativeFSContentCut{0, 0}, .extents = std::span(&extent, 1), .finished = true});
  EXPECT_EQ(room(second, std::span(&mib, 1), NativeFSContentCut{0, 0}), 0) << "written: no longer held";
  EXPECT_EQ(room(first, std::span(&mib, 1), std::nullopt), ENOSPC) << "the second's room";
  journal_->writesLost(second);
  EXPECT_EQ(room(first, std::span(&mib, 1), std::nullopt), 0) << "lost: no longer held";
  journal_->writesLost(first);

  // Installed in several batches (a last release that gathered more than
  // one change takes), a change keeps the rest of its room until the batch
  // that ends it (and one batch more, for an fsync that installs part of
  // it ahead of the release).
  freeSpace_ = journal::kSpaceReserve + 3 * kMiB + kMiB / 4;
  const NativeFSJournal::Range two[] = {{0, kMiB}, {2 * kMiB, kMiB}};
  EXPECT_EQ(room(first, two, NativeFSContentCut{0, 0}), 0);
  journal_->write(first, {.cut = NativeFSContentCut{0, 0}, .extents = std::span(&extent, 1), .finished = false});
  EXPECT_EQ(room(second, two, NativeFSContentCut{0, 0}), ENOSPC) << "the rest of the first's room";
  const NativeFSJournal::Extent rest{2 * static_cast<std::int64_t>(kMiB), crypto::ByteView(bytes)};
  journal_->write(first, {.extents = std::span(&rest, 1), .finished = true});
  EXPECT_EQ(room(second, two, NativeFSContentCut{0, 0}), 0) << "ended: no longer held";
  journal_->writesLost(second);

  for (const auto& [free, refused] : {std::pair{std::uint64_t{0}, ENOSPC}, std::pair{journal::kSpaceReserve / 2, 0}}) {
    freeSpace_ = free;
    EXPECT_EQ(room(first, {}, NativeFSContentCut{0, 0}), refused) << free << " bytes free: emptying";
    EXPECT_EQ(room(first, {}, NativeFSContentCut{100, 100}), refused) << free << " bytes free: cutting";
    journal_->writesLost(first);
  }
}

TEST_F(JournalContent, SecondPinOfTheSameFileIsAgainAndAWriteDuringAPinWins) {
  journal_->open(small_, false);
  reader_->hold();
  auto removing = startTask([&] { journal_->remove(small_, "small.txt", kRoot); });
  reader_->waitForParked(1);
  EXPECT_EQ(errnoOf([&] { journal_->remove(small_, "small.txt", kRoot); }), EAGAIN);
  journal_->write(small_, 0, crypto::Bytes(10, 'w'));  // a whole overwrite: no read
  reader_->release();
  EXPECT_EQ(errnoOf([&] { removing.join(); }), EAGAIN);
  EXPECT_TRUE(entryOf(small_).linked);
  EXPECT_EQ(journal_->read(small_, 0, 10), crypto::Bytes(10, 'w'));
}


// The journal on a small tmpfs of its own: a disk that fills as a real one
// does. `trusted` false tells the journal its disk is all but endless, so
// that writes reach the disk's own refusal.
class JournalOnSmallDisk : public riduve::testing::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    disk_ = std::make_unique<riduve::testing::ScratchTmpfs>("24m");
    if (!disk_->failure().empty()) GTEST_SKIP() << "tmpfs not mounted: " << disk_->failure();
    directory_ = disk_->path() / NativeFSJournalStore::kDirectoryName;
  }
  void TearDown() override {
    JournalFixture::TearDown();
    disk_.reset();
  }
  void openOnDisk(bool trusted) {
    auto hooks = this->hooks();
    if (trusted) hooks.freeSpace = nullptr;
    journal_.reset();
    journal_ = std::make_shared<NativeFSJournal>(context(), std::move(hooks), clock_);
  }
  std::uint64_t available() const {
    struct statvfs figures {};
    if (::statvfs(disk_->path().c_str(), &figures) != 0) throw std::runtime_error("statvfs");
    return static_cast<std::uint64_t>(figures.f_bavail) * figures.f_frsize;
  }
  std::size_t pagesOf(std::uint64_t id) const {
    std::size_t count = 0;
    const auto pages = directory_ / ("content-" + std::to_string(id)) / "chunks" / "collection-pages";
    for (const auto& item : std::filesystem::directory_iterator(pages)) count += item.is_regular_file();
    return count;
  }

  std::unique_ptr<riduve::testing::ScratchTmpfs> disk_;
};

// Writes gathered as the volume gathers them, 4 KiB each in chunks of
// their own or 1 MiB from end to end, are refused before they would leave
// the disk less than the reserve: what they hold there is what is counted.
TEST_F(JournalOnSmallDisk, NewContentNeverTakesTheReserveOfARealDisk) {
  openOnDisk(true);
  struct Case {
    const char* name;
    std::uint64_t length;
    std::uint64_t stride;
    std::size_t perChange;
  };
  for (const Case c : {Case{"scattered", 4096, kMiB, 16}, Case{"contiguous", kMiB, kMiB, 1}}) {
    const auto file = journal_->create(c.name, false, kRoot, 0644).id;
    std::uint64_t offset = 0;
    int changes = 0;
    for (;;) {
      std::vector<crypto::Bytes> data;
      std::vector<NativeFSJournal::Extent> extents;
      for (std::size_t k = 0; k < c.perChange; ++k, offset += c.stride) {
        data.emplace_back(c.length, static_cast<std::uint8_t>('a' + k));
        extents.push_back({static_cast<std::int64_t>(offset), data.back()});
      }
      const int error = errnoOf([&] { journal_->write(file, {.extents = extents}); });
      if (error == ENOSPC) break;
      ASSERT_EQ(error, 0) << c.name;
      ++changes;
      journal_->awaitCollection();
      ASSERT_GE(available(), journal::kSpaceReserve) << c.name << " after " << changes << " changes";
      ASSERT_LT(changes, 1000) << c.name;
    }
    EXPECT_GT(changes, 0) << c.name;
    journal_->remove(file, c.name, kRoot);
    journal_->awaitCollection();
  }
}

// An installation the disk refuses (another program took the room) gives
// back at once what it wrote, also the pages it had made durable early:
// the file keeps what it had, and the room goes to the next change.
TEST_F(JournalOnSmallDisk, ARefusedInstallationGivesItsRoomBackAtOnce) {
  openOnDisk(false);
  const auto file = journal_->create("large.bin", false, kRoot, 0644).id;
  const crypto::Bytes first(kMiB, 'f');
  journal_->write(file, 0, first);
  journal_->awaitCollection();
  const auto taker = disk_->path() / "taken";
  {
    const int fd = ::open(taker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(available() - 3 * kMiB)), 0);
    ::close(fd);
  }
  const std::uint64_t room = available();
  const std::size_t pages = pagesOf(file);
  EXPECT_EQ(errnoOf([&] { journal_->write(file, kMiB, crypto::Bytes(NativeFSJournal::kMaxTransfer, 'n')); }),
            ENOSPC);
  EXPECT_EQ(pagesOf(file), pages);
  EXPECT_EQ(available(), room);
  EXPECT_EQ(journal_->read(file, 0, 2 * kMiB), first);
  const auto other = journal_->create("after.txt", false, kRoot, 0644).id;
  EXPECT_EQ(errnoOf([&] { journal_->write(other, 0, crypto::Bytes(4096, 's')); }), 0);
}

// Another program takes every byte the disk has left.
void fillToTheEnd(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat figures {};
  ASSERT_EQ(::fstat(fd, &figures), 0);
  off_t at = figures.st_size;
  for (const off_t piece : {off_t{1} << 20, off_t{4096}}) {
    while (::fallocate(fd, 0, at, piece) == 0) at += piece;
  }
  ::close(fd);
}

// A save's close finds room for what it gathered and answers for it; the
// change is installed at the file's last release, which reaches no
// program. Another program that fills the disk to its end in between
// finds that room taken: the installation writes it, in every batch of a
// change too large for one, and the file holds what the close answered
// for, also once the journal is opened again.
TEST_F(JournalOnSmallDisk, RoomPromisedAtACloseIsTakenOnTheDiskUntilTheChangeIsInstalled) {
  openOnDisk(true);
  struct Case {
    const char* name;
    std::uint64_t length;
  };
  const std::uint64_t large = NativeFSJournal::kMaxTransfer + 32768;
  for (const Case c : {Case{"new.txt", 663}, Case{"two batches.bin", large}}) {
    SCOPED_TRACE(c.name);
    const auto file = journal_->create(c.name, false, kRoot, 0644).id;
    crypto::Bytes bytes(c.length);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const NativeFSJournal::Range all{0, c.length};
    const NativeFSContentCut emptied{0, 0};
    ASSERT_EQ(errnoOf([&] { journal_->requireRoom(file, std::span(&all, 1), emptied); }), 0) << "the close";
    fillToTheEnd(disk_->path() / "taken");
    ASSERT_LT(available(), 4096u);
    // The last release, in batches of at most what one change takes.
    const std::uint64_t split = std::min<std::uint64_t>(c.length, NativeFSJournal::kMaxTransfer);
    const NativeFSJournal::Extent head{0, crypto::ByteView(bytes.data(), split)};
    const NativeFSJournal::Extent tail{static_cast<std::int64_t>(split),
                                       crypto::ByteView(bytes.data() + split, c.length - split)};
    const bool batches = split < c.length;
    EXPECT_EQ(errnoOf([&] {
                journal_->write(file, {.cut = emptied, .extents = std::span(&head, 1), .finished = !batches});
              }),
              0);
    if (batches) {
      EXPECT_EQ(errnoOf([&] { journal_->write(file, {.extents = std::span(&tail, 1), .finished = true}); }), 0);
    }
    openOnDisk(true);
    EXPECT_EQ(entryOf(file).size, c.length);
    EXPECT_FALSE(entryOf(file).content->unfinished);
    crypto::Bytes read;
    for (std::uint64_t at = 0; at < c.length; at += NativeFSJournal::kMaxTransfer) {
      const crypto::Bytes piece = journal_->read(file, at, NativeFSJournal::kMaxTransfer);
      read.insert(read.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(read, bytes);
    journal_->remove(file, c.name, kRoot);
    journal_->awaitCollection();
    std::filesystem::remove(disk_->path() / "taken");
  }
}

// Between the close and the last release, an fsync or a sync installs
// ahead what continues the file's content without a gap, or with a hole
// ahead of the writes only the mark that leaves the file unfinished; the
// syncs after it find nothing to install. The release then installs the
// rest and ends the change: it still finds the room the close found, on a
// disk another program filled to its end meanwhile.
TEST_F(JournalOnSmallDisk, AChangeInstalledInPartAheadOfItsReleaseKeepsItsRoom) {
  openOnDisk(true);
  struct Case {
    const char* name;
    std::vector<std::int64_t> offsets;  // 663 bytes at each
    std::size_t ahead;                  // how many continue the content
  };
  const std::size_t length = 663;
  for (const Case& c : {Case{"a hole ahead", {8192}, 0}, Case{"in order, then a hole", {0, 8192}, 1},
                        Case{"all in order", {0}, 1}}) {
    SCOPED_TRACE(c.name);
    const auto file = journal_->create(c.name, false, kRoot, 0644).id;
    std::vector<crypto::Bytes> data;
    std::vector<NativeFSJournal::Extent> extents;
    std::vector<NativeFSJournal::Range> ranges;
    for (std::size_t k = 0; k < c.offsets.size(); ++k) {
      data.emplace_back(length, static_cast<std::uint8_t>('a' + k));
      extents.push_back({c.offsets[k], data[k]});
      ranges.push_back({static_cast<std::uint64_t>(c.offsets[k]), length});
    }
    const NativeFSContentCut emptied{0, 0};
    ASSERT_EQ(errnoOf([&] { journal_->requireRoom(file, ranges, emptied); }), 0) << "the close";
    fillToTheEnd(disk_->path() / "taken");
    ASSERT_LT(available(), 4096u);
    const auto ahead = std::span(extents).first(c.ahead);
    EXPECT_EQ(errnoOf([&] { journal_->write(file, {.cut = emptied, .extents = ahead, .finished = false}); }), 0);
    for (int sync = 0; sync < 3; ++sync) {
      EXPECT_EQ(errnoOf([&] { journal_->write(file, {.finished = false}); }), 0) << "sync " << sync;
    }
    const auto rest = std::span(extents).subspan(c.ahead);
    EXPECT_EQ(errnoOf([&] { journal_->write(file, {.extents = rest, .finished = true}); }), 0) << "the release";
    openOnDisk(true);
    ASSERT_TRUE(entryOf(file).content);
    EXPECT_FALSE(entryOf(file).content->unfinished);
    EXPECT_EQ(entryOf(file).size, c.offsets.back() + length);
    for (std::size_t k = 0; k < c.offsets.size(); ++k) {
      EXPECT_EQ(journal_->read(file, c.offsets[k], length), data[k]) << "at " << c.offsets[k];
    }
    journal_->remove(file, c.name, kRoot);
    journal_->awaitCollection();
    std::filesystem::remove(disk_->path() / "taken");
  }
}

// The room held on the disk for a change is counted once, as promised,
// by the checks of other changes; it goes back to the disk when the
// change's writes are lost or the journal stops, and room a process left
// held when it ended goes back at the next open.
TEST_F(JournalOnSmallDisk, RoomHeldForAChangeIsCountedOnceAndGivenBack) {
  openOnDisk(true);
  const auto first = journal_->create("first", false, kRoot, 0644).id;
  const auto second = journal_->create("second", false, kRoot, 0644).id;
  const NativeFSJournal::Range four{0, 4 * kMiB}, two{0, 2 * kMiB};
  const auto pages = [](const NativeFSJournal::Range& range) {
    return NativeFSContentStore::writeBytes(std::span(&range, 1), range.length, 4096);
  };
  const auto room = [&](std::uint64_t id, const NativeFSJournal::Range& range) {
    return errnoOf([&] { journal_->requireRoom(id, std::span(&range, 1), NativeFSContentCut{0, 0}); });
  };
  const auto reservation = directory_ / NativeFSJournalState::kPromisedRoomName;
  // What the disk holds for promises.
  const auto held = [&]() -> std::uint64_t {
    struct stat figures {};
    return ::stat(reservation.c_str(), &figures) == 0 ? static_cast<std::uint64_t>(figures.st_blocks) * 512 : 0;
  };
  {
    // Room for both changes and the states installed with them.
    const std::uint64_t leave = journal::kSpaceReserve + pages(four) + pages(two) + kMiB / 2;
    const auto taker = disk_->path() / "taken";
    const int fd = ::open(taker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(available() - leave)), 0);
    ::close(fd);
  }
  EXPECT_EQ(room(first, four), 0);
  EXPECT_GE(held(), pages(four)) << "taken on the disk";
  EXPECT_EQ(room(second, two), 0) << "the first's room counted once";
  EXPECT_EQ(room(second, four), ENOSPC) << "the first's room is its own";
  EXPECT_EQ(room(first, four), 0) << "asked again, its own";
  EXPECT_EQ(room(second, two), 0);
  journal_->writesLost(first);
  EXPECT_GE(held(), pages(two)) << "the second's";
  journal_->writesLost(second);
  EXPECT_EQ(held(), 0u) << "lost: given back";

  EXPECT_EQ(room(first, four), 0);
  EXPECT_GE(held(), pages(four));
  journal_->stop();
  EXPECT_FALSE(std::filesystem::exists(reservation)) << "stopped: given back";

  // What a process that ended while room was held left.
  {
    const int fd = ::open(reservation.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(pages(four))), 0);
    ::close(fd);
  }
  const std::uint64_t before = available();
  openOnDisk(true);
  EXPECT_GE(available(), before + pages(four)) << "left by an ended process: given back at the open";
  EXPECT_EQ(held(), 0u);
  struct stat figures {};
  ASSERT_EQ(::stat(reservation.c_str(), &figures), 0);
  EXPECT_EQ(figures.st_mode & 07777, 0600u);
  EXPECT_EQ(room(first, four), 0);
}
}  // namespace
}  // namespace riduve

namespace riduve {
namespace {

// Callers on many threads at once, each on files of its own, while another
// keeps renaming a shared one: every caller sees its own writes.
TEST_F(JournalContent, CallersOnManyThreadsKeepTheirOwnResults) {
  constexpr int kThreads = 4, kRounds = 10;
  std::vector<Task<void>> tasks;
  for (int t = 0; t < kThreads; ++t) {
    tasks.push_back(startTask([this, t] {
      const auto file = journal_->create("t" + std::to_string(t), false, kRoot, 0644).id;
      for (int round = 0; round < kRounds; ++round) {
        const crypto::Bytes bytes(100, static_cast<std::uint8_t>(t * kRounds + round));
        journal_->write(file, round * 100, bytes);
        if (journal_->read(file, round * 100, 100) != bytes) throw std::runtime_error("lost write");
      }
    }));
  }
  tasks.push_back(startTask([this] {
    std::string name = "small.txt";
    for (int round = 0; round < kRounds; ++round) {
      const std::string next = "renamed " + std::to_string(round);
      journal_->rename(small_, kRoot, name, next, kRoot, std::nullopt);
      name = next;
    }
  }));
  for (auto& task : tasks) EXPECT_NO_THROW(task.join());
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(journal_->lookup("t" + std::to_string(t), kRoot).size, 100u * kRounds);
  EXPECT_EQ(entryOf(small_).name, "renamed " + std::to_string(kRounds - 1));
}

}  // namespace
}  // namespace riduve
