/*
 * Checks the software authenticator from outside: libfido2 verifies what it makes, and its
 * credential file is shared, damaged and inspected. The request builders use fixed hashes, filled
 * with 1 for a registration, 2 for an assertion and 3 for the PRF salt, so a test can verify with
 * the right hash and show that one filled with 9 fails. packedParts takes an attestation object
 * apart for fidoVerifyRegistration. Tests that need a file use their own scratch directory, so no
 * credential passes from one to another.
 */
#include "app/passkeys/software_authenticator.h"

#include <fido.h>
#include <fido/eddsa.h>
#include <fido/es256.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "app/passkeys/cbor_reader.h"
#include "app/passkeys/passkey_credential.h"
#include "app/passkeys/passkey_failures.h"
#include "app/passkeys/relying_party.h"
#include "platform/crypto/random.h"
#include "shared/account/testing/local_installation.h"
#include "shared/foundation/byte_coding.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using riduve::testing::ScratchDirectory;

// Not the hash of any data: every byte is `fill`, so different fills give different values.
crypto::Digest someHash(std::uint8_t fill) {
  crypto::Digest digest;
  digest.fill(fill);
  return digest;
}

// The default is evaluated at each call, so every request without a user is for a new one and does
// not replace an earlier credential.
PasskeyProviderRegistration registrationRequest(crypto::Bytes user = crypto::random_bytes(48)) {
  return {someHash(1), std::move(user), "Riduve account 0a1b2c3d"};
}

// With no ids named, any stored credential may answer.
PasskeyProviderAssertion assertionRequest(std::vector<crypto::Bytes> allowed = {}) {
  return {someHash(2), someHash(3), std::move(allowed)};
}

// A file that cannot be opened reads as empty text. Binary mode keeps the bytes exact for the
// before-and-after comparison.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The authenticator data and the self-attestation signature of a
// {"fmt":"packed","attStmt":{"alg":..,"sig":..},"authData":..} object.
std::pair<crypto::ByteView, crypto::ByteView> packedParts(const crypto::Bytes& object) {
  // The reader only moves forward, so the items must be taken in exactly the order they were
  // written. For a string, the header's argument is its length: "fmt" has the header byte 0x63,
  // argument 3, and then three bytes. A map or a small integer needs only its header read here.
  NativePasskey::CBORReader reader(object);
  reader.header();
  reader.bytes(reader.header().argument), reader.bytes(reader.header().argument);  // "fmt": "packed"
  reader.bytes(reader.header().argument), reader.header();                         // "attStmt": {
  reader.bytes(reader.header().argument), reader.header();                         // "alg": ..
  reader.bytes(reader.header().argument);                                          // "sig":
  const auto signature = reader.bytes(reader.header().argument);
  reader.bytes(reader.header().argument);  // "authData":
  // Both views point into `object`, which must outlive them.
  return {reader.bytes(reader.header().argument), signature};
}

// libfido2's check of a self attestation: relying party, flags, the key's
// type, and the statement's signature over the authenticator data and the
// client data hash under the credential's own key.
int fidoVerifyRegistration(const PasskeyProviderCredential& made, const NativePasskeyCredential& credential,
                           const crypto::Digest& clientDataHash) {
  // fido_cred_free wants the address of the pointer, so the lambda passes that of its own
  // parameter.
  std::unique_ptr<fido_cred_t, void (*)(fido_cred_t*)> cred(fido_cred_new(), [](fido_cred_t* c) { fido_cred_free(&c); });
  const std::string rp(NativePasskey::kRelyingParty);
  const auto [authData, signature] = packedParts(made.attestationObject);
  // The type must match the key in the authenticator data. The raw setter takes the bare bytes
  // packedParts returns, without a CBOR header. The first setter that fails ends the chain, so
  // verification runs only on a complete credential.
  if (fido_cred_set_type(cred.get(), credential.algorithm == "es256" ? COSE_ES256 : COSE_EDDSA) != FIDO_OK ||
      fido_cred_set_clientdata_hash(cred.get(), clientDataHash.data(), clientDataHash.size()) != FIDO_OK ||
      fido_cred_set_rp(cred.get(), rp.c_str(), nullptr) != FIDO_OK ||
      fido_cred_set_authdata_raw(cred.get(), authData.data(), authData.size()) != FIDO_OK ||
      fido_cred_set_uv(cred.get(), FIDO_OPT_TRUE) != FIDO_OK || fido_cred_set_fmt(cred.get(), "packed") != FIDO_OK ||
      fido_cred_set_sig(cred.get(), signature.data(), signature.size()) != FIDO_OK)
    return FIDO_ERR_INVALID_ARGUMENT;
  return fido_cred_verify_self(cred.get());
}

// Checks an assertion under the public key learned at registration, as a relying party would:
// relying party, user verification, and the signature over authenticator data and client data
// hash.
int fidoVerifyAssertion(const PasskeyProviderSignature& signature, const NativePasskeyCredential& credential,
                        const crypto::Digest& clientDataHash) {
  std::unique_ptr<fido_assert_t, void (*)(fido_assert_t*)> check(fido_assert_new(),
                                                                 [](fido_assert_t* a) { fido_assert_free(&a); });
  const std::string rp(NativePasskey::kRelyingParty);
  // The count comes first because it makes the statement with index 0, which the later setters
  // fill.
  if (fido_assert_set_count(check.get(), 1) != FIDO_OK ||
      fido_assert_set_rp(check.get(), rp.c_str()) != FIDO_OK ||
      fido_assert_set_clientdata_hash(check.get(), clientDataHash.data(), clientDataHash.size()) != FIDO_OK ||
      fido_assert_set_authdata_raw(check.get(), 0, signature.authenticatorData.data(),
                                   signature.authenticatorData.size()) != FIDO_OK ||
      fido_assert_set_sig(check.get(), 0, signature.signature.data(), signature.signature.size()) != FIDO_OK ||
      fido_assert_set_uv(check.get(), FIDO_OPT_TRUE) != FIDO_OK)
    return FIDO_ERR_INVALID_ARGUMENT;
  if (credential.algorithm == "es256") {
    // The key is freed whether or not it could be read; a bad key skips the verification and its
    // own error is returned.
    es256_pk_t* key = es256_pk_new();
    int result = es256_pk_from_ptr(key, credential.publicKey.data(), credential.publicKey.size());
    if (result == FIDO_OK) result = fido_assert_verify(check.get(), 0, COSE_ES256, key);
    es256_pk_free(&key);
    return result;
  }
  eddsa_pk_t* key = eddsa_pk_new();
  int result = eddsa_pk_from_ptr(key, credential.publicKey.data(), credential.publicKey.size());
  if (result == FIDO_OK) result = fido_assert_verify(check.get(), 0, COSE_EDDSA, key);
  eddsa_pk_free(&key);
  return result;
}

TEST(SoftwareAuthenticatorTest, RegistrationsAndAssertionsPassLibfido2Checks) {
  for (const bool es256 : {false, true}) {
    SCOPED_TRACE(es256 ? "es256" : "ed25519");
    ScratchDirectory directory;
    SoftwareAuthenticator authenticator(directory.path() / "passkeys", {.es256 = es256});
    const auto request = registrationRequest();
    const auto made = authenticator.makeCredential(request, {});
    // The public key used for the checks comes from the attestation object, not from the
    // authenticator's file.
    const auto credential = NativePasskeyCredential::fromAttestation(made.attestationObject, made.id, false);
    EXPECT_EQ(credential.algorithm, es256 ? "es256" : "ed25519");
    // The plain name follows from the AAGUID of zeros that makeCredential writes.
    EXPECT_EQ(credential.providerName(), "Passkey");
    EXPECT_EQ(fidoVerifyRegistration(made, credential, request.clientDataHash), FIDO_OK);
    // The same object has just passed with the right hash, so only the changed hash can make it
    // fail here.
    EXPECT_NE(fidoVerifyRegistration(made, credential, someHash(9)), FIDO_OK);

    // Naming no id shows that the credential can be found without one, and it must bring back the
    // user handle it was registered with.
    const auto signature = authenticator.getAssertion(assertionRequest(), {});
    EXPECT_EQ(signature.credential, made.id);
    EXPECT_EQ(signature.userHandle, request.userID);
    EXPECT_EQ(fidoVerifyAssertion(signature, credential, someHash(2)), FIDO_OK);
    // Signed over another client data, it fails the same check.
    EXPECT_NE(fidoVerifyAssertion(signature, credential, someHash(9)), FIDO_OK);
  }
}

// The PRF is a function of the credential and the salt: the same passkey
// opens the same lock from another installation sharing the file, and
// another passkey or salt gives another output.
TEST(SoftwareAuthenticatorTest, PRFDependsOnCredentialAndSaltAndIsSharedThroughTheFile) {
  ScratchDirectory directory;
  // Two instances on one path stand for two installations sharing the file.
  SoftwareAuthenticator first(directory.path() / "passkeys");
  SoftwareAuthenticator second(directory.path() / "passkeys");
  const auto made = first.makeCredential(registrationRequest(), {});
  const auto mine = first.getAssertion(assertionRequest({made.id}), {});
  const auto theirs = second.getAssertion(assertionRequest({made.id}), {});
  // An ASSERT, because the lines below dereference both values.
  ASSERT_TRUE(mine.prf && theirs.prf);
  EXPECT_EQ(mine.prf->size(), 32u);
  EXPECT_TRUE(crypto::constant_time_equal(*mine.prf, *theirs.prf));

  auto otherSalt = assertionRequest({made.id});
  otherSalt.prfSalt = someHash(4);
  EXPECT_FALSE(crypto::constant_time_equal(*first.getAssertion(otherSalt, {}).prf, *mine.prf));
  // Made by the second instance and used through the first, which must therefore read the file
  // again instead of keeping its earlier list.
  const auto another = second.makeCredential(registrationRequest(), {});
  EXPECT_FALSE(crypto::constant_time_equal(*first.getAssertion(assertionRequest({another.id}), {}).prf, *mine.prf));
}

TEST(SoftwareAuthenticatorTest, AssertionPicksTheNewestAllowedCredential) {
  ScratchDirectory directory;
  SoftwareAuthenticator authenticator(directory.path() / "passkeys");
  // The lambda turns the exception into a comparable value, with 0 for no exception. It has no
  // declared return type, so its returns must agree on one, hence the explicit std::int64_t.
  EXPECT_EQ([&] {
    try {
      authenticator.getAssertion(assertionRequest(), {});
    } catch (const NativePasskeySheetFailed& failure) {
      return failure.code;
    }
    return std::int64_t{0};
  }(), NativePasskeySheetFailed::kNotHandled);

  const auto user = crypto::random_bytes(48);
  // Two different users, so the second registration leaves the first credential in place.
  const auto older = authenticator.makeCredential(registrationRequest(), {});
  const auto newer = authenticator.makeCredential(registrationRequest(user), {});
  EXPECT_EQ(authenticator.getAssertion(assertionRequest(), {}).credential, newer.id);
  // A named id wins over age: the older credential answers although a newer one is stored.
  EXPECT_EQ(authenticator.getAssertion(assertionRequest({older.id}), {}).credential, older.id);
  EXPECT_THROW(authenticator.getAssertion(assertionRequest({crypto::random_bytes(32)}), {}), NativePasskeySheetFailed);

  // A new registrationRequest for the same user replaces that user's credential.
  const auto replaced = authenticator.makeCredential(registrationRequest(user), {});
  EXPECT_THROW(authenticator.getAssertion(assertionRequest({newer.id}), {}), NativePasskeySheetFailed);
  EXPECT_EQ(authenticator.getAssertion(assertionRequest({replaced.id}), {}).userHandle, user);
}

TEST(SoftwareAuthenticatorTest, SwitchesMisbehaveLikeRealProviders) {
  ScratchDirectory directory;
  SoftwareAuthenticator authenticator(directory.path() / "passkeys");
  const auto user = crypto::random_bytes(48);
  // Registered while no switch is set, so that the assertions below have a credential to find.
  authenticator.makeCredential(registrationRequest(user), {});

  // setSwitches replaces the whole set, so each call also turns off the switch tested before it.
  authenticator.setSwitches({.noPRF = true});
  EXPECT_FALSE(authenticator.getAssertion(assertionRequest(), {}).prf);
  authenticator.setSwitches({.wrongUserHandle = true});
  const auto handle = authenticator.getAssertion(assertionRequest(), {}).userHandle;
  EXPECT_NE(handle, user);
  // The made-up handle has the length of the registered one, so only its content gives it away.
  EXPECT_EQ(handle.size(), 48u);
  authenticator.setSwitches({.cancel = true});
  EXPECT_THROW(authenticator.makeCredential(registrationRequest(), {}), PasskeyProviderClosed);
  EXPECT_THROW(authenticator.getAssertion(assertionRequest(), {}), PasskeyProviderClosed);
  authenticator.setSwitches({.failCode = 1004});
  try {
    authenticator.getAssertion(assertionRequest(), {});
    ADD_FAILURE();
  } catch (const NativePasskeySheetFailed& failure) {
    EXPECT_EQ(failure.code, 1004);
  }
  // Stopped before it starts: closed, nothing registered.
  authenticator.setSwitches({});
  // A stop requested beforehand is seen in beginCeremony, before a key is made or the file opened.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(authenticator.makeCredential(registrationRequest(), stopped.get_token()), PasskeyProviderClosed);
}

TEST(SoftwareAuthenticatorTest, SwitchesAreReadFromText) {
  const auto all = SoftwareAuthenticator::parseSwitches("cancel,delay=30,no-prf,wrong-user-handle,fail=1004,es256");
  EXPECT_TRUE(all.cancel && all.noPRF && all.wrongUserHandle && all.es256);
  EXPECT_EQ(all.delay, std::chrono::seconds(30));
  EXPECT_EQ(all.failCode, 1004);
  // In turn: no digit, no number, an unknown word, an empty word between two commas, and a sign,
  // which is not a digit. None of them sets anything.
  const auto none = SoftwareAuthenticator::parseSwitches("delay=x,fail=,unknown,,fail=-3");
  EXPECT_FALSE(none.cancel || none.noPRF || none.wrongUserHandle || none.es256 || none.delay || none.failCode);
}

TEST(SoftwareAuthenticatorTest, OnlyTheDevelopmentFlavourWithAFileHasOne) {
  ScratchDirectory directory;
  const auto file = (directory.path() / "passkeys").string();
  ::setenv(SoftwareAuthenticator::kFileVariable, file.c_str(), 1);
  // The path is absolute and would do, so only the flavour can be the reason for getting none.
  EXPECT_EQ(SoftwareAuthenticator::fromEnvironment(false), nullptr);
  EXPECT_NE(SoftwareAuthenticator::fromEnvironment(true), nullptr);
  ::setenv(SoftwareAuthenticator::kFileVariable, "relative/passkeys", 1);
  EXPECT_EQ(SoftwareAuthenticator::fromEnvironment(true), nullptr);
  ::unsetenv(SoftwareAuthenticator::kFileVariable);
  EXPECT_EQ(SoftwareAuthenticator::fromEnvironment(true), nullptr);
}

// A file it cannot trust is refused as a failed sheet and left as it is.
TEST(SoftwareAuthenticatorTest, AnUntrustworthyFileIsRefusedAndLeftAlone) {
  ScratchDirectory directory;
  const fs::path good = directory.path() / "good";
  SoftwareAuthenticator(good).makeCredential(registrationRequest(), {});
  const std::string valid = contents(good);

  // `make` creates the unacceptable file at the path it is given.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // The stream is a temporary and closes at the end of its statement. The mode is set afterwards
  // because the one a new file gets depends on the umask.
  const auto write = [](const fs::path& file, const std::string& text, mode_t mode) {
    std::ofstream(file, std::ios::binary) << text;
    ::chmod(file.c_str(), mode);
  };
  // The first two cases hold valid content, so only the link or the mode can be what is refused.
  const std::vector<Case> cases{
      {"a link to a good file", [&](const fs::path& file) { fs::create_symlink(good, file); }},
      {"readable by others", [&](const fs::path& file) { write(file, valid, 0644); }},
      {"truncated", [&](const fs::path& file) { write(file, valid.substr(0, valid.size() / 2), 0600); }},
      {"foreign", [&](const fs::path& file) { write(file, R"({"format":"other","credentials":[]})", 0600); }},
      {"a damaged credential",
       [&](const fs::path& file) {
         write(file, R"({"format":"riduve-software-authenticator-v1","credentials":[{"id":"zz"}]})", 0600);
       }},
      {"a directory", [&](const fs::path& file) { fs::create_directory(file); }},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    const fs::path file = directory.path() / entry.name;
    entry.make(file);
    // A directory has no text to compare; for the link, this reads the good file behind it.
    const auto before = fs::is_directory(file) ? std::string() : contents(file);
    SoftwareAuthenticator authenticator(file);
    // Both operations must refuse: an assertion only reads, but a registration would otherwise
    // write a new file over the bad one.
    for (int operation = 0; operation < 2; ++operation) {
      try {
        if (operation == 0)
          authenticator.makeCredential(registrationRequest(), {});
        else
          authenticator.getAssertion(assertionRequest(), {});
        ADD_FAILURE() << "accepted";
      } catch (const NativePasskeySheetFailed& failure) {
        EXPECT_EQ(failure.code, NativePasskeySheetFailed::kFailed);
      }
    }
    // Replacing the file would leave a regular file where the link was, and this would show it.
    EXPECT_EQ(fs::is_symlink(file), std::string(entry.name) == "a link to a good file");
    if (!fs::is_directory(file)) {
      EXPECT_EQ(contents(file), before);
    }
  }
  // The link's target must be untouched too, not only the link.
  EXPECT_EQ(contents(good), valid);
}

TEST(SoftwareAuthenticatorTest, TheFileIsPrivate) {
  ScratchDirectory directory;
  SoftwareAuthenticator(directory.path() / "passkeys").makeCredential(registrationRequest(), {});
  struct stat status {};
  // lstat looks at the entry itself, so the mode is not that of some file behind a link.
  ASSERT_EQ(::lstat((directory.path() / "passkeys").c_str(), &status), 0);
  // All nine permission bits are compared, so the owner's read and write must be the only ones
  // set.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace riduve
