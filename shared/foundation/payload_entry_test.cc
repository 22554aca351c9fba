/*
 * Tests reading payload statements, the prefix limits that come from the core, and how core
 * failures reach a caller. payloadStatement() varies only the stated length and the prefix, so a
 * refusal can be traced to one of them. The failure tests pass in a fallback exception and expect
 * it back, except for storage failures, which must arrive as PosixError.
 */
#include "shared/foundation/payload_entry.h"

#include <gtest/gtest.h>

#include "core/core_error.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/core_services.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using crypto::Bytes;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using Kind = NativeFailure::Kind;

std::string payloadStatement(const std::string& length, const Bytes& prefix) {
  // The list supplies elements 3 to 6, the ones fromStatement() decodes. The length is separate
  // text, so a test can make it disagree with the prefix.
  return NativeProfile::statement("riduve-transfer-v1", "payload",
                                  {NativeProfile::hex(Bytes(32, 0xAB)), length,
                                   NativeProfile::hex(prefix), NativeProfile::hex(crypto::bytes_of("[]"))});
}

TEST(NativePayloadEntry, ReadsAPayloadStatement) {
  // 184 is the lower limit, so this is the shortest prefix accepted.
  Bytes prefix(184, 0x11);
  auto statement = payloadStatement("184", prefix);
  auto entry = NativePayloadEntry::fromStatement(crypto::bytes_of(statement));
  EXPECT_EQ(entry.id, Bytes(32, 0xAB));
  EXPECT_EQ(entry.parts, (Bytes{'[', ']'}));
  EXPECT_EQ(entry.entry.prefixLength, 184);
  EXPECT_EQ(entry.entry.prefix, prefix);
  EXPECT_EQ(NativeProfile::hex(entry.entry.digest).size(), 64u);
}

TEST(NativePayloadEntry, RefusesBadLengthsInOrder) {
  // The statement is captured by value, so the returned callable does not depend on the argument's
  // lifetime.
  auto run = [](const std::string& statement) {
    return [statement] { NativePayloadEntry::fromStatement(crypto::bytes_of(statement)); };
  };
  // 007 has the right value for 7 bytes but is not canonical. That is refused before the size,
  // itself below the limit, is looked at.
  expectFailure(run(payloadStatement("007", Bytes(7))), Kind::invalidInput);
  expectFailure(run(payloadStatement("", Bytes(184))), Kind::invalidInput);
  // -1 is canonical, so it parses and fails only at the comparison with the byte count.
  expectValidation(run(payloadStatement("-1", Bytes(184))), "NativeProfile", 39);
  expectValidation(run(payloadStatement("185", Bytes(184))), "NativeProfile", 39);
  // Text and bytes agree here, which leaves the limits to refuse: 183 is one below 184, and 4097
  // below is one above 4096.
  expectValidation(run(payloadStatement("183", Bytes(183))), "NativeProfile", 47);
  expectValidation(run(payloadStatement("4097", Bytes(4097))), "NativeProfile", 47);
  EXPECT_EQ(NativePayloadEntry::fromStatement(crypto::bytes_of(payloadStatement("4096", Bytes(4096))))
                .entry.prefixLength,
            4096);
  // The id decodes to 2 bytes instead of 32.
  auto shortId = NativeProfile::statement("riduve-transfer-v1", "payload",
                                          {"abcd", "184", NativeProfile::hex(Bytes(184)), ""});
  expectValidation(run(shortId), "NativeProfile", 102);
}

TEST(NativeCrypto, LimitsComeFromTheCore) {
  EXPECT_EQ(NativeCrypto::payloadLimits().minPrefix, 184u);
  EXPECT_EQ(NativeCrypto::payloadLimits().maxPrefix, 4096u);
  // Equal addresses show that both calls return one object and not two equal copies.
  EXPECT_EQ(&NativeCrypto::payloadLimits(), &NativeCrypto::payloadLimits());
}

TEST(NativeCrypto, CoreIdentityFailuresBecomeTheFallbackOrPosixErrors) {
  auto fallback = std::make_exception_ptr(NativeFailure::invalidInput());
  expectFailure([&] { NativeCrypto::validateCoreIdentity("AGE-SECRET-KEY-1", fallback); },
                Kind::invalidInput);
  struct Case {
    StorageKind kind;
    int error;
  };
  for (auto c : {Case{StorageKind::noSpace, ENOSPC}, Case{StorageKind::permissionDenied, EACCES},
                 Case{StorageKind::readOnly, EROFS}, Case{StorageKind::other, EIO}}) {
    try {
      NativeCrypto::withCoreFailures([&] { throw CoreError::storage_failed(c.kind); }, fallback);
      // Reached only when nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE();
    } catch (const PosixError& error) {
      EXPECT_EQ(error.errnoValue(), c.error);
    }
  }
  expectFailure([&] { NativeCrypto::withCoreFailures([] { throw std::runtime_error("x"); }, fallback); },
                Kind::invalidInput);
}

}  // namespace
}  // namespace riduve
