// riduve-sidebar: the sidebar agent. Started by its autostart entry at
// login (or by the application); runs until it is sent SIGTERM or SIGINT.
// Without a complete identity in its bundle it does nothing and ends.
#include <signal.h>

#include <cstdlib>
#include <mutex>

#include "finder/sidebar_agent.h"
#include "platform/bundle/app_group.h"

int main() {
  using namespace riduve;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocked before any thread starts, so only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::shared_ptr<const Bundle> bundle;
  try {
    bundle = Bundle::main();
  } catch (const std::exception&) {
    return EXIT_SUCCESS;
  }
  const auto identity = RiduveSidebarIdentity::fromBundle(*bundle);
  const auto group = bundle->string("RiduveGroup");
  const auto container = group ? appGroupContainer(*group) : std::nullopt;
  const auto file = SidebarBookmarks::defaultFile();
  if (!identity || !container || !file) return EXIT_SUCCESS;

  const NoticeCentre centre = NoticeCentre::inContainer(*container);
  const SidebarBookmarks bookmarks(*file, bundle->string("RiduveInstallationName").value_or("Riduve"));
  const SidebarAgent agent(*identity, centre, bookmarks, *container);
  // Requests are handled one at a time on the watch's thread. Watching
  // before the first rewrite means that once the bookmarks show this
  // agent's lines, a request is answered; the two rewrites take turns.
  std::mutex rewriting;
  NoticeWatch watch(centre, identity->refreshName(), [&](const std::string& token) {
    const std::lock_guard turn(rewriting);
    agent.handleRefresh(token);
  });
  {
    const std::lock_guard turn(rewriting);
    (void)agent.refreshDirectories();
  }
  int signal = 0;
  sigwait(&signals, &signal);
  return EXIT_SUCCESS;
}
