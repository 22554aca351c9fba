#!/usr/bin/env bash
# The application program on an installation made by riduve-account,
# against the development service on the local environment's endpoint: it
# connects without onboarding and mounts the volume at ~/Riduve Dev; a
# second start hands "reopen" to the running one and exits 0; SIGTERM quits
# through the quit path ("pause-quit", unmount) with status 0, leaving no
# mount and no daemon. With the replacement lock held exclusively elsewhere,
# or without an app-group container, a start ends at once with status 0 and
# touches nothing; a start with an extra argument as a login item ends with
# status 0 without mounting. Junk in place of the notices folder changes
# nothing but the hand-over. Losing its X server quits it through the quit
# path too: nothing stays mounted, no daemon is left, the status is not 0 and
# the log says why (that part is skipped without Xvfb).
#
# It runs in a network namespace of its own where it can make one (as root),
# otherwise it holds /tmp/riduve-8793.lock. Without a usable /dev/fuse or
# fusermount3 it is skipped (exit 77) with the reason.
#   riduve_program_test.sh PATH_TO_RIDUVE PATH_TO_RIDUVE_ACCOUNT PATH_TO_DEVSERVICE [PART]
# PART runs one part of it, on an account and a service of its own, so that
# the parts run side by side and each has the test's time-out to itself:
# "starts" (the starts that end at once, the mount, the hand-over, the quit
# on SIGTERM), "notices" (the junk notices folder), "display" (losing the X
# server). Without PART all of them run, one after another on one account.
set -uo pipefail

[[ -v OWN_NETWORK ]] || exec bash "$(dirname "$0")/../../cmake/own_network.sh" bash "$0" "$@"

app=$1
tool=$2
service=$3
part=${4:-}
case $part in
  "" | starts | notices | display) ;;
  *) echo "FAIL: no part named \"$part\""; exit 2 ;;
esac
runs() { [[ -z $part || $part == "$1" ]]; }
VOUCHER=DEVVCHERDEVVCHER2026
source "$(dirname "$0")/../../tools/devservice_test_helpers.sh"
skip_without_fuse

home="$work/home"
volume="$home/Riduve Dev"
container="$home/data/Riduve/group.app.riduve.Riduve.dev"
daemon=$(dirname "$app")/fs/riduve-fs
app_pid=
xvfb_pid=

cleanup() {
  [[ -n $app_pid ]] && kill -KILL "$app_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill -KILL "$xvfb_pid" 2>/dev/null
  mounted "$volume" && fusermount3 -u -z "$volume"
  [[ -n $service_pid ]] && { kill -TERM $service_pid 2>/dev/null; wait $service_pid 2>/dev/null; }
  end_work
}
trap cleanup EXIT

mkdir -p "$home/data" "$home/config"
# The user's environment (the variables of a desktop session removed).
user_env=(env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY -u RIDUVE_LAUNCH_REASON HOME="$home"
  XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" QT_QPA_PLATFORM=offscreen)
on() { "${user_env[@]}" "$@"; }
source "$(dirname "$0")/program_test_helpers.sh"

step "the service, the account's creation"
start_devservice "$service" 8793

on timeout "$step_limit" "$tool" create --voucher "$VOUCHER" >"$work/create.out" 2>"$work/create.err" ||
  { fail "create: $(cat "$work/create.err")"; finish riduve-program; }

if runs starts; then
step "the starts that end at once"
# The replacement lock held exclusively elsewhere: a silent end, nothing
# mounted.
[[ -e $container/replacement.lock ]] || install -m 600 /dev/null "$container/replacement.lock"
flock -x "$container/replacement.lock" "${user_env[@]}" timeout "$step_limit" "$app" >"$work/locked.out" 2>&1
rc=$?
[[ $rc == 0 ]] || fail "a start under the exclusive lock ended with $rc: $(cat "$work/locked.out")"
[[ -s $work/locked.out ]] && fail "a start under the exclusive lock said something: $(cat "$work/locked.out")"
mounted "$volume" && fail "a start under the exclusive lock mounted the volume"

# No app-group container can be made: a silent end.
env -u XDG_DATA_HOME -u DBUS_SESSION_BUS_ADDRESS HOME=/proc QT_QPA_PLATFORM=offscreen timeout "$step_limit" "$app" \
  >"$work/nocontainer.out" 2>&1
rc=$?
[[ $rc == 0 ]] || fail "a start without a container ended with $rc: $(cat "$work/nocontainer.out")"
[[ -s $work/nocontainer.out ]] && fail "a start without a container said something: $(cat "$work/nocontainer.out")"

# An extra argument fails the launch; started as a login item it asks
# nothing and ends with status 0, mounting nothing.
"${user_env[@]}" RIDUVE_LAUNCH_REASON=login timeout "$step_limit" "$app" --junk >"$work/extra.out" 2>&1
rc=$?
[[ $rc == 0 ]] || fail "a start with an extra argument ended with $rc: $(cat "$work/extra.out")"
mounted "$volume" && fail "a start with an extra argument mounted the volume"

step "the mount, the hand-over and the quit on SIGTERM"
# The installed account connects by itself: no window, the volume mounts.
# Started as one command, so that its process is the one signalled.
"${user_env[@]}" "$app" >"$work/app.out" 2>&1 &
app_pid=$!
wait_for "the mount" 'mounted "$volume"' ||
  { fail "the application did not mount the volume: $(cat "$work/app.out")"; finish riduve-program; }
echo hello >"$volume/hello.txt" || fail "writing into the volume"
no_daemon && fail "no daemon is found serving the mounted volume"

# A second start hands over and ends.
rm -f "$container/notices/reopen"
on timeout "$step_limit" "$app" >"$work/second.out" 2>&1
rc=$?
[[ $rc == 0 ]] || fail "the second start ended with $rc: $(cat "$work/second.out")"
[[ -e $container/notices/reopen ]] || fail "the second start posted no reopen notice"
kill -0 "$app_pid" 2>/dev/null || fail "the running application ended after the second start"

# SIGTERM quits through the quit path once the file has been uploaded.
on timeout "$step_limit" "$tool" sync >/dev/null 2>"$work/sync.err" || fail "sync: $(cat "$work/sync.err")"
quits_on_sigterm "" "$work/app.out" || finish riduve-program
fi

if runs notices; then
step "a junk notices folder"
# Junk where the notices folder belongs: no reopen is heard or handed over,
# and nothing else changes: the account connects, a second start ends with
# status 0, SIGTERM quits through the quit path.
rm -rf "$container/notices"
echo junk >"$container/notices"
"${user_env[@]}" "$app" >"$work/junk.out" 2>&1 &
app_pid=$!
wait_for "the mount with junk notices" 'mounted "$volume" || ! kill -0 $app_pid 2>/dev/null'
mounted "$volume" ||
  { fail "with a junk notices folder the volume did not mount: $(cat "$work/junk.out")"; finish riduve-program; }
on timeout "$step_limit" "$app" >"$work/junk-second.out" 2>&1
rc=$?
[[ $rc == 0 ]] || fail "a second start with a junk notices folder ended with $rc: $(cat "$work/junk-second.out")"
kill -0 "$app_pid" 2>/dev/null || fail "the running application ended after a second start with junk notices"
quits_on_sigterm " with junk notices" "$work/junk.out" || finish riduve-program
rm -f "$container/notices"
fi

if runs display; then
step "losing the X server"
# The X server goes away under the running application.
if ! command -v Xvfb >/dev/null; then
  echo "SKIP (losing the X server): Xvfb is missing"
  [[ $part == display ]] && exit 77
  finish riduve-program
fi
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >"$work/xvfb.out" 2>&1 &
xvfb_pid=$!
wait_for "Xvfb's display" '[[ -s $work/display ]] || ! kill -0 $xvfb_pid 2>/dev/null'
display=:$(head -n 1 "$work/display")
[[ $display != : ]] || { fail "Xvfb did not start: $(cat "$work/xvfb.out")"; finish riduve-program; }
log="$home/.local/state/riduve/riduve.log"
"${user_env[@]}" QT_QPA_PLATFORM=xcb DISPLAY="$display" "$app" >"$work/x.out" 2>&1 &
app_pid=$!
wait_for "the mount on Xvfb" 'mounted "$volume" || ! kill -0 $app_pid 2>/dev/null'
mounted "$volume" ||
  { fail "the application on Xvfb did not mount the volume: $(cat "$work/x.out")"; finish riduve-program; }
kill -KILL "$xvfb_pid"
wait "$xvfb_pid" 2>/dev/null
xvfb_pid=
wait_for "the application's end without its X server" '! kill -0 "$app_pid" 2>/dev/null' ||
  { fail "the application did not end without its X server: $(cat "$work/x.out")"; finish riduve-program; }
wait "$app_pid"
rc=$?
app_pid=
case $rc in
  0) fail "the application ended with status 0 without its X server" ;;
  1) ;;
  *) fail "the application ended with $rc without its X server: $(cat "$work/x.out")" ;;
esac
mounted "$volume" && fail "the volume is still mounted after the X server went"
wait_for "the daemon's end after the X server went" no_daemon ||
  fail "a daemon is left after the X server went: ${daemons[*]}"
# Without a system log the lines go to the program's log file.
if [[ ! -S /dev/log ]]; then
  grep -q "the display is gone" "$log" 2>/dev/null || fail "the log does not say why the application ended"
  grep -q "the quit did not finish" "$log" 2>/dev/null && fail "the quit did not finish: $(tail -n 20 "$log")"
fi
fi

finish riduve-program
