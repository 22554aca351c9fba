# Sourced by the tests' shell helpers and scripts/clear-test-leftovers: the
# scratch directories of tests that mount volumes and start services, and
# the clearing of what such a test left when it was killed before its own
# end. ctest ends a test at its time-out with SIGKILL to the test's process
# and every process it finds below it: its EXIT trap never runs, and what
# had left its process tree (a file-system daemon and its guard detach from
# the program that mounts) keeps running, its volume and the data folder's
# memory file system mounted under the scratch directory.
#   scratch_directory PARENT
#       makes a directory riduve-test.XXXXXXXX in PARENT (mode 0700) and
#       prints its path. A file .riduve-test in it names the shell that
#       made it (process id and start time) and the build tree under test
#       (RIDUVE_TEST_BUILD, set by the build; empty when run by hand).
#   leftover_scratch BUILD...
#       prints the scratch directories in the temporary folder and in
#       /dev/shm of tests of one of the BUILD trees whose shell no longer
#       runs.
#   clear_scratch DIR [GRACE]
#       ends what DIR holds: every process with an argument, working
#       directory or HOME in it (a daemon's mount point, the service's
#       state, a program's home) is killed, every mount in it ended (a FUSE
#       connection aborted first, as root, so that no process stays
#       waiting on it; then a lazy unmount), and DIR removed. It prints
#       what it ended. With GRACE, it first gives those processes that
#       many seconds to end by themselves (a daemon whose volume was just
#       unmounted).
#   abort_mounts DIR
#       aborts the FUSE connections of the mounts in DIR (as root): every
#       request waiting on one fails, so that a test's shell stuck on its
#       own volume can run its cleanup.
# Nothing here looks inside a mount (a stuck one would hang the look): the
# mounts are read from /proc/self/mountinfo, the processes from /proc, and
# the marker from the scratch directory itself, which is on the parent's
# file system.

scratch_directory() {
  local dir stat
  dir=$(mktemp -d -p "$1" riduve-test.XXXXXXXX) || return 1
  read -r stat </proc/$$/stat
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  # Field 22 of the process's stat, its start time: with the id, it tells
  # the shell from a later process given the same id.
  printf '%s %s\n%s\n' "$$" "${20}" "${RIDUVE_TEST_BUILD:-}" >"$dir/.riduve-test" || return 1
  echo "$dir"
}

# owner_running DIR: the shell DIR's marker names still runs.
owner_running() {
  local pid start build stat
  { read -r pid start && read -r build; } <"$1/.riduve-test" 2>/dev/null || return 1
  read -r stat 2>/dev/null </proc/$pid/stat || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  [[ ${20} == "$start" ]]
}

leftover_scratch() {
  local builds=() build dir pid start marked
  for build in "$@"; do builds+=("$(realpath -m "$build")"); done
  for dir in "${TMPDIR:-/tmp}"/riduve-test.* /dev/shm/riduve-test.*; do
    [[ -f $dir/.riduve-test ]] || continue
    { read -r pid start && read -r marked; } <"$dir/.riduve-test" 2>/dev/null || continue
    [[ -n $marked ]] || continue
    marked=$(realpath -m "$marked")
    for build in "${builds[@]}"; do
      if [[ $marked == "$build" ]]; then
        owner_running "$dir" || echo "$dir"
        break
      fi
    done
  done
  return 0
}

# mounts_in DIR: the mount points in DIR, the last mounted first (a mount
# inside another comes after it in mountinfo), one a line.
mounts_in() {
  local mount_point fields=() found=()
  while read -r -a fields; do
    # mountinfo writes a space, tab, newline or backslash as an octal escape.
    printf -v mount_point '%b' "${fields[4]}"
    [[ $mount_point == "$1"/* ]] && found=("$mount_point" "${found[@]}")
  done </proc/self/mountinfo
  (( ${#found[@]} == 0 )) || printf '%s\n' "${found[@]}"
}

# fuse_mounts_in DIR: those of them that are FUSE mounts.
fuse_mounts_in() {
  local mount_point fields=() k
  while read -r -a fields; do
    printf -v mount_point '%b' "${fields[4]}"
    [[ $mount_point == "$1"/* ]] || continue
    # The file system's type follows the " - " separator.
    for (( k = 6; k < ${#fields[@]}; ++k )); do
      if [[ ${fields[k]} == - ]]; then
        [[ ${fields[k + 1]} == fuse* ]] && echo "$mount_point"
        break
      fi
    done
  done </proc/self/mountinfo
  return 0
}

abort_mounts() {
  local mount_point
  [[ $EUID -eq 0 ]] || return 0
  while IFS= read -r mount_point; do
    # For a FUSE mount a forced unmount ends its connection before anything.
    umount -f "$mount_point" 2>/dev/null
  done < <(fuse_mounts_in "$1")
  return 0
}

# processes_in DIR: the processes (not this shell) with an argument, their
# working directory or HOME in DIR.
processes_in() {
  local proc pid words word cwd
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
    mapfile -d '' -t words 2>/dev/null <"$proc/cmdline" || continue
    for word in "${words[@]}"; do
      [[ $word == "$1" || $word == "$1"/* ]] && { echo "$pid"; continue 2; }
    done
    cwd=$(readlink "$proc/cwd" 2>/dev/null)
    [[ $cwd == "$1" || $cwd == "$1"/* ]] && { echo "$pid"; continue; }
    mapfile -d '' -t words 2>/dev/null <"$proc/environ" || continue
    for word in "${words[@]}"; do
      [[ $word == "HOME=$1" || $word == "HOME=$1"/* ]] && { echo "$pid"; continue 2; }
    done
  done
  return 0
}

# running PID: the process runs (a zombie, waiting for its parent to
# collect it, has ended).
running() {
  local stat
  read -r stat 2>/dev/null </proc/$1/stat || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

clear_scratch() {
  local dir=$1 grace=${2:-0} pid mount_point pids=() mounts=() left=() described=()
  for (( waited = 0; waited < grace * 10; ++waited )); do
    [[ -z $(processes_in "$dir") ]] && break
    sleep 0.1
  done
  # What is there, named before anything ends.
  mapfile -t pids < <(processes_in "$dir")
  mapfile -t mounts < <(mounts_in "$dir")
  for pid in "${pids[@]}"; do described+=("$pid: $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")"); done
  abort_mounts "$dir"
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  while IFS= read -r mount_point; do
    if [[ $EUID -eq 0 ]]; then
      umount -l "$mount_point" 2>/dev/null
    else
      fusermount3 -u -z "$mount_point" 2>/dev/null
    fi
  done < <(mounts_in "$dir")
  for mount_point in "${mounts[@]}"; do echo "  unmounted $mount_point"; done
  for pid in "${described[@]}"; do echo "  ended process ${pid% }"; done
  # A killed process goes once the kernel lets it out of its last call;
  # with its connections aborted, that is at once.
  for _ in $(seq 100); do
    left=()
    for pid in "${pids[@]}"; do running "$pid" && left+=("$pid"); done
    (( ${#left[@]} == 0 )) && break
    sleep 0.1
  done
  (( ${#left[@]} == 0 )) || echo "  still running: ${left[*]}"
  if [[ -n $(mounts_in "$dir") ]]; then
    echo "  still mounted in $dir: kept"
    return 1
  fi
  rm -rf --one-file-system "$dir"
}
