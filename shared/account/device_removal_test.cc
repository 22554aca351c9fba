// End-to-end: whether a device is still a member of its account, asked of
// the development service (localProof mode on a free port).
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "devservice/devservice_fixture.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/x25519.h"
#include "shared/account/account_client.h"
#include "shared/account/testing/local_installation.h"
#include "shared/foundation/byte_coding.h"

namespace riduve {
namespace {

using riduve::testing::CreatedAccount;
using riduve::testing::LocalInstallation;

class DeviceRemovalTest : public ::testing::Test {
 protected:
  DeviceRemovalTest()
      : service_(DevServiceFixture::Options{.port = 0, .test_controls = true, .local_proof = true}),
        installation_(service_.base_url(), NativeServiceEnvironment::localProof),
        account_(testing::createAccount(client())) {}

  NativeAccountClient& client() { return installation_.client(); }

  // The kinds of the requests the service received since the last call.
  std::vector<std::string> takeKinds() {
    const auto log = nlohmann::json::parse(service_.control("/dev/log", "{}")).at("log");
    service_.control("/dev/log/clear", "{}");
    std::vector<std::string> kinds;
    for (const auto& entry : log) kinds.push_back(entry.value("kind", ""));
    return kinds;
  }

  void fault(const std::string& action) {
    service_.control("/dev/fault", R"({"match":{"kind":"discover"},"action":)" + action + "}");
  }

  DevServiceFixture service_;
  LocalInstallation installation_;
  CreatedAccount account_;
};

TEST_F(DeviceRemovalTest, ARosteredDeviceIsNotRemovedAndHasItsAccessRefreshed) {
  takeKinds();
  EXPECT_FALSE(client().deviceRemoved(account_.access()));
  const std::vector<std::string> kinds = takeKinds();
  EXPECT_EQ(kinds.front(), "discover");
  EXPECT_GE(std::count(kinds.begin(), kinds.end(), "command"), 1);
}

TEST_F(DeviceRemovalTest, ADeviceMissingFromTheRosterIsRemovedWithoutASession) {
  // Keys this account never enrolled: no roster row names them.
  NativeDeviceAccess stranger = account_.access();
  stranger.deviceSigning = crypto::ed25519_generate().private_key;
  stranger.deviceWrapping = crypto::x25519_generate().private_key;
  takeKinds();
  EXPECT_TRUE(client().deviceRemoved(stranger));
  EXPECT_EQ(takeKinds(), std::vector<std::string>{"discover"});
}

TEST_F(DeviceRemovalTest, ARefusalOfTheDeviceMeansRemovedAndOtherFailuresDoNot) {
  const NativeDeviceAccess access = account_.access();
  // The word "denied" counts even while the roster still lists the device.
  fault(R"({"accountError":"denied"})");
  EXPECT_TRUE(client().deviceRemoved(access));

  for (const std::string action : {R"({"accountError":"busy"})", R"({"status":503})"}) {
    SCOPED_TRACE(action);
    fault(action);
    EXPECT_FALSE(client().deviceRemoved(access));
  }
  service_.control("/dev/faults/clear", "{}");

  // A device the service refuses once its session is asked for.
  service_.control("/dev/deny-device", R"({"account":")" + NativeProfile::hex(account_.identity.account) +
                                           R"(","device":")" + NativeProfile::hex(access.deviceID()) + "\"}");
  EXPECT_TRUE(client().deviceRemoved(access));
}

}  // namespace
}  // namespace riduve
