# Sourced by the tools' shell tests: a scratch directory, failure counting,
# the test's own deadline, and the development service started in it.
#   work       the scratch directory, removed on exit with the service stopped;
#              it is marked as a test's (scripts/lib/test-leftovers.sh), so
#              that what a test killed before its end left in it is cleared
#              by the next test of the same build tree as it starts, and by
#              scripts/test
#   scratch_directory PARENT
#              another such directory, in PARENT (e.g. /dev/shm)
#   end_work   removes the scratch directory at the test's end, after ending
#              what still runs or is mounted there (saying so), once it
#              had 10 s to end by itself: a test's cleanup unmounts its
#              volumes first
#   step TEXT  names the step the test starts (printed, and named if the
#              test's time runs out in it)
#   RIDUVE_TEST_SECONDS (set by the build, well inside ctest's time-out)
#              the test's own time: once it is spent the test fails, naming
#              its step and what still runs, and ends what it started (its
#              EXIT trap cleans up); where a process is stuck on one of the
#              test's own volumes, that volume's connection is aborted so
#              that the cleanup can run. Unset (by hand): no bound.
#   fail TEXT  reports a failure; the test ends with `finish NAME`
#   skip_without_fuse
#              ends the test as skipped (exit 77), saying why, where no
#              volume can be mounted (no fusermount3, /dev/fuse unusable)
#   start_devservice SERVICE PORT
#              starts the service (PORT 0: a free one) with test controls,
#              sets `endpoint`, and seeds VOUCHER (1 GB for 30 days)
#              when it is set. A fixed port is shared with every other
#              test run and script on the machine: unless OWN_NETWORK is
#              set (the test runs in a network namespace of its own), it
#              first takes /tmp/riduve-PORT.lock, held until the test ends.
# The build runs these tests through cmake/own_network.sh, which moves them
# into a network namespace of their own where it can (OWN_NETWORK=1) and
# leaves OWN_NETWORK set but empty where it cannot; run by hand, a script
# goes through it too before sourcing this file:
#   [[ -v OWN_NETWORK ]] || exec bash "$(dirname "$0")/../cmake/own_network.sh" bash "$0" "$@"

# The system's Python where there is one: a version manager's shim found
# first on the PATH costs seconds of processor time a start, and these
# scripts start it for every JSON answer they read. A program started in
# the background runs as "$python" itself: through the function, $! names
# the subshell that runs it, and a kill of that leaves the program running.
python=python3
if [[ -x /usr/bin/python3 ]]; then python=/usr/bin/python3; fi
python3() { "$python" "$@"; }

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/test-leftovers.sh"
if [[ -n ${RIDUVE_TEST_BUILD:-} ]]; then
  while IFS= read -r leftover; do
    echo "clearing what a killed test left in $leftover"
    clear_scratch "$leftover"
  done < <(leftover_scratch "$RIDUVE_TEST_BUILD")
fi
work=$(scratch_directory "${TMPDIR:-/tmp}") || { echo "FAIL: no scratch directory"; exit 1; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
service_pid=
end_work() { clear_scratch "$work" 10; }
trap '[[ -n $service_pid ]] && { kill -TERM $service_pid 2>/dev/null; wait $service_pid 2>/dev/null; }; end_work' EXIT

step_name="the start"
step() {
  step_name=$*
  echo "== $step_name"
  printf '%s\n' "$step_name" >"$work/.step"
}

# descendants PID: the processes below PID, one a line.
descendants() {
  local pid ppid children=()
  declare -A below=()
  while read -r pid ppid; do below[$ppid]+=" $pid"; done < <(ps -e -o pid=,ppid=)
  children=(${below[$1]:-})
  while (( ${#children[@]} > 0 )); do
    pid=${children[0]}
    children=("${children[@]:1}" ${below[$pid]:-})
    echo "$pid"
  done
}

# The watchdog: a subshell that looks every second whether the test still
# runs and its time is left (builtins only: a process started each second
# would cost a busy machine). When the time is spent, it names the step and
# what runs, and sends SIGTERM to the test's shell and every process below
# it (the shell's trap below makes it exit, and so run its EXIT trap, once
# its command ends). A call on a FUSE volume whose daemon has taken the
# request but does not answer cannot be interrupted: a shell still there
# after 15 s has the connections of the mounts in its scratch directory
# aborted (as root), which ends such a call; 30 s later the watchdog ends
# what is left there itself, as clear-test-leftovers would, and leaves the
# shell to ctest.
if [[ -n ${RIDUVE_TEST_SECONDS:-} ]]; then
  trap 'exit 1' TERM
  mkfifo "$work/.watch"
  (
    trap - EXIT TERM
    exec {tick}<>"$work/.watch"
    test_shell=$$
    # waits_for_end SECONDS: whether the test's shell ends within them.
    waits_for_end() {
      local waited
      for (( waited = 0; waited <= $1; ++waited )); do
        kill -0 "$test_shell" 2>/dev/null || return 0
        (( waited < $1 )) && read -r -t 1 -u "$tick"
      done
      return 1
    }
    while (( SECONDS < RIDUVE_TEST_SECONDS )); do
      kill -0 "$test_shell" 2>/dev/null || exit 0
      read -r -t 1 -u "$tick"
    done
    echo "FAIL: the test's own time ($RIDUVE_TEST_SECONDS s) ran out in the step: $(cat "$work/.step" 2>/dev/null || echo "the start")"
    watchdog=$BASHPID
    mapfile -t mine < <(echo "$watchdog"; descendants "$watchdog")
    running=()
    for pid in $(descendants "$test_shell"); do
      [[ " ${mine[*]} " == *" $pid "* ]] && continue
      command=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
      running+=("$pid")
      echo "  still running: $command"
    done
    kill -TERM "$test_shell" "${running[@]}" 2>/dev/null
    waits_for_end 15 && exit 0
    echo "  the test is stuck on one of its volumes: their connections aborted"
    abort_mounts "$work"
    waits_for_end 30 && exit 0
    echo "  the test's cleanup did not end: what runs and is mounted in $work ended"
    clear_scratch "$work"
  ) &
fi

skip_without_fuse() {
  if ! command -v fusermount3 >/dev/null; then
    echo "SKIP: fusermount3 is missing"
    exit 77
  fi
  if ! { : <>/dev/fuse; } 2>/dev/null; then
    echo "SKIP: /dev/fuse cannot be opened"
    exit 77
  fi
}

start_devservice() {
  if [[ $2 != 0 && -z ${OWN_NETWORK:-} && -z ${port_lock:-} ]]; then
    exec {port_lock}>>"/tmp/riduve-$2.lock"
    flock "$port_lock"
  fi
  # Emptied here, not by the redirection below: that one happens in the
  # background job, maybe only after the first look for the line, which
  # would then find a service started before this one.
  : >"$work/out"
  "$1" --state "$work/state" --port "$2" --test-controls >"$work/out" 2>"$work/log" &
  service_pid=$!
  endpoint=
  for _ in $(seq 600); do
    endpoint=$(sed -n 's/^riduve-devservice listening on \(http:[^ ]*\).*/\1/p' "$work/out")
    [[ -n $endpoint ]] && break
    kill -0 $service_pid 2>/dev/null || break
    sleep 0.1
  done
  [[ -n $endpoint ]] || { echo "FAIL: the service did not start"; cat "$work/log"; exit 1; }
  if [[ -n ${VOUCHER:-} ]]; then
    curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
      --data "{\"code\":\"$VOUCHER\",\"bytes\":1000000000,\"days\":30}" "$endpoint/dev/voucher" ||
      fail "seeding the voucher"
  fi
}

finish() {
  [[ $failures -eq 0 ]] && echo "$1: all checks passed"
  exit $((failures > 0))
}
