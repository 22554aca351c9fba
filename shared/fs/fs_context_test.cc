/*
 * Exercises opening, binding and looking up an installation's volume context against a scratch
 * keychain and state directory. The fixture prepares a run and a one-file catalog but stores
 * neither device nor journal, so a test adds what it needs and can leave a piece out to see the
 * refusal. Device and journal come from the same catalog writer, which lets them open together.
 * Resource files are also planted by hand to see what binding and lookup refuse.
 */
#include "shared/fs/fs_context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>

#include "shared/account/account_client.h"
#include "shared/account/account_run_hooks.h"
#include "shared/account/sign_out_error.h"
#include "shared/account/testing/credential_scratch.h"
#include "shared/account/testing/local_run_hooks.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/run_configuration.h"
#include "shared/foundation/test_support.h"
#include "shared/fs/journal_store.h"
#include "shared/storage/collection_store.h"
#include "shared/storage/testing/catalog_writer.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using riduve::testing::CredentialScratch;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
constexpr const char* kUnit = NativeFSContext::kUnit;

// Opens real account clients over the scratch keychain.
using Hooks = riduve::testing::LocalRunHooks;

nlohmann::json bundleValues() {
  auto values = CredentialScratch::bundleValues();
  values["CFBundleIdentifier"] = "app.riduve.Riduve.dev";
  values["RiduveServiceEnvironment"] = "local";
  return values;
}

std::string lowerCase(std::string text) {
  // tolower is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Members are built in their declared order, and that order matters: the bundle comes from the
// scratch, the hooks need both, the run takes a pointer to the hooks, and the identifier and paths
// are asked of the run. A field moved below one that uses it would be read before it is built.
class FSContext : public ::testing::Test {
 protected:
  FSContext()
      : bundle_(std::make_shared<const Bundle>(scratch_.bundle(bundleValues()))),
        hooks_(bundle_, scratch_.keychain()),
        run_(&hooks_, nullptr, bundle_),
        id_(run_.currentInstallation()),
        state_(run_.stateDirectory(id_, false)),
        resource_(state_ / "fskit-resource.json") {
    writer_.writeTree({}, {{riduve::testing::idOf(0xA0, 1), writer_.access().rootDirectoryID, "a.txt", 3}});
    collection_ = writer_.read();
  }

  void storeDevice() { hooks_.credentialStore(id_).installDevice(writer_.access()); }
  // Seeds with the same access that storeDevice installs, so that open() finds a journal belonging
  // to the stored device.
  void seedJournal() {
    const auto journal = state_ / NativeFSJournalStore::kDirectoryName;
    fs::create_directory(journal);
    fs::permissions(journal, fs::perms::owner_all, fs::perm_options::replace);
    NativeCollectionStore pages(journal, writer_.access());
    NativeFSJournalStore(journal).writeSeed(collection_, id_, writer_.access(), pages);
  }

  NativeFSContext open() { return NativeFSContext::open(id_, run_, hooks_); }
  fs::path bind() { return NativeFSContext::bindResource(id_, run_, hooks_); }

  CredentialScratch scratch_;
  std::shared_ptr<const Bundle> bundle_;
  Hooks hooks_;
  NativeRun run_;
  Uuid id_;
  fs::path state_;
  fs::path resource_;
  riduve::testing::CatalogWriter writer_;
  NativeCollection collection_;
};

TEST_F(FSContext, OpensTheInstallationsAccessJournalAndClient) {
  storeDevice();
  seedJournal();
  auto context = open();
  EXPECT_EQ(context.run, id_);
  EXPECT_TRUE(context.access == writer_.access());
  EXPECT_EQ(context.collection, collection_);
  EXPECT_EQ(context.journalDirectory, state_ / "fskit-journal");
  ASSERT_NE(context.account, nullptr);
  EXPECT_EQ(context.account->installationID(), id_);
  EXPECT_EQ(context.transferBudget, &context.account->transferBudget());
}

TEST_F(FSContext, OpeningAndBindingNeedTheMarkedInstallationItsDeviceAndItsJournal) {
  const Uuid other = CredentialScratch::otherInstallation();
  expectValidation([&] { NativeFSContext::open(other, run_, hooks_); }, kUnit, NativeFSContext::kOpenMarker);
  // Binding checks the marker itself before it opens, so a wrong installation gives kBindMarker
  // here and not kOpenMarker.
  expectValidation([&] { NativeFSContext::bindResource(other, run_, hooks_); }, kUnit, NativeFSContext::kBindMarker);

  // No device item, even with a journal.
  seedJournal();
  expectFailure([&] { open(); }, NativeFailure::Kind::unavailable);
  // A device but no journal: the journal's load error.
  fs::remove_all(state_ / "fskit-journal");
  storeDevice();
  EXPECT_THROW(open(), NativeFailure);
  EXPECT_THROW(bind(), NativeFailure);
  // The context is opened before the file is created, so the failed bind leaves none behind.
  EXPECT_FALSE(fs::exists(resource_));
}

TEST_F(FSContext, TheCurrentAccessIsTheOneStoredNowAndMustShareTheJournal) {
  storeDevice();
  seedJournal();
  const auto context = open();
  EXPECT_TRUE(context.currentAccess() == writer_.access());

  // This store is separate from the one the context holds; its changes still show there, because
  // currentAccess loads the device again at each call.
  auto store = hooks_.credentialStore(id_);
  store.removeDevice();
  expectFailure([&] { context.currentAccess(); }, NativeFailure::Kind::unavailable);

  // Another account's device put in its place.
  riduve::testing::CatalogWriter other;
  store.installDevice(other.access());
  expectValidation([&] { context.currentAccess(); }, kUnit, NativeFSContext::kForeignAccess);

  // A context made by hand has no store to ask.
  NativeFSContext bare;
  // The access is filled in to show that it is no substitute: the missing store alone makes the
  // call fail.
  bare.access = writer_.access().copy();
  expectFailure([&] { bare.currentAccess(); }, NativeFailure::Kind::unavailable);
}

TEST_F(FSContext, BindingWritesTheResourceOnceAndVerifiesItLater) {
  storeDevice();
  seedJournal();
  EXPECT_EQ(bind(), resource_);
  EXPECT_EQ(readText(resource_), id_.text());
  EXPECT_EQ(fs::file_size(resource_), 36u);
  struct stat first {};
  ASSERT_EQ(::stat(resource_.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);

  EXPECT_EQ(bind(), resource_);
  struct stat second {};
  ASSERT_EQ(::stat(resource_.c_str(), &second), 0);
  // The same inode and modification time show that the second bind neither replaced nor rewrote
  // the file.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(NativeFSContext::open(resource_, run_, hooks_).run, id_);

  const std::string lower = lowerCase(id_.text());
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<void()> refused;
  };
  auto writeResource = [&](const std::string& text) {
    fs::remove(resource_);
    std::ofstream(resource_, std::ios::binary) << text;
  };
  // Lower case keeps the 36 bytes and so reaches the comparison in bindResource. The line feed
  // makes 37, over the cap, and the link leads to good text; the reader refuses both, hence its
  // unit name in the expectation.
  const Case cases[] = {
      {"lower case", [&] { writeResource(lower); },
       [&] { expectValidation([&] { bind(); }, kUnit, NativeFSContext::kResourceMismatch); }},
      {"line feed", [&] { writeResource(id_.text() + "\n"); },
       [&] { expectValidation([&] { bind(); }, "NativeProfile", 148); }},
      {"link to a good copy",
       [&] {
         fs::remove(resource_);
         std::ofstream(state_ / "copy", std::ios::binary) << id_.text();
         fs::create_symlink(state_ / "copy", resource_);
       },
       [&] { expectValidation([&] { bind(); }, "NativeProfile", 146); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    // For a link its target path is kept, for a file its text, so a refused bind that repaired or
    // replaced the resource would show below.
    const auto before = fs::is_symlink(resource_) ? fs::read_symlink(resource_).string() : readText(resource_);
    c.refused();
    EXPECT_EQ(fs::is_symlink(resource_) ? fs::read_symlink(resource_).string() : readText(resource_), before);
  }
}

TEST_F(FSContext, AResourceNamesItsInstallationOnlyFromItsOwnPlace) {
  std::ofstream(resource_, std::ios::binary) << id_.text();
  EXPECT_EQ(NativeFSContext::resourceIdentifier(resource_, run_), id_);
  // The state directory's own name is the identifier, so going up one level and down again by that
  // name ends at the same file once the dots are normalised away.
  EXPECT_EQ(NativeFSContext::resourceIdentifier(state_ / "." / ".." / id_.text() / "fskit-resource.json", run_), id_);

  // A valid copy anywhere else is refused.
  fs::create_directory(state_ / "elsewhere");
  fs::copy_file(resource_, state_ / "elsewhere" / "fskit-resource.json");
  expectValidation([&] { NativeFSContext::resourceIdentifier(state_ / "elsewhere" / "fskit-resource.json", run_); },
                   kUnit, NativeFSContext::kResourcePlace);

  const std::string lower = lowerCase(id_.text());
  // The first text parses but is not canonical; the second puts a blank in place of the first
  // character and so keeps 36 bytes; the third has only 10.
  for (const std::string& text : {lower, std::string(" ") + id_.text().substr(1), std::string("not a uuid")}) {
    fs::remove(resource_);
    std::ofstream(resource_, std::ios::binary) << text;
    expectFailure([&] { NativeFSContext::resourceIdentifier(resource_, run_); }, NativeFailure::Kind::invalidInput);
  }
}

TEST_F(FSContext, TheInstallationCleanCheckPassesWithoutAJournal) {
  // Nothing else is needed: no device item is stored either.
  NativeFSJournalStore::requireClean(id_, run_, hooks_);

  storeDevice();
  seedJournal();
  { NativeFSJournalStore::Lease create(state_ / "fskit-journal", true); }
  // The lease taken above ended with its block, so the check can take it again; the lock file is
  // what stays behind.
  NativeFSJournalStore::requireClean(id_, run_, hooks_);
  // Without the lock file the same journal no longer passes: the check throws the sign-out error
  // instead of treating it as clean.
  fs::remove(state_ / "fskit-journal" / "writer.lock");
  EXPECT_THROW(NativeFSJournalStore::requireClean(id_, run_, hooks_), NativeSignOutError);
}

}  // namespace
}  // namespace riduve
