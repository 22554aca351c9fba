// Test support: an installation connected to an account on a development
// service of its own (port 0), with the journal directory of its state
// directory, the connection's snapshot (checkpoint, device access,
// collection) as the account layer hands it to the file system, and
// newer catalog frames published on demand.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "shared/account/device_access.h"
#include "shared/foundation/account_records.h"
#include "shared/storage/collection.h"
#include "shared/storage/testing/catalog_writer.h"
#include "shared/storage/testing/storage_service.h"

namespace riduve::testing {

class JournalInstallation {
 public:
  // What a connection produced.
  struct Snapshot {
    NativeCheckpoint checkpoint;
    NativeDeviceAccess access;
    NativeCollection collection;
  };

  JournalInstallation() = default;

  StorageService& storage() { return storage_; }
  NativeAccountClient& client() { return storage_.client(); }
  const std::filesystem::path& stateDirectory() { return storage_.installation().directory(); }
  std::filesystem::path journalDirectory() { return stateDirectory() / "fskit-journal"; }

  // The account as the service holds it now, read with the device's access.
  Snapshot snapshot();

  // Publishes the next catalog frame holding `folders` and `files` (parent
  // ids empty mean the root folder).
  void publish(std::vector<FolderSpec> folders, std::vector<FileSpec> files);

 private:
  StorageService storage_;
};

}  // namespace riduve::testing
