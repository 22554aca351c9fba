// End-to-end in the `local` environment: the development service on its
// fixed endpoint http://127.0.0.1:8793, which ctest gives each batch to
// itself. By hand, run the program itself: the
// service's fixture takes /tmp/riduve-8793.lock on its own, and under a
// `flock` of that file it would wait for itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devservice/devservice_fixture.h"
#include "shared/account/account_client.h"
#include "shared/account/testing/local_installation.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::expectValidation;

constexpr const char* kCode = "ABCDEFGHJKMNPQRSTVWX";

class LocalEnvironmentTest : public ::testing::Test {
 protected:
  LocalEnvironmentTest()
      : service_(DevServiceFixture::Options{.port = 8793, .test_controls = true, .local_proof = false}),
        installation_("http://127.0.0.1:8793", NativeServiceEnvironment::local) {
    service_.control("/dev/voucher", std::string(R"({"code":")") + kCode + R"(","bytes":1000000000,"days":30})");
  }
  NativeAccountClient& client() { return installation_.client(); }

  DevServiceFixture service_;
  testing::LocalInstallation installation_;
};

TEST_F(LocalEnvironmentTest, VoucherChecksWithTheExactReplyTexts) {
  EXPECT_TRUE(client().checkVoucher(kCode));
  EXPECT_FALSE(client().checkVoucher("0123456789ABCDEFGHJK"));
  expectValidation([&] { client().checkVoucher("abcdefghjkmnpqrstvwx"); }, "NativeEndpoint", 95);

  const testing::CreatedAccount account = testing::createAccount(client(), std::string(kCode));
  NativeAccountClient::VoucherDraft draft{installation_.client().installationID(), std::string(kCode),
                                          account.bootstrap.publicFrame, account.identity.account};
  const auto resolution = client().voucherStatus(draft);
  EXPECT_EQ(resolution.kind, NativeCreationResolution::Case::claimed);
  ASSERT_TRUE(resolution.binding);
  EXPECT_EQ(resolution.binding->account, account.identity.account);
  // Bound to this creation, the code is no longer available to others.
  EXPECT_FALSE(client().checkVoucher(kCode));

  draft.creationFrame.reset();
  EXPECT_THROW(client().voucherStatus(draft), NativeFailure);
  draft.creationFrame = account.bootstrap.publicFrame;
  draft.installationID = Uuid::random();
  expectValidation([&] { client().voucherStatus(draft); }, "NativeAccountClient", 308);
}

TEST_F(LocalEnvironmentTest, SignedIntentsDiscoveryViewsAndHead) {
  const testing::CreatedAccount account = testing::createAccount(client(), std::string(kCode));
  const NativeDeviceAccess access = account.access();
  const auto [refreshed, checkpoint] = client().refreshAccess(access);
  EXPECT_EQ(refreshed.epoch, 0u);
  EXPECT_TRUE(client().isHead(refreshed, checkpoint));
  EXPECT_EQ(checkpoint.authorityHistory->size(), 1u);
  EXPECT_EQ(checkpoint.catalogHistory->size(), 1u);
}

}  // namespace
}  // namespace riduve
