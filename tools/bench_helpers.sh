# Sourced by the volume benchmarks (tools/bench-volume, tools/bench-upload,
# tools/bench-copy, tools/bench-appenders):
# an optimised build of riduve-account (with the daemon it mounts with), the
# development service on the local environment's port, fresh accounts on
# scratch installations, and mounting, unmounting and talking to their
# volumes.
#   root, work     set by the caller (the tree, the scratch directory)
#   require_tools COMMAND:PACKAGE...
#                  installs with apt-get the package of each command that
#                  is missing (updating the package lists when that fails)
#   own_network "$0" "$@"
#                  re-runs the script in a network namespace of its own
#                  where it can make one (as root), so that the service's
#                  fixed port is its own; call it before anything that the
#                  second run would repeat (installs before: they need the
#                  network)
#   build_riduve DIR
#                  builds riduve-account in DIR (Release); sets account_tool,
#                  daemon
#   start_service STATE_DIR / stop_service
#                  the development service on port 8793 with test controls
#                  and the development voucher seeded; outside a namespace
#                  of its own it holds /tmp/riduve-8793.lock while it runs,
#                  as the tests on that port do by hand
#   service_control NAME [JSON]
#                  a test control of the service; prints its answer
#   new_installation DIR
#                  a fresh account (the service must run) on a scratch
#                  installation in DIR (its own HOME and data directory, the
#                  file keychain); sets riduve_home, riduve_data
#   mount_riduve   mounts its volume (riduve-account mount; sets riduve_mnt,
#                  installation, control_socket)
#   unmount MNT    unmounts any of the benchmarks' FUSE volumes and waits
#                  for its daemon to end; unmount_all for the clean-up
#   volume_daemon MNT
#                  the process id of the riduve-fs serving MNT (not its
#                  connection guard); resident_mb PID FIELD its VmRSS or
#                  VmHWM (the peak so far) in MB; cpu_ticks PID the CPU
#                  time of all its threads so far, in clock ticks;
#                  page_faults PID their page faults so far (minor and
#                  major); reset_peak PID starts VmHWM again from VmRSS
#   control WORD   sends a command over the volume's control socket and
#                  prints the reply's payload (fails on an error reply)
#   seconds CMD... / best N...
#                  wall-clock seconds of one run; the smallest of several
#   drop_caches    writes dirty pages back and drops the page cache, where
#                  /proc/sys/vm/drop_caches is writable (as root)
endpoint=http://127.0.0.1:8793
voucher=DEVVCHERDEVVCHER2026
service_pid=
declare -A mounted=()

require_tools() {
  local pair missing=()
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
  done
  ((${#missing[@]})) || return 0
  echo "== installing ${missing[*]}"
  apt-get install -y "${missing[@]}" >/dev/null 2>&1 || { apt-get update >/dev/null && apt-get install -y "${missing[@]}" >/dev/null; }
}

own_network() {
  if [[ -z ${RIDUVE_BENCH_NETNS:-} && $(id -u) == 0 ]] && unshare --net true 2>/dev/null; then
    exec env RIDUVE_BENCH_NETNS=1 unshare --net bash -c 'ip link set lo up && exec bash "$0" "$@"' "$@"
  fi
}

build_riduve() {
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIDUVE_BENCH=ON -DRIDUVE_TESTS=OFF >/dev/null
  cmake --build "$1" --target riduve-account >/dev/null
  account_tool=$1/tools/riduve-account
  daemon=$1/tools/fs/riduve-fs
}

start_service() {
  mkdir -p "$1"
  if [[ -z ${RIDUVE_BENCH_NETNS:-} ]]; then
    exec {service_lock}>/tmp/riduve-8793.lock
    flock "$service_lock"
  fi
  if curl -s -o /dev/null "$endpoint/"; then
    echo "bench: something already listens on $endpoint" >&2
    exit 1
  fi
  /usr/bin/python3 "$root/devservice/riduve-devservice" --state "$1" --port 8793 --test-controls \
    >"$1.out" 2>"$1.log" &
  service_pid=$!
  for _ in $(seq 300); do
    curl -s -o /dev/null "$endpoint/" && break
    kill -0 $service_pid 2>/dev/null || { echo "bench: the development service did not start" >&2; exit 1; }
    sleep 0.1
  done
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
    --data "{\"code\":\"$voucher\",\"bytes\":1000000000,\"days\":30}" "$endpoint/dev/voucher"
}
stop_service() {
  [[ -n $service_pid ]] || return 0
  kill -TERM "$service_pid" 2>/dev/null
  wait "$service_pid" 2>/dev/null || true
  service_pid=
  [[ -z ${service_lock:-} ]] || exec {service_lock}>&-
}
# POSTs a test control of the service and prints its JSON answer.
service_control() {
  local body=${2:-'{}'}
  curl -s -X POST -H 'Content-Type: application/json' --data "$body" "$endpoint/dev/$1"
}

# Runs a command as the scratch installation whose data directory is $1:
# its own HOME, no desktop session (so the keychain is the file keychain in
# the data directory).
as_installation() {
  local data=$1
  shift
  env -u DBUS_SESSION_BUS_ADDRESS HOME="$riduve_home" XDG_DATA_HOME="$data" "$@"
}

new_installation() {
  riduve_home=$1/home
  riduve_data=$1/data
  mkdir -p "$riduve_home"
  as_installation "$riduve_data" "$account_tool" create --voucher "$voucher" >"$1/create.out"
}

# The volume's daemon holds back nothing by itself: callers that want no
# upload stop the service or send "pause-quit".
mount_riduve() {
  riduve_mnt=$(as_installation "$riduve_data" "$account_tool" mount)
  mounted[$riduve_mnt]=1
  local marker
  marker=$(find "$riduve_data" -name account-installation -type f | head -n1)
  installation=$(cat "$marker")
  control_socket=$(dirname "$marker")/fs.sock
}
# The processes whose command line names the mount point (its daemon).
daemons_of() {
  local proc
  for proc in /proc/[0-9]*; do
    tr '\0' '\n' 2>/dev/null <"$proc/cmdline" | grep -qxF "$1" && echo "${proc#/proc/}"
  done
  return 0
}
volume_daemon() {
  local pid
  for pid in $(daemons_of "$1"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == riduve-fs ]] || continue
    tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF -- --guard || echo "$pid"
  done
}
resident_mb() { awk -v field="$2:" '$1 == field { printf "%.0f\n", $2 / 1024 }' "/proc/$1/status"; }
# utime and stime of /proc/PID/stat; the command name before them, in
# parentheses, may hold spaces.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
page_faults() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $8 + $10 }'; }
reset_peak() { echo 5 >"/proc/$1/clear_refs"; }
# Unmounts and waits until the daemon has ended (cryfs, for one, writes its
# caches back after the unmount).
unmount() {
  local point=$1 pids pid
  pids=$(daemons_of "$point")
  fusermount3 -u "$point"
  unset "mounted[$point]"
  for pid in $pids; do
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  done
}
unmount_all() {
  local point
  for point in "${!mounted[@]}"; do fusermount3 -u -z "$point" 2>/dev/null || true; done
}

control() {
  python3 -c '
import socket, sys
connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
connection.connect(sys.argv[1])
connection.sendall(("%s %s\n" % (sys.argv[2], sys.argv[3])).encode())
reply = b""
while chunk := connection.recv(65536):
    reply += chunk
error = int.from_bytes(reply[:4], "big") if len(reply) >= 4 else -1
if error:
    sys.exit("control %s: error %d" % (sys.argv[3], error))
sys.stdout.write(reply[4:].decode())' "$control_socket" "$installation" "$1"
}

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null || { echo "bench: $* failed" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
best() { printf '%s\n' "$@" | sort -g | head -n1; }
drop_caches() {
  sync
  if [[ -w /proc/sys/vm/drop_caches ]]; then echo 3 >/proc/sys/vm/drop_caches; fi
}
