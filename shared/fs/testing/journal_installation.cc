/*
 * Reads an account's current state as a snapshot and publishes new catalog trees for tests, both
 * through the storage service the object owns.
 */
#include "shared/fs/testing/journal_installation.h"

namespace riduve::testing {

JournalInstallation::Snapshot JournalInstallation::snapshot() {
  auto [access, checkpoint] = client().refreshAccess(storage_.account().access());
  // The reader gets a copy because the access itself is moved into the snapshot below.
  NativeStorageClient reader(client().endpoint(), client(), access.copy(), stateDirectory());
  auto collection = reader.loadCollection(checkpoint);
  return Snapshot{std::move(checkpoint), std::move(access), std::move(collection)};
}

void JournalInstallation::publish(std::vector<FolderSpec> folders, std::vector<FileSpec> files) {
  auto writer = storage_.writer();
  const auto root = writer->rootDirectoryID();
  for (auto& folder : folders) {
    // Filled in before writeTree(), which therefore receives explicit parents.
    if (folder.parentID.empty()) folder.parentID.assign(root.begin(), root.end());
  }
  for (auto& file : files) {
    if (file.parentID.empty()) file.parentID.assign(root.begin(), root.end());
  }
  writer->writeTree(folders, files);
  storage_.publish(*writer);
}

}  // namespace riduve::testing
