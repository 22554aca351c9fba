// End-to-end: the account tool's "remove-device", "delete" and "sign-out"
// on an installation in its app-group place, against the development
// service (localProof mode on a free port), the mount manager a test
// double.
#include "shared/lifecycle/account_commands.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "devservice/devservice_fixture.h"
#include "shared/account/account_deletion.h"
#include "shared/account/recovery_words.h"
#include "shared/account/sign_out_flow.h"
#include "shared/account/testing/keychain_installation.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_mnemonic.h"
#include "shared/foundation/testing/volume_mount_double.h"
#include "shared/fs/journal_store.h"
#include "shared/storage/collection_store.h"
#include "shared/storage/storage_client.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using namespace riduve::testing;

// Each test starts with a signed-in account, a mounted volume with an empty call list, and a
// configuration file that the removals are expected to leave behind.
class AccountCommandsTest : public ::testing::Test {
 protected:
  AccountCommandsTest()
      : service_(DevServiceFixture::Options{.port = 0, .test_controls = true, .local_proof = true}),
        installation_(service_.base_url(), NativeServiceEnvironment::localProof, {}, true),
        run_(&installation_.hooks(), &mount_, installation_.bundle()),
        account_(installation_.signIn()) {
    mount_.mount(KeychainInstallation::installationID());
    // Forgets the mount just made, so that a test can take an empty list to mean that the command
    // left the mount manager alone.
    mount_.calls.clear();
    writeTextFile(directory() / "onboarding-configuration.json", "{}");
  }

  NativeAccountClient& client() { return installation_.client(); }
  const fs::path& directory() const { return installation_.directory(); }

  // Puts a space after each word, the last one included, and then a newline.
  // ABadPhraseIsRefusedBeforeAnythingHappens cuts the text by this exact ending.
  std::string phraseOf(crypto::ByteView entropy) {
    const auto words = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
    const NativeMnemonic mnemonic(entropy, words);
    std::string text;
    for (const auto& word : mnemonic.words()) text += word + " ";
    return text + "\n";
  }

  // Reading also clears the log, so each call counts the requests since the one before. The log is
  // read first, so the clearing is not in the returned number.
  std::size_t requestsSent() {
    const auto log = nlohmann::json::parse(service_.control("/dev/log", "{}")).at("log");
    service_.control("/dev/log/clear", "{}");
    return log.size();
  }

  // Seeds the installation's journal from the account's current collection,
  // as the first connection does.
  NativeCheckpoint seedJournal() {
    // The checkpoint from the refreshed access selects the collection to load, and that collection
    // is then written as the journal. The returned checkpoint is what a later sign-out has to
    // record.
    const NativeDeviceAccess access = account_.access();
    auto [refreshed, checkpoint] = client().refreshAccess(access);
    NativeStorageClient storage(client().endpoint(), client(), access.copy(), directory());
    const NativeCollection collection = storage.loadCollection(checkpoint);
    const fs::path journal = directory() / NativeFSJournalStore::kDirectoryName;
    // The directory has to exist before the page store and the journal store write into it.
    fs::create_directory(journal);
    NativeCollectionStore pages(journal, access);
    NativeFSJournalStore(journal).writeSeed(collection, KeychainInstallation::installationID(), access, pages);
    return collection.checkpoint;
  }

  // What a finished removal may leave: the configuration file written by the constructor and lock
  // files, with no device in the credential store.
  void expectOnlyConfigurationAndLocks() {
    for (const std::string& name : entryNames(directory())) {
      EXPECT_TRUE(name == "onboarding-configuration.json" || name.ends_with(".lock")) << name;
    }
    EXPECT_FALSE(installation_.store().loadDevice());
  }

  // Members are built in this order: the installation needs the service's address, `run_` takes
  // pointers to the hooks and to `mount_`, and signing in comes last. They are destroyed in
  // reverse, so the service outlives its users.
  DevServiceFixture service_;
  KeychainInstallation installation_;
  VolumeMountDouble mount_;
  NativeRun run_;
  CreatedAccount account_;
};

// The same call is made twice and only the service's view of the device changes in between, so the
// different outcomes come from that answer alone.
TEST_F(AccountCommandsTest, RemoveDeviceActsOnlyOnADeviceTheServiceNoLongerCounts) {
  EXPECT_FALSE(NativeAccountCommands::removeDevice(run_, client(), installation_.store()));
  EXPECT_TRUE(installation_.store().loadDevice());
  EXPECT_TRUE(mount_.calls.empty());

  service_.control("/dev/deny-device", nlohmann::json{{"account", NativeProfile::hex(account_.identity.account)},
                                                      {"device", NativeProfile::hex(account_.access().deviceID())},
                                                      {"on", true}}
                                           .dump());
  EXPECT_TRUE(NativeAccountCommands::removeDevice(run_, client(), installation_.store()));
  expectOnlyConfigurationAndLocks();
  // The fixture mounted a volume, so an empty set shows that the disconnect callback ran.
  EXPECT_TRUE(mount_.mounted.empty());
  EXPECT_FALSE(NativeDeletion::loadRecord(directory()));
}

TEST_F(AccountCommandsTest, DeleteTakesThePhraseFromItsInputAndRemovesEverything) {
  // The phrase ends in a space and a newline, as phraseOf writes it, and the command has to accept
  // that.
  std::istringstream phrase(phraseOf(account_.entropy));
  NativeAccountCommands::deleteAccount(run_, client(), installation_.store(), phrase);
  expectOnlyConfigurationAndLocks();
  EXPECT_TRUE(mount_.mounted.empty());
  EXPECT_EQ(NativeDeletion::probeAccount(account_.identity, client()), false);
}

TEST_F(AccountCommandsTest, ABadPhraseIsRefusedBeforeAnythingHappens) {
  std::string words = phraseOf(account_.entropy);
  // Drops the first word with its space, leaving eleven known words.
  const std::string eleven = words.substr(words.find(' ') + 1);
  // Twelve words again, so the count is right and only the first word can be the reason for the
  // refusal.
  std::string unknown = "zzzz " + eleven;
  // Known words only, the last one replaced so that the checksum fails.
  const auto list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  // The text ends in a space and a newline, so size - 3 is the last letter of the last word, and
  // searching back from there finds the space before that word. "ab cd \n" has size 7; the search
  // from 4 finds 2 and keeps "ab ".
  const std::string firstEleven = words.substr(0, words.rfind(' ', words.size() - 3) + 1);
  std::string badChecksum;
  // Tries the list's words as the twelfth until one fails validation. A word that happens to give
  // a valid checksum throws nothing, so the candidate is cleared and the next is tried.
  for (const std::string& last : list) {
    badChecksum = firstEleven + last;
    try {
      recoveryEntropy(badChecksum, list);
    } catch (const NativeFailure& failure) {
      if (failure.kind() == NativeFailure::Kind::validation) break;
    }
    badChecksum.clear();
  }
  // An empty text would mean that no candidate failed, and the loop below would then test an empty
  // phrase instead of a wrong checksum.
  ASSERT_FALSE(badChecksum.empty());
  // A valid phrase, of another account: it can delete nothing here, so the
  // volume stays mounted.
  const std::string otherAccount = phraseOf(crypto::Bytes(16, 0x33));

  // Clears the requests that signing in left in the log, so that the count of zero below covers
  // the refusals alone.
  requestsSent();
  for (const std::string& bad : {eleven, unknown, badChecksum}) {
    SCOPED_TRACE(bad);
    std::istringstream phrase(bad);
    EXPECT_THROW(NativeAccountCommands::deleteAccount(run_, client(), installation_.store(), phrase), NativeFailure);
  }
  std::istringstream phrase(otherAccount);
  EXPECT_THROW(NativeAccountCommands::deleteAccount(run_, client(), installation_.store(), phrase),
               NativeDeletionNotAccepted);
  // Covers all four phrases: the valid one of another account must also be refused without asking
  // the service.
  EXPECT_EQ(requestsSent(), 0u);
  EXPECT_TRUE(installation_.store().loadDevice());
  EXPECT_FALSE(mount_.mounted.empty());
}

// Three attempts on one installation: without a journal, with a volume that will not go, and with
// the volume gone. The third has to continue from the record the second left.
TEST_F(AccountCommandsTest, SignOutStandsOnTheJournalAndResumesAfterAVolumeThatStayed) {
  // Without a journal there is no state to record.
  try {
    NativeAccountCommands::signOut(run_, mount_, client(), installation_.store());
    FAIL() << "signed out without a journal";
  } catch (const NativeSignOutError& error) {
    EXPECT_EQ(error.value(), NativeSignOutError::Case::journalMissing);
  }
  // The failed attempt must leave no record behind, or a later call would take it for an
  // interrupted sign-out.
  EXPECT_FALSE(NativeSignOut::loadRecord(directory()));

  const NativeCheckpoint journalCheckpoint = seedJournal();
  // Makes sure a volume is mounted for the second attempt, whatever the first one did to it.
  mount_.mount(KeychainInstallation::installationID());
  // The double now keeps the volume after an unmount, so the confirming step finds it still there.
  mount_.unmountLeavesVolume = true;
  try {
    NativeAccountCommands::signOut(run_, mount_, client(), installation_.store());
    FAIL() << "signed out with the volume mounted";
  } catch (const NativeSignOutError& error) {
    EXPECT_EQ(error.value(), NativeSignOutError::Case::removalUncertain);
  }
  // The saved phase shows that the second attempt got past reading the journal and stopped at the
  // volume.
  EXPECT_EQ(NativeSignOut::loadRecord(directory())->phase, NativeSignOutRecord::Phase::disconnecting);

  mount_.unmountLeavesVolume = false;
  // Plays the volume going away between two runs of the tool.
  mount_.mounted.clear();
  const NativeSignOutRecord record = NativeAccountCommands::signOut(run_, mount_, client(), installation_.store());
  EXPECT_EQ(record.phase, NativeSignOutRecord::Phase::complete);
  EXPECT_EQ(record.checkpoint, journalCheckpoint);
  // The removal callback returns no location, so the stored receipt equals a default one.
  EXPECT_EQ(NativeSignOut::loadRemoval(record.archiveID, directory()), NativeRemovalReceipt{});
  const fs::path archive = directory() / ("signed-out-" + record.archiveID.text());
  // The journal is kept: it ends up in the directory named after the record's archive id.
  EXPECT_TRUE(fs::is_directory(archive / "fskit-journal"));
  EXPECT_FALSE(installation_.store().loadDevice());
}

}  // namespace
}  // namespace riduve
