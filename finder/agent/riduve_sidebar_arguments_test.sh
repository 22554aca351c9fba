#!/usr/bin/env bash
# riduve-sidebar takes its arguments before it does anything: --help (or
# -h) prints its usage and ends with status 0, anything else is refused
# with that usage on standard error and status 2. Either way no agent
# starts: nothing waits for a signal, and nothing is written in the home.
#   riduve_sidebar_arguments_test.sh PATH_TO_RIDUVE_SIDEBAR
set -uo pipefail
agent=$1
source "$(dirname "$0")/../../tools/devservice_test_helpers.sh"

mkdir "$work/home"
# One row a case: the arguments, the status it must end with and the first
# line it must show (on standard output for status 0, on standard error
# otherwise). An agent that started would wait for SIGTERM: the time-out
# ends it as a failure long before the test's own.
while IFS='|' read -r arguments status first; do
  row="riduve-sidebar $arguments"
  result=0
  # shellcheck disable=SC2086
  env -u DBUS_SESSION_BUS_ADDRESS -u XDG_CONFIG_HOME HOME="$work/home" XDG_DATA_HOME="$work/home/data" \
    timeout 60 "$agent" $arguments </dev/null >"$work/out" 2>"$work/err" || result=$?
  [[ $status == 0 ]] && shown=$work/out || shown=$work/err
  [[ $status == 0 ]] && other=$work/err || other=$work/out
  [[ $result == "$status" ]] || fail "$row: status $result, not $status: $(cat "$work/out" "$work/err")"
  [[ $(sed -n 1p "$shown") == "$first" ]] || fail "$row began: $(sed -n 1p "$shown")"
  grep -q "^usage: riduve-sidebar \[--help\]" "$shown" || fail "$row: no usage: $(cat "$shown")"
  [[ -s $other ]] && fail "$row wrote to the other stream: $(cat "$other")"
  [[ -n $(ls -A "$work/home") ]] && fail "$row wrote in the home: $(find "$work/home")"
done <<'ROWS'
--help|0|usage: riduve-sidebar [--help]
-h|0|usage: riduve-sidebar [--help]
--chek|2|riduve-sidebar: there is no option "--chek".
now|2|riduve-sidebar: there is no option "now".
ROWS

finish "riduve-sidebar's arguments"
