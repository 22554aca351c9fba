/*
 * Checks how useApplicationSidebar fills a StorageModel::Configuration with an identity and a
 * handshake, using bundles read from the build tree. The first test compares the application's
 * identity with the one its agent derives. The second runs the handshake against a NoticeWatch
 * that plays the agent in the same process, once per combination of switch state and bundle. The
 * switch is an autostart entry below XDG_CONFIG_HOME, so that variable points to a scratch
 * directory before any entry is written and is put back at the end.
 */
#include "app/delegate/application_wiring.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include "app/status/finder_sidebar.h"
#include "platform/fs/testing/build_tree.h"
#include "platform/notice/notice_centre.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;

// Reads a bundle the build produced, so the tests see the values that ship in it and need those
// bundles built first.
std::shared_ptr<const Bundle> builtBundle(const std::string& flavour, const std::string& program) {
  return std::make_shared<const Bundle>(
      Bundle::load(riduve::testing::buildDirectory() / "bundles" / flavour / program / "riduve-bundle.json"));
}

// The application and its sidebar agent each build the identity from their
// own bundle: unless both give the same one, the agent never hears the
// application's requests and the application never knows the agent's
// folders for its own.
TEST(ApplicationSidebar, TheApplicationBuildsTheIdentityItsSidebarAgentBuildsInEveryFlavour) {
  for (const std::string flavour : {"production", "development"}) {
    SCOPED_TRACE(flavour);
    StorageModel::Configuration configuration;
    useApplicationSidebar(configuration, builtBundle(flavour, "app"), NoticeCentre(fs::temp_directory_path()));
    ASSERT_TRUE(configuration.identity);
    const std::optional<RiduveSidebarIdentity> application = configuration.identity();
    // Both sides are optional, so without this check two missing identities would compare equal
    // below.
    ASSERT_TRUE(application);
    EXPECT_EQ(application, RiduveSidebarIdentity::fromBundle(*builtBundle(flavour, "finder")));
  }
}

// The handshake runs only while the user's sidebar switch is on and the
// bundle gives an identity; otherwise it fails as disabled before posting
// anything.
TEST(ApplicationSidebar, TheHandshakeFollowsTheSidebarSwitch) {
  // The process id keeps test processes running side by side apart; leftovers under a reused id
  // are cleared first.
  const fs::path scratch = fs::temp_directory_path() / ("riduve-wiring-" + std::to_string(::getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch / "config");
  const char* previous = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer from getenv; nullopt keeps an unset variable
  // distinct from an empty one.
  const std::optional<std::string> configurationHome = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);

  const std::shared_ptr<const Bundle> application = builtBundle("development", "app");
  nlohmann::json incomplete = application->values();
  // Just this key goes, so the switch can be on for this bundle while its identity cannot be
  // built.
  incomplete.erase("RiduveNativeShortName");
  const auto withoutIdentity = std::make_shared<const Bundle>(incomplete, application->directory());
  const std::string entry = sidebarAgentEntryName(*application->identifier());
  constexpr std::string_view kEntryText = "[Desktop Entry]\nType=Application\nExec=riduve-sidebar\n";

  enum class Switch { absent, on, off };
  struct Case {
    const char* what;
    std::shared_ptr<const Bundle> bundle;
    Switch state;
    bool answered;
  };
  const Case cases[] = {
      {"no autostart entry", application, Switch::absent, false},
      {"switched on", application, Switch::on, true},
      {"switched off", application, Switch::off, false},
      {"switched on, no identity in the bundle", withoutIdentity, Switch::on, false},
  };
  const NoticeCentre centre(scratch / "notices");
  const RiduveSidebarIdentity identity = *RiduveSidebarIdentity::fromBundle(*application);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Notices outlive a case: the refresh notice posted by "switched on" would otherwise still be
    // there when "switched off" checks that none exists.
    fs::remove_all(centre.directory());
    fs::remove_all(scratch / "config" / "autostart");
    if (c.state != Switch::absent) setSidebarAgentEnabled(entry, kEntryText, c.state == Switch::on);

    // The agent's side: every request answered with its own token.
    const NoticeWatch agent(centre, identity.refreshName(), [&](const std::string& token) {
      centre.post(identity.readyName(), token);
    });
    StorageModel::Configuration configuration;
    useApplicationSidebar(configuration, c.bundle, centre);
    ASSERT_TRUE(configuration.sidebarHandshake);
    if (c.answered) {
      EXPECT_NO_THROW(configuration.sidebarHandshake(Uuid::random()));
    } else {
      try {
        configuration.sidebarHandshake(Uuid::random());
        ADD_FAILURE() << "the handshake ran";
      } catch (const RiduveSidebarFailure& failure) {
        EXPECT_EQ(failure.value(), RiduveSidebarFailure::Case::disabled);
      }
      // The failure alone could also come after a request; the missing notice shows that nothing
      // was posted.
      EXPECT_FALSE(fs::exists(centre.directory() / identity.refreshName()));
    }
  }

  if (configurationHome) {
    ::setenv("XDG_CONFIG_HOME", configurationHome->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace riduve
