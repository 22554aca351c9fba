// riduve-sidebar: the sidebar agent. Started by its autostart entry at
// login (or by the application); runs until it is sent SIGTERM or SIGINT.
// Without a complete identity in its bundle it does nothing and ends.
// --help prints its usage; any other argument is refused with the usage
// (status 2), before anything starts.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string_view>

#include "finder/sidebar_agent.h"
#include "platform/bundle/app_group.h"

namespace {

void printUsage(std::ostream& out) {
  out << "usage: riduve-sidebar [--help]\n\n"
         "Keeps this installation's Riduve volume in the file manager's sidebar: its bookmarks\n"
         "(${XDG_CONFIG_HOME:-~/.config}/gtk-3.0/bookmarks) hold a line for the volume while it is mounted,\n"
         "and one for the folder ~/<installation name> Files while it exists; the user's own lines stay as\n"
         "they are. Started at login by its autostart entry, or by Riduve, it answers Riduve's requests to\n"
         "refresh them and runs until it is sent SIGTERM or SIGINT.\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace riduve;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      printUsage(std::cout);
      return EXIT_SUCCESS;
    }
    std::cerr << "riduve-sidebar: there is no option \"" << argument << "\".\n\n";
    printUsage(std::cerr);
    return 2;
  }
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
