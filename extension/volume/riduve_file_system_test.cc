/*
 * Checks which resources the file system accepts and what a load then yields. The fixture works in
 * a scratch data directory and gives the file system an openContext that records its calls, so the
 * recorded list shows whether a probe got as far as the context. Its tests write a resource file,
 * arrange a lock, a marker or a different bundle, and probe. The last test uses the real journal
 * installation instead and follows a file's bytes from a write through unmount to a second load.
 */
#include "extension/volume/riduve_file_system.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/bundle/app_group.h"
#include "shared/account/credential_store.h"
#include "shared/account/testing/credential_scratch.h"
#include "shared/account/testing/local_run_hooks.h"
#include "shared/foundation/test_support.h"
#include "shared/fs/fs_context.h"
#include "shared/fs/journal_store.h"
#include "shared/storage/collection_store.h"
#include "shared/storage/testing/catalog_writer.h"

namespace riduve {
namespace {

// Has letters among its digits, so its lower-case text differs from the canonical one, which the
// refusal test needs.
const Uuid kResourceInstallation = *Uuid::parse("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");

class RiduveFileSystemTest : public ::testing::Test {
 protected:
  // The members below are built before this body runs, so the variable affects only paths looked
  // up afterwards. mkdtemp fills in the X's in place and so needs a writable array.
  RiduveFileSystemTest() {
    char pattern[] = "/tmp/riduve-fs-XXXXXX";
    data = mkdtemp(pattern);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
  }
  ~RiduveFileSystemTest() override { std::filesystem::remove_all(data); }

  std::filesystem::path writeResource(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the contents are in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  std::filesystem::path resourcePath() { return run.stateDirectory(kResourceInstallation, true) / "fskit-resource.json"; }
  std::filesystem::path container() { return *appGroupContainer("group.test"); }

  std::filesystem::path data;
  std::shared_ptr<Bundle> bundle = std::make_shared<Bundle>(nlohmann::json{{"RiduveGroup", "group.test"}}, "/");
  NativeRun run{nullptr, nullptr, bundle};
  std::vector<Uuid> opened;
  // Declared last because it keeps a reference to `run` and its callback appends to `opened`. The
  // volume maker returns null, which is enough for tests that only probe.
  RiduveFileSystem fileSystem{run,
                              {[this](const Uuid& installation) { opened.push_back(installation); },
                               [](const Uuid&) { return std::shared_ptr<fskit::Volume>(); }},
                              bundle};
};

TEST_F(RiduveFileSystemTest, TheInstallationsOwnResourceOpensItsContext) {
  fileSystem.probeResource({writeResource(resourcePath(), kResourceInstallation.text())});
  EXPECT_EQ(opened, std::vector<Uuid>{kResourceInstallation});
}

TEST_F(RiduveFileSystemTest, ResourcesThatAreRefused) {
  // Names the same UUID in the same 36 bytes, so it passes the size cap and is refused for its
  // letter case alone.
  const std::string lower = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
  testing::expectFailure([&] { fileSystem.probeResource({writeResource(resourcePath(), lower)}); },
                         NativeFailure::Kind::invalidInput);
  // The newline makes 37 bytes, one over the cap, so the capped read's own failure comes through
  // rather than invalidInput.
  testing::expectValidation(
      [&] { fileSystem.probeResource({writeResource(resourcePath(), kResourceInstallation.text() + "\n")}); },
      "NativeProfile", 148);
  // Right name and right text, so only the directory is left to refuse.
  testing::expectValidation(
      [&] { fileSystem.probeResource({writeResource(data / "elsewhere" / "fskit-resource.json", kResourceInstallation.text())}); },
      "NativeFSContext", 39);
  EXPECT_TRUE(opened.empty());
}

TEST_F(RiduveFileSystemTest, NoProbeWhileAnUpdateHoldsTheReplacementLock) {
  const fskit::Resource resource{writeResource(resourcePath(), kResourceInstallation.text())};
  const int lock = open((container() / "replacement.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // flock holds belong to the open file description, so this exclusive one conflicts with the
  // probe's shared hold even within one process.
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(testing::errnoOf([&] { fileSystem.probeResource(resource); }), EBUSY);
  // Closing the only descriptor releases the lock, and the same probe then succeeds.
  close(lock);
  fileSystem.probeResource(resource);
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(RiduveFileSystemTest, NoProbeWhileAnUpdateIsArmed) {
  const fskit::Resource resource{writeResource(resourcePath(), kResourceInstallation.text())};
  const auto marker = container() / "riduve-update-armed.json";
  std::ofstream(marker) << R"({"build":"1","phase":"armed","targetBuild":"2","version":1})";
  // Sets the mode explicitly so that it does not depend on the umask.
  ASSERT_EQ(chmod(marker.c_str(), 0600), 0);
  EXPECT_NE(testing::errnoOf([&] { fileSystem.probeResource(resource); }), 0);
  EXPECT_TRUE(opened.empty());
  // Nothing of the refusal may be remembered: with the marker gone, the same file system must
  // accept the resource.
  std::filesystem::remove(marker);
  fileSystem.probeResource(resource);
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(RiduveFileSystemTest, NoContainerNoProbe) {
  RiduveFileSystem groupless(run, {[](const Uuid&) {}, nullptr},
                             std::make_shared<Bundle>(nlohmann::json::object(), "/"));
  // The resource file is never written here, so EINVAL also shows that the container is checked
  // before the file is read.
  EXPECT_EQ(testing::errnoOf([&] { groupless.probeResource({resourcePath()}); }), EINVAL);
}

// The daemon's own installation: a bound resource loads a volume over the
// installation's journal.
TEST(JournalInstallation, LoadsTheVolumeOfABoundInstallation) {
  riduve::testing::CredentialScratch scratch;
  auto values = riduve::testing::CredentialScratch::bundleValues();
  values["CFBundleIdentifier"] = "app.riduve.Riduve.dev";
  values["RiduveServiceEnvironment"] = "local";
  const auto bundle = std::make_shared<const Bundle>(scratch.bundle(values));
  riduve::testing::LocalRunHooks hooks(bundle, scratch.keychain());
  const NativeRun run(&hooks, nullptr, bundle);
  const Uuid id = run.currentInstallation();

  riduve::testing::CatalogWriter writer;
  writer.writeTree({}, {{riduve::testing::idOf(0xA0, 1), writer.access().rootDirectoryID, "a.txt", 3}});
  // The device's access goes into the credential store before the context is bound and opened
  // through the same hooks.
  hooks.credentialStore(id).installDevice(writer.access());
  const auto journalDirectory = run.stateDirectory(id, false) / NativeFSJournalStore::kDirectoryName;
  std::filesystem::create_directory(journalDirectory);
  std::filesystem::permissions(journalDirectory, std::filesystem::perms::owner_all);
  NativeCollectionStore pages(journalDirectory, writer.access());
  NativeFSJournalStore(journalDirectory).writeSeed(writer.read(), id, writer.access(), pages);
  const fskit::Resource resource{NativeFSContext::bindResource(id, run, hooks)};

  RiduveFileSystem fileSystem(run, journalInstallation(run, hooks, bundle), bundle);
  // A probe drops the context it opens, so the load that follows can still take the journal's
  // lease.
  fileSystem.probeResource(resource);
  {
    const auto volume = fileSystem.loadResource(resource);
    EXPECT_EQ(volume->lookup(fskit::kRootItemID, "a.txt").attributes.size, 3u);
    const auto made = volume->create(fskit::kRootItemID, "new.txt", fskit::ItemType::file, std::nullopt);
    const std::string text = "written";
    volume->write(made.id, 0, std::as_bytes(std::span(text)));
    // One daemon per installation: the journal's lease is taken.
    EXPECT_EQ(testing::errnoOf([&] { fileSystem.loadResource(resource); }), EBUSY);
    // No close or fsync came after the write, so its bytes are still only gathered; unmount
    // installs them in the journal and then stops it.
    volume->unmount();
  }
  const auto again = fileSystem.loadResource(resource);
  const auto found = again->lookup(fskit::kRootItemID, "new.txt");
  std::vector<std::byte> buffer(16);
  // The 16-byte buffer is larger than the file; read returns 7, and the resize trims the buffer to
  // exactly "written".
  buffer.resize(again->read(found.id, 0, buffer));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()), "written");
  again->unmount();
}

}  // namespace
}  // namespace riduve
