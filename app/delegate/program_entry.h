// The program entry of the application: joins the replacement lock, picks
// update-recovery mode or the normal delegate, hands over to a running
// instance, and runs the application until it quits.
//
// Before any window or account state: the app-group container is resolved
// and "replacement.lock" taken shared (with the update markers settled);
// either failing, for example while update preparation holds the lock
// exclusively, ends the program silently with status 0. A marker this very
// build armed for an update that never happened starts update-recovery
// mode. Otherwise, when another instance of the application runs for the
// container, "reopen" is posted to it through the notice centre and the
// program ends with status 0.
//
// The normal run quits through the delegate's quit path on "Quit Riduve",
// SIGTERM, SIGINT and the session's logout request; the status is 0. When
// the connection to the display server breaks it quits through the same
// path without the display, logs why, and ends with status 1.
#pragma once

namespace riduve {

// Runs the application with the process's arguments; returns the status.
int riduveMain(int argc, char** argv);

// The notice a second start posts to the running instance.
inline constexpr const char* kReopenNotice = "reopen";

}  // namespace riduve
