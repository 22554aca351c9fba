#!/usr/bin/env bash
# running_processes finds a program's processes by the path it is given (a
# link too), also one whose file was replaced while it ran, and none once
# they have ended: scripts/run's check that the quit left no process of
# Riduve would otherwise pass without looking.
#   processes_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
source "$source_dir/tools/devservice_test_helpers.sh"
source "$source_dir/scripts/lib/processes.sh"

# Stand-ins for Riduve's programs: copies of sleep, one run through a link,
# one replaced (removed and copied anew) once started.
sleep_program=$(command -v sleep)
cp "$sleep_program" "$work/riduve-fs"
cp "$sleep_program" "$work/riduve"
cp "$sleep_program" "$work/other"
ln -s "$work/riduve-fs" "$work/linked"
"$work/linked" 600 >/dev/null 2>&1 & linked=$!
"$work/riduve" 600 >/dev/null 2>&1 & replaced=$!
"$work/other" 600 >/dev/null 2>&1 & other=$!
trap 'kill "$linked" "$replaced" "$other" 2>/dev/null; rm -rf "$work"' EXIT
# Each has become its program (not the shell that starts it).
started() {
  [[ $(readlink "/proc/$linked/exe") == "$work/riduve-fs" && $(readlink "/proc/$replaced/exe") == "$work/riduve" &&
     $(readlink "/proc/$other/exe") == "$work/other" ]]
}
for _ in $(seq 300); do started && break; sleep 0.1; done
started || fail "the stand-ins did not start"
rm "$work/riduve" && cp "$sleep_program" "$work/riduve"

found=$(running_processes "$work/linked" "$work/riduve")
expected=$(printf '%s\n' "$linked $work/riduve-fs" "$replaced $work/riduve" | sort)
[[ $(sort <<<"$found") == "$expected" ]] || fail "found “$found”, not “$expected”"

kill "$linked" "$replaced" "$other"
wait "$linked" "$replaced" "$other" 2>/dev/null
found=$(running_processes "$work/linked" "$work/riduve")
[[ -z $found ]] || fail "ended processes still found: $found"

finish "running_processes"
