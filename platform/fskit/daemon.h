// The entry of a file-system daemon serving one resource:
//
//   <daemon> --probe <resource>                probe: exit status 0 when usable
//   <daemon> <mount point> -o <option list>    serve the resource named by the
//                                              list's fsname at the mount point
//
// Serving detaches from the caller: the caller's process ends (its exit
// status 0 once the volume is mounted, else the failure's error number)
// while the daemon serves in the background until the volume is unmounted
// or the daemon is asked to end (SIGTERM, SIGINT, SIGHUP), when it unmounts
// the volume itself and unloads the resource. A request to end that comes
// while the resource loads is kept: the daemon then mounts, reports the
// mount and ends at once, in the same order.
// A daemon that dies without unmounting (killed, crashed) has its
// connection ended by a guard process it starts first ("<daemon> --guard
// <mount point>", told of the connection on its standard input), so no
// process is left waiting for it; the guard lets the mount's unmount
// helper act only once the connection has ended, so the mount goes.
// Only the list's fsname and subtype are taken; every mount option is the
// daemon's own (see mountOptionList), so a caller cannot add others.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fskit/unary_file_system.h"

namespace riduve::fskit {

struct DaemonArguments {
  bool probe = false;
  bool guard = false;  // the connection guard of a daemon serving mountPoint
  Resource resource;
  std::filesystem::path mountPoint;  // not for a probe
  std::string subtype;               // not for a probe
};

// Nothing for arguments of neither form, or an option list without fsname
// or subtype.
std::optional<DaemonArguments> parseDaemonArguments(int argc, const char* const* argv);

// The value of `key` in an option list ("a=b,c,d=e\,f"), with the escapes
// of escapeOptionValue undone; nothing when the key is absent.
std::optional<std::string> optionValue(std::string_view list, std::string_view key);

// Runs the daemon; returns the process's exit status.
int daemonMain(int argc, const char* const* argv, UnaryFileSystem& fileSystem);

// The exit status standing for a failure: its POSIX error number (in
// 1...255), EIO for any other failure.
int exitStatusOf(const std::exception_ptr& error);

}  // namespace riduve::fskit
