# Sourced by scripts/run, scripts/test and scripts/devservice: each step
# says what it does before it starts, keeps its output in a log, and a
# failed step names itself and that log.
#   step TEXT                      says what comes next
#   run_step NAME LOG COMMAND...   runs COMMAND with its output in LOG
#   build_step NAME LOG DIR [TARGET...]
#                                  builds TARGETs (all when none) in the
#                                  CMake build DIR, its output in LOG, saying
#                                  first how many steps a first build takes
#                                  and, on a terminal, how far it has come
#   refuse_arguments ARGUMENT      says ARGUMENT is not one the script
#                                  takes and prints its usage (the caller's
#                                  `usage` function) on standard error;
#                                  ends the script with status 2
#   log_place PROGRAM              where PROGRAM's log lines go: the system
#                                  log, or the file it writes without one

step() { echo "${step_prefix:-riduve}: $*"; }

refuse_arguments() {
  echo "${step_prefix:-riduve}: there is no option \"$1\"." >&2
  echo >&2
  usage >&2
  exit 2
}

# As platform/log decides: syslog where its socket exists, else a file
# under the state home.
log_place() {
  if [[ -S /dev/log ]]; then
    echo "the system log (journalctl -t $1)"
  else
    echo "${XDG_STATE_HOME:-$HOME/.local/state}/riduve/$1.log"
  fi
}

# The last lines of LOG after a failed step named NAME, and the log's path.
step_failed() {
  local name=$1 log=$2 status=$3
  echo "${step_prefix:-riduve}: $name failed (status $status). The end of its log, $log:" >&2
  tail -n 25 "$log" | sed 's/^/  /' >&2
  return "$status"
}

run_step() {
  local name=$1 log=$2 status=0
  shift 2
  mkdir -p "$(dirname "$log")"
  step "$name"
  "$@" >"$log" 2>&1 || status=$?
  [[ $status == 0 ]] || step_failed "$name" "$log" "$status"
}

build_step() {
  local name=$1 log=$2 dir=$3 steps status=0 progress=
  shift 3
  mkdir -p "$(dirname "$log")"
  # The commands the targets need, each a step of ninja's counter: a first
  # build runs them all (ninja cannot tell beforehand which are out of date
  # on a later one: its globbed folders are checked while it builds).
  steps=$(ninja -C "$dir" -t commands "$@" 2>/dev/null | wc -l) || true
  if [[ ! -s $dir/.ninja_log ]]; then
    step "$name (a first build: $steps steps, several minutes)"
  else
    step "$name (what changed since the last build)"
  fi
  local shown=
  : >"$log"
  if [[ -t 1 ]]; then
    # Ninja's own counter, from its log, on one line while the build runs
    # (and never after this script has ended). Only a display: it ignores
    # its own failures (no counter in the log yet), and neither its status
    # nor its end decides the step's.
    ( set +e
      while kill -0 $$ 2>/dev/null; do
        progress=$(grep -o '^\[[0-9]*/[0-9]*\]' "$log" 2>/dev/null | tail -n 1)
        [[ -n $progress ]] && printf '\r  %s ' "$progress"
        sleep 1
      done ) &
    shown=$!
  fi
  # In the foreground, so that Ctrl-C reaches the build too.
  cmake --build "$dir" ${jobs:+-j "$jobs"} ${1:+--target "$@"} >"$log" 2>&1 || status=$?
  if [[ -n $shown ]]; then
    kill "$shown" 2>/dev/null || true
    wait "$shown" 2>/dev/null || true
    # The counter's line cleared for what comes next.
    printf '\r%20s\r' ''
  fi
  [[ $status == 0 ]] || step_failed "$name" "$log" "$status"
}
