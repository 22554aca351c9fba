/*
 * Checks the attestation reader against recorded registration answers, and the provider name
 * against hand-set fields. The JSON cases drive both outcomes: an entry with an algorithm must be
 * read to the listed values, one without must fail in the listed way. The truncation test takes
 * its input from the first of those cases, so the order of the file matters to it.
 */
#include "app/passkeys/passkey_credential.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/fs/testing/build_tree.h"
#include "shared/account/passkey_names.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

// Registration answers encoded by python3-fido2 (testdata/make_attestations.py),
// each with what reading it must give.
nlohmann::json attestationCases() {
  // If the file cannot be opened, the parse throws and the test fails instead of running with no
  // cases.
  std::ifstream file(testing::sourceDirectory() / "app/passkeys/testdata/attestations.json");
  return nlohmann::json::parse(file);
}

TEST(PasskeyCredentialTest, EveryAnswerReadsOrFailsAsItsCaseSays) {
  const auto cases = attestationCases();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_GT(cases.size(), 0u);
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.at("name").get<std::string>());
    const auto object = NativeProfile::data(entry.at("attestationObject").get<std::string>());
    const auto id = NativeProfile::data(entry.at("credentialId").get<std::string>());
    const bool securityKey = entry.at("securityKey").get<bool>();
    // The presence of this field marks a case that must be accepted.
    if (entry.contains("algorithm")) {
      const auto credential = NativePasskeyCredential::fromAttestation(object, id, securityKey);
      EXPECT_EQ(credential.id, id);
      EXPECT_EQ(credential.algorithm, entry.at("algorithm").get<std::string>());
      EXPECT_EQ(NativeProfile::hex(credential.publicKey), entry.at("publicKey").get<std::string>());
      EXPECT_EQ(NativeProfile::hex(credential.aaguid), entry.at("aaguid").get<std::string>());
      EXPECT_EQ(credential.securityKey, securityKey);
      EXPECT_EQ(credential.providerName(), entry.at("provider").get<std::string>());
      continue;
    }
    try {
      NativePasskeyCredential::fromAttestation(object, id, securityKey);
      // This records the failure without throwing, so the loop still goes on to the remaining
      // cases.
      ADD_FAILURE() << "read without a failure";
    } catch (const NativeFailure& failure) {
      if (entry.at("failure") == "invalidInput") {
        EXPECT_EQ(failure.kind(), NativeFailure::Kind::invalidInput) << failure.what();
      } else {
        EXPECT_EQ(failure.kind(), NativeFailure::Kind::validation) << failure.what();
        EXPECT_EQ(failure.unit(), NativePasskey::kUnit);
        // The line tells the validation failures apart, so a case refused for the wrong reason
        // does not pass.
        EXPECT_EQ(failure.line(), entry.at("line").get<unsigned>());
      }
    }
  }
}

// A failure of every length the answer can be cut to, never a crash or a
// read past the end.
TEST(PasskeyCredentialTest, EveryTruncationOfAnAcceptedAnswerIsRefused) {
  // Case 0 has to be an accepted one, since cutting an answer that is refused anyway would prove
  // nothing.
  const auto entry = attestationCases().at(0);
  const auto object = NativeProfile::data(entry.at("attestationObject").get<std::string>());
  const auto id = NativeProfile::data(entry.at("credentialId").get<std::string>());
  // Runs from the empty input to one byte short; the full length is left out because it must
  // succeed.
  for (std::size_t size = 0; size < object.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_THROW(NativePasskeyCredential::fromAttestation(crypto::ByteView(object).first(size), id, false),
                 NativeFailure);
  }
}

TEST(PasskeyCredentialTest, ProviderNameFallsBackByKind) {
  NativePasskeyCredential credential;
  credential.aaguid = crypto::Bytes(16);
  EXPECT_EQ(credential.providerName(), "Passkey");
  credential.securityKey = true;
  EXPECT_EQ(credential.providerName(), "Security key");
  // securityKey is still true from above, so this also shows that a known AAGUID wins over the
  // fallback.
  credential.aaguid = NativeProfile::data("bac9a8bdea5f1aa0e563c44d6cfbf96a");
  EXPECT_EQ(credential.providerName(), "1Password");
  credential.aaguid = NativeProfile::data("fb43ba18ed737eb33f30656a849d626b");
  EXPECT_EQ(credential.providerName(), "iCloud Keychain");
}

}  // namespace
}  // namespace riduve
