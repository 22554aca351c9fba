# Sourced by the tests that run the application program on its volume,
# after tools/devservice_test_helpers.sh. They set `app_pid` (the running
# application's process, empty when none runs), `volume` (its mount point)
# and `daemon` (the daemon program it mounts with).

# The seconds any one step may take: the programs' runs and each wait. It
# only ends a broken run, naming its step; a step of a slow or busy machine
# stays far inside it. It is each step's own, never what the earlier steps
# left; the test as a whole is bounded by its own time
# (RIDUVE_TEST_SECONDS, see tools/devservice_test_helpers.sh), which ends it
# naming its step before ctest's time-out would.
step_limit=180
# A pause of a tenth of a second with no process started (a read that times
# out on a pipe only this shell holds): the waits below look that often, and
# a process started each time would cost a busy machine more than the wait.
mkfifo "$work/pause"
exec {pause}<>"$work/pause"
# wait_for WHAT CONDITION: waits until CONDITION holds. Nothing here
# announces a mount or an exit, so it looks again every tenth of a second,
# with builtins only (see `mounted` and `no_daemon`). Every 30 seconds of
# waiting it says what it waits for, so that a run the time-out ends still
# names its step; after step_limit it gives up.
wait_for() {
  local what=$1 condition=$2 began=$SECONDS told=$SECONDS
  while :; do
    eval "$condition" && return 0
    (( SECONDS - began < step_limit )) || return 1
    if (( SECONDS - told >= 30 )); then
      echo "still waiting for $what ($(( SECONDS - began )) s)"
      told=$SECONDS
    fi
    read -r -t 0.1 -u "$pause"
  done
}
# mounted PATH: PATH is a mount point of this namespace (as mountpoint -q,
# and a dead daemon's mount is one too), read by builtins alone from
# /proc/self/mountinfo, which writes a space, tab, newline or backslash as
# an octal escape.
mounted() {
  local want=${1//\\/\\134} mount_point
  want=${want// /\\040}
  want=${want//$'\t'/\\011}
  want=${want//$'\n'/\\012}
  while read -r _ _ _ _ mount_point _; do
    [[ $mount_point == "$want" ]] && return 0
  done </proc/self/mountinfo
  return 1
}
# quits_on_sigterm WHEN OUTPUT: SIGTERM ends the running application through
# its quit path: status 0, the volume unmounted, no daemon left. WHEN ends
# each failure's sentence; OUTPUT is the application's output. False when
# the application did not end.
quits_on_sigterm() {
  local when=$1 output=$2 rc
  kill -TERM "$app_pid"
  wait_for "the application's quit on SIGTERM$when" '! kill -0 "$app_pid" 2>/dev/null' ||
    { fail "the application did not quit on SIGTERM$when: $(cat "$output")"; return 1; }
  wait "$app_pid"
  rc=$?
  app_pid=
  [[ $rc == 0 ]] || fail "the application ended with $rc after SIGTERM$when: $(cat "$output")"
  mounted "$volume" && fail "the volume is still mounted after the quit$when"
  wait_for "the daemon's end after the quit$when" no_daemon ||
    fail "a daemon is left after the quit$when: ${daemons[*]}"
}
# Sets `daemons` to the processes of the daemon program `daemon` that serve
# this test's volume (a daemon's first argument is its mount point) and
# still run: other tests run the same daemon program beside this one.
# With builtins alone, as wait_for looks for them: a process started for
# each of the machine's processes cost seconds of CPU a look.
no_daemon() {
  local proc arguments
  daemons=()
  for proc in /proc/[0-9]*; do
    [[ $proc/exe -ef $daemon ]] || continue
    mapfile -d '' -t arguments 2>/dev/null <"$proc/cmdline" || continue
    [[ ${arguments[1]:-} == "$volume" ]] && daemons+=("${proc#/proc/}")
  done
  (( ${#daemons[@]} == 0 ))
}
