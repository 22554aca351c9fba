# Sourced by scripts/run: which processes of given programs are running.
#   running_processes PROGRAM...
#       prints "PID PROGRAM" for each running process of one of the
#       PROGRAMs (paths, links resolved), also one whose program file was
#       replaced while it ran (a rebuild). One pass over /proc: no command
#       is started per process, however many there are.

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
