#!/usr/bin/env bash
# What a test killed as ctest kills one (SIGKILL, its detached processes
# left running) leaves in its scratch directory is cleared by
# scripts/clear-test-leftovers for its build tree: the processes with an
# argument, a working directory or HOME there, the memory file system
# mounted there and (as root) a FUSE volume inside it whose daemon answers
# nothing, with a program stuck on it; then the directory. A running test's
# directory, another build tree's, and a mount outside any of them are
# left alone.
#   test_leftovers_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
source "$source_dir/tools/devservice_test_helpers.sh"
trap 'kill -KILL "${started[@]}" 2>/dev/null; for m in $(mounts_in "$work"); do umount -f "$m"; umount -l "$m"; done 2>/dev/null; rm -rf --one-file-system "$work"' EXIT
started=()
export TMPDIR=$work
mkdir "$work/outside"

# killed_test BUILD: a test of BUILD, killed as ctest kills one once it had
# started what it starts; prints its scratch directory.
killed_test() {
  RIDUVE_TEST_BUILD=$1 setsid bash -c '
    source "$1/scripts/lib/test-leftovers.sh"
    dir=$(scratch_directory "$TMPDIR")
    mkdir "$dir/home" "$dir/data"
    echo "$dir" >"$TMPDIR/made"
    if [[ $EUID -eq 0 ]]; then
      mount -t tmpfs -o size=1m tmpfs "$dir/data"
      mkdir "$dir/data/volume"
      # A daemon that never answers, and a program waiting on its volume.
      python3 - "$dir/data/volume" <<"PY" &
import ctypes, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open("/dev/fuse", os.O_RDWR)
if libc.mount(b"stuck", sys.argv[1].encode(), b"fuse.stuck", 0,
              f"fd={fd},rootmode=40000,user_id=0,group_id=0".encode()) != 0:
    sys.exit(1)
open(os.path.join(os.path.dirname(sys.argv[1]), "mounted"), "w").close()
signal.pause()
PY
      for _ in $(seq 300); do [[ -e $dir/data/mounted ]] && break; sleep 0.1; done
      stat "$dir/data/volume" >/dev/null 2>&1 &
    fi
    # Detached, as a daemon is: ctest does not find them below the test.
    mkfifo "$dir/home/fifo"
    setsid cat "$dir/home/fifo" </dev/null >/dev/null 2>&1 &
    (cd "$dir/home" && setsid sleep 600 </dev/null >/dev/null 2>&1 &)
    HOME=$dir/home setsid sleep 600 </dev/null >/dev/null 2>&1 &
    echo started >"$TMPDIR/ready"
    exec sleep 600
  ' killed_test "$source_dir" </dev/null >/dev/null 2>&1 &
  local shell=$!
  for _ in $(seq 300); do [[ -e $TMPDIR/ready ]] && break; sleep 0.1; done
  kill -KILL "$shell"
  wait "$shell" 2>/dev/null
  cat "$TMPDIR/made"
  rm -f "$TMPDIR/made" "$TMPDIR/ready"
}

killed=$(killed_test "$work/build")
other_build=$(killed_test "$work/other-build")
running=$(RIDUVE_TEST_BUILD=$work/build scratch_directory "$TMPDIR")
mkfifo "$running/fifo"
cat "$running/fifo" & started+=($!)
if [[ $EUID -eq 0 ]]; then
  mount -t tmpfs -o size=1m tmpfs "$work/outside" || fail "a memory file system outside the tests"
fi
left=$(processes_in "$killed" | wc -l)
[[ $left -ge 3 ]] || fail "the killed test left $left processes, not 3 or more"

"$source_dir/scripts/clear-test-leftovers" "$work/build/" >"$work/cleared" 2>&1 ||
  fail "clear-test-leftovers failed: $(cat "$work/cleared")"
[[ -e $killed ]] && fail "the killed test's directory is still there"
[[ -n $(processes_in "$killed") ]] && fail "the killed test's processes still run: $(processes_in "$killed")"
[[ -n $(mounts_in "$killed") ]] && fail "still mounted: $(mounts_in "$killed")"
grep -q "clearing what a killed test left in $killed" "$work/cleared" || fail "it did not say what it cleared"

[[ -e $running/.riduve-test ]] || fail "a running test's directory was cleared"
kill -0 "${started[0]}" 2>/dev/null || fail "a running test's process was ended"
[[ -e $other_build/.riduve-test ]] || fail "another build tree's leftovers were cleared"
[[ -z $(processes_in "$other_build") ]] && fail "another build tree's processes were ended"
if [[ $EUID -eq 0 ]]; then
  [[ -n $(mounts_in "$other_build") ]] || fail "another build tree's mounts were ended"
  mountpoint -q "$work/outside" || fail "a mount outside the tests' directories was ended"
fi

# The other tree's turn; then nothing is left to clear.
"$source_dir/scripts/clear-test-leftovers" "$work/other-build" >/dev/null 2>&1 || fail "clearing the other tree failed"
[[ -e $other_build ]] && fail "the other tree's killed test's directory is still there"
[[ -z $("$source_dir/scripts/clear-test-leftovers" "$work/build" "$work/other-build") ]] ||
  fail "a second clearing found something"

finish "clear-test-leftovers"
