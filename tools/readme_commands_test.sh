#!/usr/bin/env bash
# Runs the command-line path of README.md as a reader pastes it, so that the
# README cannot drift from the code: the lines between the markers
# "<!-- command-line path -->" and "<!-- end of the command-line path -->"
# indented as code. The first, scripts/devservice, runs in the background as
# the reader's first terminal, with this build's riduve-account (nothing
# built); the others run in order in one shell, as the second terminal, in a
# scratch home, with the voucher code the first terminal printed for CODE.
# The recovery phrase that create shows is what the reader types to
# recover.
#
# The service's state is not new: scripts/devservice ran once before with
# its output in a file, and an account made then spent the code it printed.
# For the reader it runs on a terminal (a pseudo-terminal made by `script`).
# Checked: each start's messages and the code it printed (one that can be
# redeemed), the phrase, the mount point, the copy uploaded (sync and
# status), the second installation joined to the same account, the
# service's state private, and each start ended by Ctrl-C with the status
# of an interrupt.
#
# It runs in a network namespace of its own where it can make one (as root),
# so the fixed port is its own; otherwise scripts/devservice waits for
# /tmp/riduve-8793.lock. Without a usable /dev/fuse or fusermount3 it is
# skipped (exit 77) with the reason.
#   readme_commands_test.sh SOURCE_DIR PATH_TO_TOOL
set -uo pipefail

if [[ -z ${OWN_NETWORK:-} && $(id -u) == 0 ]] && command -v ip >/dev/null &&
  unshare --net true 2>/dev/null; then
  exec env OWN_NETWORK=1 unshare --net bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

source_dir=$1
tool=$2
source "$(dirname "$0")/devservice_test_helpers.sh"
skip_without_fuse

commands=()
while IFS= read -r line; do commands+=("$line"); done < <(
  sed -n '/^<!-- command-line path -->$/,/^<!-- end of the command-line path -->$/p' "$source_dir/README.md" |
    sed -n 's/^    //p')
[[ ${commands[0]:-} == scripts/devservice* ]] ||
  { echo "FAIL: the README's command-line path does not start with scripts/devservice"; exit 1; }

# The reader's clone, with nothing built: the scripts and the README of the
# source tree, and a home of the reader's own.
mkdir -p "$work/clone" "$work/home"
ln -s "$source_dir/scripts" "$source_dir/devservice" "$work/clone/"
cp "$source_dir/README.md" "$work/clone/"
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_STATE_HOME=$work/home/.local/state
# The README's mktemp makes the second installation's home in the scratch
# directory, so that what a killed run left there is found with the rest.
export TMPDIR=$work
unset DBUS_SESSION_BUS_ADDRESS
export PATH="$(dirname "$tool"):$PATH"

volumes() { find "$work" -maxdepth 3 -name "Riduve Dev" 2>/dev/null; }
cleanup() {
  local volume
  while IFS= read -r volume; do
    mountpoint -q "$volume" && fusermount3 -u -z "$volume"
  done < <(volumes)
  [[ -n ${first_terminal:-} ]] && interrupt_first_terminal
  # The README's second installation, made with mktemp.
  [[ -n ${SECOND:-} && -d $SECOND ]] && rm -rf --one-file-system "$SECOND"
  end_work
}
trap cleanup EXIT

# The first terminal: scripts/devservice as the README has it typed, on a
# terminal (a pseudo-terminal whose keys are typed through $work/keys, held
# open so that it stays until Ctrl-C is typed) or with its output in a file,
# which it shows in $work/terminal1. Ready once it says how to go on; the
# voucher code it printed is then $printed.
mkfifo "$work/keys"
exec {keys}<>"$work/keys"
start_first_terminal() {
  first_where=$1
  : >"$work/terminal1"
  if [[ $first_where == terminal ]]; then
    (cd "$work/clone" && RIDUVE_TOOLS_DIR=$(dirname "$tool") exec script -qec "${commands[0]}" /dev/null) \
      <&"$keys" >"$work/terminal1" 2>&1 &
  else
    (cd "$work/clone" && RIDUVE_TOOLS_DIR=$(dirname "$tool") exec ${commands[0]}) </dev/null >"$work/terminal1" 2>&1 &
  fi
  first_terminal=$!
  for _ in $(seq 3000); do
    grep -q "Stop the service with Ctrl-C" "$work/terminal1" && break
    kill -0 "$first_terminal" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "Stop the service with Ctrl-C" "$work/terminal1" ||
    { echo "FAIL: scripts/devservice ($first_where) did not become ready:"; cat "$work/terminal1"; exit 1; }
  printed=$(sed -n 's/.*the voucher code is \([0-9A-Z]*\)\..*/\1/p' "$work/terminal1")
}
# Ctrl-C in the first terminal (off one, the interrupt it sends); it must
# end with the status of an interrupt.
interrupt_first_terminal() {
  local status=0
  if [[ $first_where == terminal ]]; then printf '\003' >&"$keys"; else kill -INT "$first_terminal"; fi
  wait "$first_terminal" || status=$?
  first_terminal=
  [[ $status == 130 ]] || fail "scripts/devservice ($first_where) ended by Ctrl-C with status $status: $(cat "$work/terminal1")"
}

# An account made earlier (by scripts/run, say) has spent the code that
# scripts/devservice printed on a new state.
start_first_terminal file
[[ $printed == DEVVCHERDEVVCHER2026 ]] || fail "a new state's voucher code: “$printed”"
env HOME="$work/earlier" XDG_DATA_HOME="$work/earlier" riduve-account create --voucher "$printed" \
  </dev/null >"$work/earlier.out" 2>&1 || fail "the earlier account: $(cat "$work/earlier.out")"
interrupt_first_terminal

# The reader's path on that state: the first terminal must print a code
# that can be redeemed now, which the reader types for CODE.
start_first_terminal terminal
[[ -n $printed && $printed != DEVVCHERDEVVCHER2026 ]] || fail "a used voucher's code printed again: “$printed”"
printf '%s\n' "${commands[@]}" | grep -q -- '--voucher CODE' || fail "the README's create takes no CODE"
commands=("${commands[@]//--voucher CODE/--voucher $printed}")

# The second terminal, one command at a time, each named as it starts (so
# that a command the test's time-out ends is named); what each printed is
# kept by its number. Standard input is the phrase once create has shown
# it. The first failure ends the test.
: >"$work/phrase"
cd "$work/clone"
for ((n = 1; n < ${#commands[@]}; ++n)); do
  echo "\$ ${commands[n]}"
  if ! eval "${commands[n]}" <"$work/phrase" >"$work/out.$n" 2>"$work/err.$n"; then
    fail "“${commands[n]}”: $(cat "$work/err.$n")"
    finish "README's command-line path"
  fi
  cat "$work/out.$n"
  if [[ ${commands[n]} == *"riduve-account create"* ]]; then
    sed -n '2p' "$work/out.$n" >"$work/phrase"
    [[ $(wc -w <"$work/phrase") -eq 12 ]] || fail "create showed no 12-word phrase"
  fi
done
cd /

outputs() { for ((n = 1; n < ${#commands[@]}; ++n)); do [[ ${commands[n]} == *"$1"* ]] && cat "$work/out.$n"; done; }
json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
[[ $(outputs "riduve-account mount" | head -n 1) == "$HOME/Riduve Dev" ]] ||
  fail "mount printed: $(outputs "riduve-account mount")"
status=$(outputs "riduve-account status" | head -n 1)
[[ $(json '["volume"]["pendingCount"]' <<<"$status") == 0 ]] || fail "status after sync: $status"
recovered=$(outputs "riduve-account recover")
[[ $(json '["account"]' <<<"$recovered") == $(json '["account"]' <<<"$status") ]] ||
  fail "the second installation joined another account: $recovered"
cmp -s "$HOME/Riduve Dev/README.md" "$source_dir/README.md" || fail "the copy in the volume differs from the README"
# The service's state is the owner's alone.
state=$XDG_STATE_HOME/riduve/devservice
exposed=$(find "$XDG_STATE_HOME/riduve" -maxdepth 0 ! -perm 700; find "$state" \( -type d ! -perm 700 \) -o \( -type f ! -perm 600 \))
[[ -z $exposed ]] || fail "not private: $(stat -c '%a %n' $exposed)"
interrupt_first_terminal

finish "README's command-line path"
