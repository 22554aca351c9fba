// The running sidebar agent, as the switch over it starts and stops it: an
// agent is a process of this user running the agent program (compared by
// the program file the process runs, so a program of the same name
// elsewhere is never touched).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace riduve {

// How long stopping waits for the agents to end.
inline constexpr std::chrono::seconds kSidebarAgentExitWait{5};

// The processes of this user running `program` (an absolute path).
std::vector<pid_t> runningSidebarAgents(const std::filesystem::path& program);

// Starts `program` in a session of its own unless it runs already. The
// agent is not this process's child: it outlives the application, as one
// started at login does. PosixError when `program` is not an executable
// file or the start cannot be forked.
void startSidebarAgent(const std::filesystem::path& program);

// Asks every running agent of `program` to end (SIGTERM) and waits up to
// `wait` for them. True when none is left running.
bool stopSidebarAgents(const std::filesystem::path& program,
                       std::chrono::milliseconds wait = kSidebarAgentExitWait);

}  // namespace riduve
