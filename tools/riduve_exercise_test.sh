#!/usr/bin/env bash
# riduve-exercise on a real mount, with riduve-account against the
# development service on the local environment's endpoint
# (http://127.0.0.1:8793): a computer creates the account, and the program
# mounts its volume, recovers a second installation and runs its random
# operations there, killing the daemon at random points (see
# riduve_exercise.cc). It prints its seed first; each run takes a fresh
# one unless RIDUVE_EXERCISE_SEED names one to replay. Options after the
# paths go to riduve-exercise after the test's own, so they override them:
#   riduve_exercise_test.sh PATH_TO_TOOL PATH_TO_DEVSERVICE PATH_TO_EXERCISE [OPTION...]
# e.g. a longer run: ... --operations 20000 --kills 60 --checks 20
# With RIDUVE_EXERCISE_DISK set to a size (e.g. 20m) the first computer's
# home, and so its data folder, is a memory file system of that size, and
# riduve-exercise runs with --full-disk (skipped when not root, which
# making it needs).
#
# With RIDUVE_TEST_SECONDS (the test's own time, set by the build) the run
# gets what is left of it, less a minute for the end, as riduve-exercise's
# --seconds: it stops starting operations when half of that is spent and
# then checks all it did, so that a slow machine runs fewer operations
# instead of reaching the time-out.
#
# It runs in a network namespace of its own where it can make one (as root),
# so the fixed port is its own; otherwise it holds /tmp/riduve-8793.lock.
# Without a usable /dev/fuse or fusermount3 it is skipped (exit 77) with the
# reason.
set -uo pipefail

[[ -v OWN_NETWORK ]] || exec bash "$(dirname "$0")/../cmake/own_network.sh" bash "$0" "$@"

tool=$1
service=$2
exercise=$3
shift 3
VOUCHER=DEVVCHERDEVVCHER2026
source "$(dirname "$0")/devservice_test_helpers.sh"
skip_without_fuse
if [[ -n ${RIDUVE_EXERCISE_DISK:-} && $EUID -ne 0 ]]; then
  echo "SKIP: the memory file system for the data folder (RIDUVE_EXERCISE_DISK) needs root to be made"
  exit 77
fi

# The twins on a memory file system where there is one.
if [[ -w /dev/shm && $(stat -f -c %T /dev/shm) == tmpfs ]]; then
  twin=$(scratch_directory /dev/shm)
else
  twin=$work/twin
  mkdir "$twin"
fi
# Every volume is unmounted before the scratch directory goes: removing a
# mounted volume's files would remove them from the account.
cleanup() {
  local mounted
  for home in one two; do
    mounted="$work/$home/Riduve Dev"
    mountpoint -q "$mounted" 2>/dev/null && fusermount3 -u -z "$mounted"
  done
  mountpoint -q "$work/one" 2>/dev/null && umount -l "$work/one"
  [[ -n $service_pid ]] && { kill -TERM $service_pid 2>/dev/null; wait $service_pid 2>/dev/null; }
  end_work
  rm -rf --one-file-system "$twin"
}
trap cleanup EXIT

step "the service, the account's creation"
start_devservice "$service" 8793
mkdir -p "$work/one" "$work/two"
disk=()
if [[ -n ${RIDUVE_EXERCISE_DISK:-} ]]; then
  mount -t tmpfs -o "size=$RIDUVE_EXERCISE_DISK,mode=0700" tmpfs "$work/one" ||
    { fail "a memory file system of $RIDUVE_EXERCISE_DISK for the data folder could not be made"; finish riduve-exercise; }
  disk=(--full-disk)
fi
env -u DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME="$work/one" HOME="$work/one" timeout 300 \
  "$tool" create --voucher "$VOUCHER" >"$work/create.out" 2>"$work/create.err" ||
  { fail "create: $(cat "$work/create.err")"; finish riduve-exercise; }
(umask 077 && sed -n '2p' "$work/create.out" >"$work/phrase")

seed=()
[[ -n ${RIDUVE_EXERCISE_SEED:-} ]] && seed=(--seed "$RIDUVE_EXERCISE_SEED")
budget=()
if [[ -n ${RIDUVE_TEST_SECONDS:-} ]]; then
  left=$(( RIDUVE_TEST_SECONDS - SECONDS - 60 ))
  (( left >= 60 )) || { fail "only $left s of the test's time left for riduve-exercise after its set-up"; finish riduve-exercise; }
  budget=(--seconds "$left")
fi
step "riduve-exercise (its last line above names its operation)"
"$exercise" --tool "$tool" --home "$work/one" --second-home "$work/two" --phrase "$work/phrase" --twin "$twin" \
  --operations 500 --kills 2 --checks 1 --files 3 "${seed[@]}" "${budget[@]}" "${disk[@]}" "$@" ||
  fail "riduve-exercise found a fault (its seed, operation and the file's history are above)"
finish riduve-exercise
