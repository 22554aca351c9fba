// When the cryptography library fails, creation, ranged reading and
// decryption still fail only with CoreError, never with the library's own
// exception. The library is made to fail in a child process by asking for a
// provider that does not exist, so no algorithm can be fetched there.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/core_testing.h"
#include "core/decrypt_payload.h"
#include "core/payload_reader.h"
#include "platform/crypto/error.h"

namespace riduve {
namespace {

using testing::TempDir;

enum FailureOutcome { kExpectedError = 0, kNoFailure = 10, kOtherCoreError = 11, kCryptoError = 12, kOther = 13 };

// Runs `body` in a child process whose cryptography library cannot fetch any
// algorithm, and tells how it ended.
int without_crypto(const std::function<void()>& body, CoreError expected) {
  const pid_t child = fork();
  if (child == 0) {
    if (EVP_set_default_properties(nullptr, "provider=riduve-absent") != 1) _exit(kOther);
    try {
      body();
      _exit(kNoFailure);
    } catch (const CoreError& error) {
      _exit(error == expected ? kExpectedError : kOtherCoreError);
    } catch (const crypto::CryptoError&) {
      _exit(kCryptoError);
    } catch (...) {
      _exit(kOther);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CryptoLibraryFailure, IsReportedAsCoreError) {
  TempDir made, out;
  const crypto::Bytes plain = testing::pattern(200'000);
  const CreatedPayload payload = testing::create_payload(made.str(), plain);
  const std::vector<crypto::Bytes> files = testing::load_parts(payload.parts);
  const CoreError failed = crypto_library_failure();

  EXPECT_EQ(without_crypto([&] { CreateSession::begin(10, out.str()); }, failed), kExpectedError) << "begin";
  EXPECT_EQ(without_crypto([&] { PayloadReader::open(payload.descriptor,
                                                     testing::fetch(files, open_extents(payload.descriptor.size,
                                                                                        payload.descriptor.cipherSize)));
                         },
                         failed),
            kExpectedError)
      << "open";
  EXPECT_EQ(without_crypto([&] { decrypt_payload(payload.descriptor, payload.parts, out.str() + "/plain"); }, failed),
            kExpectedError)
      << "decrypt";
  EXPECT_TRUE(testing::names_in(out.path()).empty());
}

}  // namespace
}  // namespace riduve
