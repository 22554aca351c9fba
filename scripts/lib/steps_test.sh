#!/usr/bin/env bash
# build_step as the scripts run it (errexit, pipefail), on a terminal (a
# pseudo-terminal made by `script`) and off one, with a tiny CMake project
# whose one command succeeds or fails. Either way the step says what it
# builds (the first build, with the steps ninja's counter counts); a build
# that succeeds lets the script go on (on a terminal after
# showing ninja's counter), and one that fails ends the script with the
# build's status after naming the step and its log.
#   steps_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
source "$source_dir/tools/devservice_test_helpers.sh"

# Two commands: a first that succeeds at once (ninja counts a command once it
# has ended), then one that waits for "$work/release" (the test creates it
# once the counter is on the terminal, so the counter is seen while the
# build runs) and succeeds or fails as "$work/outcome" says.
mkdir -p "$work/project"
cat >"$work/project/command.sh" <<EOF
for _ in \$(seq 600); do [ -e "$work/release" ] && break; sleep 0.1; done
[ -e "$work/release" ] || { echo "the release never came" >&2; exit 2; }
[ "\$(cat "$work/outcome")" = succeeds ] || { echo "the tiny build breaks here" >&2; exit 1; }
EOF
cat >"$work/project/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(tiny NONE)
add_custom_target(first COMMAND true)
add_custom_target(tiny ALL COMMAND sh $work/project/command.sh DEPENDS first)
EOF
cmake -S "$work/project" -B "$work/build" -G Ninja >"$work/configure.log" 2>&1 ||
  { echo "FAIL: the tiny project does not configure:"; cat "$work/configure.log"; exit 1; }

cat >"$work/script" <<EOF
set -euo pipefail
step_prefix=steps_test
source "$source_dir/scripts/lib/steps.sh"
build_step "building the tiny project" "$work/logs/build.log" "$work/build"
echo "after the build"
EOF

# run_case terminal|pipe succeeds|fails: runs the script; its output (the
# terminal's, or stdout and stderr) in $work/out, its status in $status.
run_case() {
  local where=$1 outcome=$2
  echo "$outcome" >"$work/outcome"
  rm -f "$work/release" "$work/logs/build.log"
  : >"$work/out"
  if [[ $where == terminal ]]; then
    script -qec "bash $work/script" /dev/null </dev/null >"$work/out" 2>&1 &
  else
    touch "$work/release"
    bash "$work/script" </dev/null >"$work/out" 2>&1 &
  fi
  local runner=$!
  if [[ $where == terminal ]]; then
    for _ in $(seq 600); do
      grep -q '\[1/2\]' "$work/out" && break
      kill -0 "$runner" 2>/dev/null || break
      sleep 0.1
    done
    grep -q '\[1/2\]' "$work/out" || fail "$where, $outcome: no counter on the terminal while the build ran"
    touch "$work/release"
  fi
  status=0
  wait "$runner" || status=$?
  # What the terminal showed: of a line, what its last carriage return left.
  sed 's/\r$//; s/.*\r//' "$work/out" >"$work/shown"
}

for where in terminal pipe; do
  run_case "$where" succeeds
  [[ $status == 0 ]] || fail "$where, succeeds: status $status: $(cat "$work/shown")"
  grep -q '^steps_test: building the tiny project (' "$work/shown" || fail "$where, succeeds: the step was not said"
  if [[ $where == terminal ]]; then
    grep -q '^steps_test: building the tiny project (a first build: 2 steps, ' "$work/shown" ||
      fail "the first build did not say the counter's 2 steps: $(cat "$work/shown")"
  fi
  grep -q '^after the build$' "$work/shown" || fail "$where, succeeds: the script did not go on"
  if [[ $where == pipe ]] && grep -q '\[1/2\]' "$work/shown"; then fail "pipe: a counter off a terminal"; fi

  run_case "$where" fails
  [[ $status == 1 ]] || fail "$where, fails: status $status, not the build's 1"
  grep -qF "steps_test: building the tiny project failed (status 1). The end of its log, $work/logs/build.log:" \
    "$work/shown" || fail "$where, fails: the failed step and its log were not named: $(cat "$work/shown")"
  grep -q 'the tiny build breaks here' "$work/shown" || fail "$where, fails: the log's end was not shown"
  if grep -q 'after the build' "$work/shown"; then fail "$where, fails: the script went on"; fi
done

finish "build_step on a terminal and off one"
