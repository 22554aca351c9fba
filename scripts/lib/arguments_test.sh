#!/usr/bin/env bash
# scripts/run, scripts/test and scripts/devservice take their arguments
# before they do anything: --help (or -h) prints the script's usage and
# ends with status 0, anything else is refused with that usage on standard
# error and status 2; either way nothing is checked, built or started. The
# scripts run from a copy of scripts/ whose package check only notes that
# it ran and fails, so a script that went on could neither build nor start
# anything here. Typed in a terminal too (`script`), as a reader would.
#   arguments_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
source "$source_dir/tools/devservice_test_helpers.sh"

mkdir -p "$work/tree"
cp -r "$source_dir/scripts" "$work/tree/scripts"
cat >"$work/tree/scripts/install-deps" <<STUB
#!/bin/sh
echo ran >>"$work/went-on"
exit 1
STUB
chmod +x "$work/tree/scripts/install-deps"
export HOME="$work/home" XDG_STATE_HOME="$work/home/state"
unset RIDUVE_DEV_STATE RIDUVE_TOOLS_DIR

# One row a case: the script, where it runs (pipe: standard output and
# error apart; terminal: one pseudo-terminal), its arguments, the status it
# must end with and the first line it must show (on standard output for
# status 0, on standard error otherwise).
while IFS='|' read -r script where arguments status first; do
  row="scripts/$script $arguments ($where)"
  rm -f "$work/went-on"
  result=0
  if [[ $where == terminal ]]; then
    script -qec "bash $work/tree/scripts/$script $arguments" /dev/null </dev/null >"$work/out" 2>&1 || result=$?
    sed -i 's/\r$//' "$work/out"
    cp "$work/out" "$work/err"
  else
    # shellcheck disable=SC2086
    bash "$work/tree/scripts/$script" $arguments </dev/null >"$work/out" 2>"$work/err" || result=$?
  fi
  [[ $status == 0 ]] && shown=$work/out || shown=$work/err
  [[ $result == "$status" ]] || fail "$row: status $result, not $status: $(cat "$work/out" "$work/err")"
  [[ $(sed -n 1p "$shown") == "$first" ]] || fail "$row began: $(sed -n 1p "$shown")"
  grep -q "^usage: scripts/$script" "$shown" || fail "$row: no usage: $(cat "$shown")"
  # What it does, its options and where its logs go.
  grep -q -- "--help" "$shown" && grep -q "^Logs" "$shown" || fail "$row: a usage without options or logs"
  if [[ $where == pipe && $status == 0 && -s $work/err ]]; then fail "$row wrote to standard error: $(cat "$work/err")"; fi
  if [[ $where == pipe && $status != 0 && -s $work/out ]]; then fail "$row wrote to standard output: $(cat "$work/out")"; fi
  [[ -e $work/went-on ]] && fail "$row went on to check its packages"
done <<'ROWS'
run|pipe|--help|0|usage: scripts/run [--check]
run|pipe|-h|0|usage: scripts/run [--check]
run|pipe|--check --help|0|usage: scripts/run [--check]
run|terminal|--help|0|usage: scripts/run [--check]
run|pipe|--bogus|2|scripts/run: there is no option "--bogus".
run|pipe|check|2|scripts/run: there is no option "check".
run|pipe|--check --now|2|scripts/run: there is no option "--now".
run|terminal|--chek|2|scripts/run: there is no option "--chek".
test|pipe|--help|0|usage: scripts/test
test|terminal|--help|0|usage: scripts/test
test|pipe|--check|2|scripts/test: there is no option "--check".
devservice|pipe|--help|0|usage: scripts/devservice
devservice|pipe|8793|2|scripts/devservice: there is no option "8793".
devservice|terminal|--port|2|scripts/devservice: there is no option "--port".
ROWS

finish "the scripts' arguments"
