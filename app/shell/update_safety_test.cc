/*
 * Checks the update state on its own, without an updater or a framework. A table covers which
 * reference build applies and which texts count as build numbers; a second test walks one object
 * through refused and accepted steps to show that a refusal leaves its fields as they were.
 */
#include "app/shell/update_safety.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace riduve {
namespace {

TEST(RiduveUpdateSafety, ReadinessFollowsTheSealedOrMinimumBuild) {
  struct Case {
    const char* what;
    std::optional<std::string> sealed;
    bool prepared;
    std::optional<std::string> minimum;
    std::string offered;
    bool ready;
  };
  // The rows with an unusable number pair it with a valid one, so the refusal comes from parsing
  // and not from the comparison. "+121" and " 121" would pass against 120 if the sign or the space
  // were tolerated, and 2^64 is one more than an unsigned 64-bit integer can hold.
  const std::vector<Case> cases = {
      {"prepared, sealed", "120", true, std::nullopt, "120", true},
      {"prepared, newer", "120", true, std::nullopt, "121", true},
      {"prepared, older", "120", true, std::nullopt, "119", false},
      {"sealed but not prepared", "120", false, std::nullopt, "121", false},
      {"nothing sealed, no minimum", std::nullopt, false, std::nullopt, "121", false},
      {"recovery, the target", std::nullopt, false, "200", "200", true},
      {"recovery, newer", std::nullopt, false, "200", "250", true},
      {"recovery, older", std::nullopt, false, "200", "199", false},
      {"a minimum with a sealed build uses the sealed one", "300", false, "200", "250", false},
      {"empty offer", "120", true, std::nullopt, "", false},
      {"zero", "120", true, std::nullopt, "0", false},
      {"a letter", "120", true, std::nullopt, "12a", false},
      {"a sign", "120", true, std::nullopt, "+121", false},
      {"a space", "120", true, std::nullopt, " 121", false},
      {"2^64", "120", true, std::nullopt, "18446744073709551616", false},
      {"an unparsable reference", "x", true, std::nullopt, "121", false},
  };
  // A new object for each row keeps one row's fields out of the next.
  for (const auto& c : cases) {
    RiduveUpdateSafety safety;
    safety.sealedBuild = c.sealed;
    safety.prepared = c.prepared;
    EXPECT_EQ(safety.isReady(c.offered, c.minimum), c.ready) << c.what;
  }
}

TEST(RiduveUpdateSafety, ConfirmingAndResettingRefuseWithoutChangingAnything) {
  RiduveUpdateSafety safety;
  safety.armed = true;
  safety.prepared = true;
  safety.sealedBuild = "120";
  // 119 is below the sealed 120, so the flag that would block a later reset must stay unset.
  EXPECT_THROW(safety.confirmInstall("119", std::nullopt), RiduveUpdateSafety::Failure);
  EXPECT_FALSE(safety.helperMayExist);

  // Set by hand, because reset() has to refuse for this reason alone while helperMayExist is still
  // false.
  safety.preparing = true;
  EXPECT_THROW(safety.reset(), RiduveUpdateSafety::Failure);
  EXPECT_TRUE(safety.armed && safety.prepared && safety.sealedBuild == "120");
  safety.preparing = false;

  // From here the refusal comes from helperMayExist, which nothing in this class sets back to
  // false.
  safety.confirmInstall("120", std::nullopt);
  EXPECT_TRUE(safety.helperMayExist);
  EXPECT_THROW(safety.reset(), RiduveUpdateSafety::Failure);
  EXPECT_TRUE(safety.armed && safety.prepared && safety.sealedBuild == "120");

  // A second object is needed to see a successful reset, since the first one can no longer be
  // reset.
  RiduveUpdateSafety unused;
  unused.armed = true;
  unused.prepared = true;
  unused.sealedBuild = "7";
  unused.reset();
  EXPECT_FALSE(unused.armed || unused.prepared || unused.sealedBuild);
  EXPECT_STREQ(RiduveUpdateSafety::Failure().what(),
               "Finish setup or recovery, let pending changes upload, and close files in Riduve before retrying the "
               "update. Your files and keys are kept.");
}

}  // namespace
}  // namespace riduve
