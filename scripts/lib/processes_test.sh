#!/usr/bin/env bash
# running_processes finds a program's processes by the path it is given (a
# link too), also one whose file was replaced while it ran, and none once
# they have ended: scripts/run's check that the quit left no process of
# Riduve would otherwise pass without looking. Of two installations running
# side by side, serving_volume and started_with_home keep only the one's
# whose volume and home they are given, so that the other's processes do not
# fail that check.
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

# Two installations of one build side by side, each with its home: a
# daemon serving each one's volume (a copy of cat reading a FIFO at the
# mount point's path waits there, with that path as its first argument) and
# an application started with each home. Only the first's are kept.
mkdir -p "$work/fs" "$work/one" "$work/two"
cp "$(command -v cat)" "$work/fs/riduve-fs"
cp "$sleep_program" "$work/app"
started=()
for home in one two; do
  mkfifo "$work/$home/Riduve Dev"
  "$work/fs/riduve-fs" "$work/$home/Riduve Dev" & started+=($!)
  env HOME="$work/$home" "$work/app" 600 & started+=($!)
done
trap 'kill "${started[@]}" 2>/dev/null; rm -rf "$work"' EXIT
became() {
  local pid
  for pid in "${started[@]}"; do
    [[ $(readlink "/proc/$pid/exe") == "$work/fs/riduve-fs" || $(readlink "/proc/$pid/exe") == "$work/app" ]] ||
      return 1
  done
}
for _ in $(seq 300); do became && break; sleep 0.1; done
became || fail "the installations' stand-ins did not start"
found=$(running_processes "$work/fs/riduve-fs" | serving_volume "$work/one/Riduve Dev")
[[ $found == "${started[0]} $work/fs/riduve-fs" ]] || fail "the daemons serving the first volume: “$found”"
found=$(running_processes "$work/app" | started_with_home "$work/one")
[[ $found == "${started[1]} $work/app" ]] || fail "the applications started with the first home: “$found”"
# A process that is gone by the time its record is read is not kept.
kill "${started[@]}"
wait "${started[@]}" 2>/dev/null
found=$( (echo "${started[0]} $work/fs/riduve-fs"; echo "${started[1]} $work/app") |
         serving_volume "$work/one/Riduve Dev"; echo "${started[1]} $work/app" | started_with_home "$work/one")
[[ -z $found ]] || fail "ended processes kept: $found"

finish "running_processes"
