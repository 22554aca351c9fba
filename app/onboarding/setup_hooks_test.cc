/*
 * Checks that a sign-out checkpoint tells a journal that does not exist from one that exists but
 * cannot be read.
 */
#include "app/onboarding/setup_hooks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "shared/account/creation_frame.h"
#include "shared/account/sign_out_error.h"
#include "shared/account/testing/keychain_installation.h"

namespace riduve {
namespace {

TEST(SetupHooksTest, TheSignOutCheckpointNeedsAJournal) {
  riduve::testing::KeychainInstallation installation("http://127.0.0.1:9", NativeServiceEnvironment::localProof);
  const NativeDeviceAccess access = firstDeviceAccess(NativeKeys::Material(crypto::Bytes(16, 0x21)));
  try {
    SetupHooks::journalCheckpoint(installation.client(), access);
    ADD_FAILURE() << "no journal, yet a checkpoint";
  } catch (const NativeSignOutError& error) {
    // An absent journal has its own case because the sign-out steps answer it with their own
    // message, asking the user to finish connecting.
    EXPECT_EQ(error.value(), NativeSignOutError::Case::journalMissing);
  }
  // Any item there counts as the journal; an empty one fails to read.
  std::filesystem::create_directory(installation.directory() / "fskit-journal");
  try {
    SetupHooks::journalCheckpoint(installation.client(), access);
    ADD_FAILURE() << "an empty journal gave a checkpoint";
  } catch (const NativeSignOutError&) {
    // The expected read failure goes to the handler below; landing here would mean an unreadable
    // journal was taken for an absent one.
    ADD_FAILURE() << "an empty journal read as missing";
  } catch (const std::exception&) {
  }
}

}  // namespace
}  // namespace riduve
