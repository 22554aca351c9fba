// A journal on a temporary directory, seeded from a small signed catalog,
// with a fake reader and a fake remote adapter, a manual clock and a stage
// hook that can be told to fail at one label.
//
// The catalog: folder "Docs"; files "big.bin" (3 MiB + 5 bytes) and
// "small.txt" (10 bytes) at the root, "inner.txt" (20 bytes) in "Docs".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "extension/journal/journal.h"
#include "extension/journal/testing/fake_reader.h"
#include "extension/journal/testing/fake_remote.h"
#include "platform/runtime/clock.h"
#include "shared/foundation/signed_http.h"
#include "shared/storage/testing/catalog_writer.h"
#include "shared/storage/testing/page_store_fixture.h"

namespace riduve::testing {

inline const Uuid kJournalRun = *Uuid::parse("6F1C8A52-3D4B-4E9A-8C21-5B7D9E0F1A2B");

// The failure a stage hook throws.
struct StageFailure : std::runtime_error {
  StageFailure() : std::runtime_error("stage failure") {}
};

class JournalFixture : public PageStoreDirectory {
 protected:
  static constexpr std::uint64_t kBigSize = 3 * 1048576 + 5;

  void SetUp() override {
    PageStoreDirectory::SetUp();
    writer_ = std::make_unique<CatalogWriter>();
    const auto root = crypto::Bytes(writer_->rootDirectoryID().begin(), writer_->rootDirectoryID().end());
    writer_->writeTree({{idOf(0xF0, 1), root, "Docs"}},
                       {{idOf(0xA0, 1), root, "big.bin", kBigSize},
                        {idOf(0xA0, 2), root, "small.txt", 10},
                        {idOf(0xA0, 3), idOf(0xF0, 1), "inner.txt", 20}});
    collection_ = writer_->read();
    for (const auto& file : collection_.files()) reader_->setContent(file.version.fileID, contentOf(file.version));
    directory_ = root_ / NativeFSJournalStore::kDirectoryName;
  }

  void TearDown() override {
    journal_.reset();
    PageStoreDirectory::TearDown();
  }

  // The remote bytes of a version: a pattern that differs per file.
  static crypto::Bytes contentOf(const NativeConfirmedVersion& version) {
    crypto::Bytes bytes(version.size);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>((i * 7 + version.fileID[0] + version.fileID[31]) & 0xFF);
    }
    return bytes;
  }

  NativeFSJournal::Context context() const {
    return {kJournalRun, writer_->access().copy(), collection_, directory_};
  }

  NativeFSJournal::Hooks hooks() {
    NativeFSJournal::Hooks hooks;
    hooks.boundary = [this](std::string_view label) {
      std::lock_guard lock(hookMutex_);
      labels_.emplace_back(label);
      if (label == failAt_) throw StageFailure();
      if (failOnce_ && label == failOnceAt_ && --failOnceIn_ == 0) {
        std::rethrow_exception(std::exchange(failOnce_, nullptr));
      }
    };
    hooks.changed = [this](const NativeFSJournal::Change& change) {
      ++changed_;
      std::lock_guard lock(hookMutex_);
      changes_.push_back(change);
    };
    hooks.scheduleRetry = [this] { ++retries_; };
    hooks.purgeMetadataCache = [this] { ++purges_; };
    hooks.makeReader = [this](const std::shared_ptr<NativeStorageClient>&) {
      ++readersMade_;
      return reader_;
    };
    hooks.makeRemote = [this](const std::shared_ptr<NativeStorageClient>&) {
      return std::make_unique<FakeRemote>(remote_);
    };
    hooks.freeSpace = [this] { return freeSpace_.load(); };
    return hooks;
  }

  NativeFSJournal& open() {
    journal_.reset();
    journal_ = std::make_shared<NativeFSJournal>(context(), hooks(), clock_);
    return *journal_;
  }

  void failAt(std::string label) {
    std::lock_guard lock(hookMutex_);
    failAt_ = std::move(label);
  }
  // The `occurrence`-th report of `label` from now on throws `failure`,
  // once (a full disk at the n-th installation, say).
  void failOnce(std::string label, int occurrence, std::exception_ptr failure) {
    std::lock_guard lock(hookMutex_);
    failOnceAt_ = std::move(label);
    failOnceIn_ = occurrence;
    failOnce_ = std::move(failure);
  }
  std::vector<std::string> labels() {
    std::lock_guard lock(hookMutex_);
    return labels_;
  }

  std::uint64_t idOfName(const std::string& name, std::uint64_t folder = NativeFSJournal::kRootID) {
    return journal_->lookup(name, folder).id;
  }
  NativeFSJournal::Entry entryOf(std::uint64_t id) { return *journal_->entry(id); }

  // Opens the journal and notes the seeded entries' ids.
  void openSeeded() {
    open();
    big_ = idOfName("big.bin");
    small_ = idOfName("small.txt");
    docs_ = idOfName("Docs");
    inner_ = idOfName("inner.txt", docs_);
  }

  // Gives the seeded catalog's checkpoint its authority and catalog
  // histories, as an account read from the service has them; without them
  // a snapshot cannot be verified against the journal's catalog. Call
  // before opening.
  void giveHistories() {
    NativeCheckpoint& checkpoint = collection_.checkpoint;
    checkpoint.authorityHistory = std::vector<crypto::Bytes>{checkpoint.authorityFrame};
    checkpoint.catalogHistory =
        std::vector<crypto::Bytes>{writer_->bootstrap().checkpoint.catalogFrame, checkpoint.catalogFrame};
  }

  // Every remote read meets frozen contents.
  void freeze() { reader_->failWith(std::make_exception_ptr(NativeSignedHTTP::Status("v3/transfer", 403))); }

  // Persists the state with entry `id` edited, as a change from elsewhere
  // (the service, the upload pipeline) would.
  void editEntry(std::uint64_t id, const std::function<void(NativeFSJournal::Entry&)>& edit) {
    auto state = journal_->state();
    for (auto& entry : state.entries) {
      if (entry.id == id) edit(entry);
    }
    journal_->persistState(std::move(state));
  }

  std::uint64_t big_ = 0, small_ = 0, docs_ = 0, inner_ = 0;
  std::unique_ptr<CatalogWriter> writer_;
  NativeCollection collection_;
  std::filesystem::path directory_;
  std::shared_ptr<FakeRangeReader> reader_ = std::make_shared<FakeRangeReader>();
  std::shared_ptr<FakeRemoteScript> remote_ = std::make_shared<FakeRemoteScript>();
  ManualClock clock_;
  std::shared_ptr<NativeFSJournal> journal_;
  std::atomic<int> changed_{0};
  std::vector<NativeFSJournal::Change> changes_;  // guarded by hookMutex_
  std::atomic<int> retries_{0};
  std::atomic<int> purges_{0};
  std::atomic<int> readersMade_{0};
  // What the journal is told is free on its disk.
  std::atomic<std::uint64_t> freeSpace_{std::uint64_t{1} << 40};
  std::mutex hookMutex_;
  std::string failAt_;
  std::string failOnceAt_;
  int failOnceIn_ = 0;
  std::exception_ptr failOnce_;
  std::vector<std::string> labels_;
};

}  // namespace riduve::testing
