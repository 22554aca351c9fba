# Sourced by scripts/run: which processes of given programs are running, and
# which of them belong to one installation.
#   running_processes PROGRAM...
#       prints "PID PROGRAM" for each running process of one of the
#       PROGRAMs (paths, links resolved), also one whose program file was
#       replaced while it ran (a rebuild). One pass over /proc: no command
#       is started per process, however many there are.
#   serving_volume MOUNT_POINT
#       keeps, of the "PID PROGRAM" lines on its input, those of processes
#       whose first argument is MOUNT_POINT: a file-system daemon is started
#       with the mount point it serves.
#   started_with_home HOME
#       keeps, of the "PID PROGRAM" lines on its input, those of processes
#       whose environment's HOME is HOME (a process of another user, whose
#       environment cannot be read, is not kept).
# The filters read each process's own record in /proc; a process that ended
# meanwhile is not kept.

running_processes() {
  local programs=() program line exe
  for program in "$@"; do programs+=("$(readlink -f "$program")"); done
  while IFS= read -r line; do
    exe=${line#* }
    exe=${exe% (deleted)}
    for program in "${programs[@]}"; do
      [[ $exe == "$program" ]] && echo "${line%% *} $exe"
    done
  done < <(find /proc -mindepth 2 -maxdepth 2 -path '/proc/[0-9]*/exe' -printf '%h %l\n' 2>/dev/null |
           sed 's|^/proc/||')
  return 0
}

serving_volume() {
  local line words
  while IFS= read -r line; do
    mapfile -d '' -t words 2>/dev/null <"/proc/${line%% *}/cmdline" || continue
    [[ ${#words[@]} -ge 2 && ${words[1]} == "$1" ]] && echo "$line"
  done
  return 0
}

started_with_home() {
  local line words word
  while IFS= read -r line; do
    mapfile -d '' -t words 2>/dev/null <"/proc/${line%% *}/environ" || continue
    for word in "${words[@]}"; do
      [[ $word == "HOME=$1" ]] && { echo "$line"; break; }
    done
  done
  return 0
}
