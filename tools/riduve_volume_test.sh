#!/usr/bin/env bash
# The user's path through the mounted volume, with riduve-account against the
# development service on the local environment's endpoint
# (http://127.0.0.1:8793): a computer creates the account and mounts its
# volume at ~/Riduve Dev; unmounting works with nothing pending and is
# refused while a written file waits for its upload (held by the service),
# while twenty statuses at once answer with how far the upload is;
# a sync publishes the files (typed in a terminal, its progress line counts
# the changes left and makes way for the answer); writes made while the service is stopped are
# kept and published once it is back; files rewritten shorter in place
# keep no old tail; a file too large to upload holds back no other and is
# named by sync and status, and so is an upload the service cannot say it
# saved until it answers; a file saved in place keeps, for another
# installation and through a kill before its close, the version it had,
# also when a shell's redirect or a child closed a descriptor of it before,
# and a file its writer fsynced, cut in place and began saving keeps what
# the fsync answered for;
# a shell's redirect followed by a sync publishes the new version; a
# second computer (its own HOME and
# data directory) joins with the recovery phrase, mounts and reads the files
# back byte for byte. Every home (and its data folder) is reached through
# a symbolic link, as many systems reach /home; the volume is mounted and
# named at the resolved place. The daemon is killed while the service holds its
# publication (before and after it takes effect): the mount goes away, the
# next mount resumes, and the file is uploaded once and reads back. A
# file moved over another while the account is full keeps a version in the
# account until room returns. The daemon is
# killed during a large copy too: it ends, the next mount serves again,
# what was fsynced or closed reads back and a sync publishes the rest. A
# sync beside a program that keeps appending to its file ends, publishing
# at least what was there when it began, and sends the kernel's held
# writes to the volume first. An installation whose data folder is a small
# tmpfs is told by sync and unmount which file waits for room to be
# uploaded and which were refused (its log names none of them), fills it
# and gets out by removing files in the volume.
#
# It runs in a network namespace of its own where it can make one (as root),
# so the fixed port is its own; otherwise it holds /tmp/riduve-8793.lock. Without a usable /dev/fuse or fusermount3 it is skipped
# (exit 77) with the reason.
#   riduve_volume_test.sh PATH_TO_TOOL PATH_TO_DEVSERVICE [PART]
# PART runs one part of it, on an account and a service of its own, so
# that the parts can run side by side, each within its own time-out: "path"
# (from the first mount to the redirects that rewrite in place), "progress"
# (the twenty statuses and the typed sync while an upload is held),
# "rewrites" (the saves in place, the appending programs, the shell's
# rewrites), "limits" (the file too large, the unanswered upload, the kills
# while the service holds a publication, a file moved over another while
# the account is full), "copies" (the kills during a
# large copy), "full" (the small disk), "appenders" (looks beside
# programs appending to a log), "refusals" (what a small disk refuses
# and what it keeps). Each ends with the second computer
# reading back what it wrote. Without PART all of them run, one after
# another on one account.
set -uo pipefail

[[ -v OWN_NETWORK ]] || exec bash "$(dirname "$0")/../cmake/own_network.sh" bash "$0" "$@"

tool=$1
service=$2
part=${3:-}
case $part in
  "" | path | progress | rewrites | limits | copies | full | appenders | refusals) ;;
  *) echo "FAIL: no part named \"$part\""; exit 2 ;;
esac
runs() { [[ -z $part || $part == "$1" ]]; }
VOUCHER=DEVVCHERDEVVCHER2026
source "$(dirname "$0")/devservice_test_helpers.sh"
skip_without_fuse

# Every volume is unmounted before the scratch directory goes: removing a
# mounted volume's files would remove them from the account.
cleanup() {
  local mounted
  # Programs of a part that ended early stop at this file.
  touch "$work/stop"
  for home in "$work"/real/*/; do
    mounted="${home}Riduve Dev"
    mountpoint -q "$mounted" 2>/dev/null && fusermount3 -u -z "$mounted"
  done
  # The small disks' memory file systems.
  for home in "$work"/real/*/; do
    mountpoint -q "$home" 2>/dev/null && umount -l "$home"
  done
  [[ -n $service_pid ]] && { kill -TERM $service_pid 2>/dev/null; wait $service_pid 2>/dev/null; }
  end_work
}
trap cleanup EXIT

start_devservice "$service" 8793

mkdir "$work/real"
ln -s real "$work/link"
on() {
  local home=$1
  shift
  mkdir -p "$work/real/$home"
  env -u DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME="$work/link/$home" HOME="$work/link/$home" timeout 300 "$tool" "$@"
}
json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
control() { curl -s -X POST -H 'Content-Type: application/json' --data "$2" "$endpoint/dev/$1"; }
# Parks the next publication, before or after it takes effect.
hold_publication() {
  control fault "{\"match\":{\"label\":\"riduve-publication-v1\",\"purpose\":\"publish\"},\"action\":{\"hold\":\"$1\"}}" >/dev/null
}
# Waits (at most 30 s) until a request is parked.
wait_held() { [[ $(control held '{"count":1}' | json '["held"].__len__()') -ge 1 ]]; }
# The uploads of at least BYTES since the log was cleared, carried out (a
# request sent again is answered from the replay cache, not carried out).
uploads_of() {
  control log '{}' | python3 -c '
import json, sys
print(sum(1 for e in json.load(sys.stdin)["log"] if e.get("purpose") == "put" and e.get("status") == 200
          and e.get("summary") != "replayed" and e.get("requestBytes", 0) >= int(sys.argv[1])))' "$1"
}
stop_service() {
  kill -TERM $service_pid
  wait $service_pid 2>/dev/null
  service_pid=
}
# The files the volume of the installation in home $1 names as still
# being written: its daemon's own status, asked on its control socket.
volume_writing() {
  python3 - "$work/real/$1" <<'PY'
import glob, json, os, socket, sys
resource = glob.glob(os.path.join(sys.argv[1], "**", "NativeAccount", "*", "fskit-resource.json"), recursive=True)[0]
container = os.path.dirname(os.path.dirname(os.path.dirname(resource)))
with socket.socket(socket.AF_UNIX) as connection:
    connection.connect(os.path.join(container, "fs.sock"))
    connection.sendall(open(resource).read().strip().encode() + b" status\n")
    reply = b"".join(iter(lambda: connection.recv(65536), b""))
assert reply[:4] == b"\0\0\0\0", reply[:4]
print(json.loads(reply[4:]).get("writing", []))
PY
}
# Waits until the daemon's end has taken its mount away (auto_unmount),
# looking again every tenth of a second. The bound (2 minutes) only keeps a
# broken run from hanging; a loaded 2-core machine stays far inside it.
wait_unmounted() {
  for _ in $(seq 1200); do
    mountpoint -q "$1" || return 0
    sleep 0.1
  done
  return 1
}

step "the account's creation"
# small_disk HOME SIZE: a memory file system of SIZE as the home, and so
# the data folder, of an installation HOME the phrase recovers, its volume
# mounted at `spot`; fails where no such file system can be made (not root).
small_disk() {
  mkdir -p "$work/real/$1"
  mount -t tmpfs -o "size=$2,mode=0700" tmpfs "$work/real/$1" 2>/dev/null || return 1
  on "$1" recover <<<"$phrase" >/dev/null 2>"$work/recover.err" ||
    fail "recover on a small disk: $(cat "$work/recover.err")"
  spot=$(on "$1" mount 2>"$work/mount.err") || fail "mount on a small disk: $(cat "$work/mount.err")"
}

on one create --voucher "$VOUCHER" >"$work/create.out" 2>"$work/create.err" || fail "create: $(cat "$work/create.err")"
phrase=$(sed -n '2p' "$work/create.out")

if runs path; then
step "before the first mount"
# Before the volume is mounted: sync says so, status has no volume, and
# unmount has nothing to do.
on one sync >/dev/null 2>"$work/sync.err" && fail "sync passed without a mounted volume"
grep -q "not mounted" "$work/sync.err" || fail "sync without a volume: $(cat "$work/sync.err")"
[[ $(on one status | json '.get("volume")') == None ]] || fail "status shows a volume that is not mounted"
on one unmount 2>"$work/unmount.err" || fail "unmount of nothing: $(cat "$work/unmount.err")"
fi

volume=$(on one mount 2>"$work/mount.err") || { fail "mount: $(cat "$work/mount.err")"; finish riduve-volume; }
[[ $volume == "$work/real/one/Riduve Dev" ]] || fail "mounted at '$volume'"
mountpoint -q "$volume" || fail "nothing is mounted at '$volume'"
[[ $(on one mount) == "$volume" ]] || fail "a second mount went elsewhere"
[[ $(stat -c %a "$volume") == 700 ]] || fail "the volume is not private to its owner"
status=$(on one status) || fail "status while mounted"
[[ $(json '["volume"]' <<<"$status") == "{'mountPoint': '$volume', 'pendingCount': 0, 'failure': None}" ]] ||
  fail "status of a new volume: $status"

if runs path; then
step "unmount and mount again with nothing pending"
# Nothing pending: unmount takes the volume away, and it mounts again.
on one unmount 2>"$work/unmount.err" || fail "unmount with nothing pending: $(cat "$work/unmount.err")"
mountpoint -q "$volume" && fail "the volume is still mounted after unmount"
[[ $(on one status | json '.get("volume")') == None ]] || fail "status shows an unmounted volume"
[[ $(on one mount 2>"$work/mount.err") == "$volume" ]] ||
  { fail "mounting again: $(cat "$work/mount.err")"; finish riduve-volume; }

step "files copied in while the service holds their publication"
# Files copied in stay pending while the service holds their publication,
# and the volume refuses to unmount meanwhile; a sync publishes them.
head -c 300000 /dev/urandom >"$work/big.bin"
printf 'hello\n' >"$work/hello.txt"
control log/clear '{}' >/dev/null
hold_publication before
mkdir "$volume/Docs" || fail "mkdir in the volume"
cp "$work/big.bin" "$volume/Docs/big.bin" || fail "copying into the volume"
cp "$work/hello.txt" "$volume/hello.txt" || fail "writing into the volume"
on one sync >/dev/null 2>&1 &
syncing=$!
wait_held || fail "no publication was held"
status=$(on one status) || fail "status while mounted"
[[ $(json '["volume"]["pendingCount"]' <<<"$status") -gt 0 ]] || fail "written files are not pending: $status"
on one unmount >/dev/null 2>"$work/unmount.err" && fail "unmount passed with changes pending"
grep -q "changes not yet published. Run riduve-account sync" "$work/unmount.err" ||
  fail "a refused unmount said: $(cat "$work/unmount.err")"
grep -q "^  detail: NativeSignOutError pendingChanges" "$work/unmount.err" ||
  fail "a refused unmount gave no detail: $(cat "$work/unmount.err")"
mountpoint -q "$volume" || fail "a refused unmount left no volume"
cmp -s "$work/big.bin" "$volume/Docs/big.bin" || fail "big.bin did not read back"
control release '{}' >/dev/null
wait $syncing || fail "the sync waiting for the held publication failed"
synced=$(on one sync 2>"$work/sync.err") || fail "sync: $(cat "$work/sync.err")"
[[ $(json '["pendingCount"]' <<<"$synced") == 0 ]] || fail "sync left changes pending: $synced"
[[ $(json '["failure"]' <<<"$synced") == None ]] || fail "sync reported a failure: $synced"
[[ $(on one status | json '["volume"]["pendingCount"]') == 0 ]] || fail "status shows pending changes after sync"
fi

if runs progress; then
step "twenty statuses at once and a typed sync while an upload is held"
# Twenty statuses at once (an application polling beside a user in a
# terminal) while the service holds an upload and another program holds
# the reconnection's lock: each answers in full, with how far the upload
# is. The held upload may outlast its request's time-out meanwhile, so the
# sync that started it proves nothing; the next one publishes.
hold_publication before
for name in polled-1.txt polled-2.txt; do printf '%s\n' "$name" >"$volume/$name" || fail "writing $name"; done
on one sync >/dev/null 2>&1 &
syncing=$!
wait_held || fail "no publication was held for the statuses"
state_dir=$(dirname "$(find "$work/real/one" -name checkpoint.json -print -quit)")
[[ -d $state_dir && $state_dir != . ]] || { fail "no state folder of the first computer was found"; finish riduve-volume; }
exec {held}>>"$state_dir/reconnect.lock"
flock -n $held || fail "reconnect.lock was held before the statuses"
polls=()
for i in $(seq 20); do
  on one status >"$work/poll-$i.out" 2>"$work/poll-$i.err" &
  polls+=($!)
done
for i in $(seq 20); do
  wait ${polls[i - 1]} || { fail "status $i of 20 at once: $(cat "$work/poll-$i.err")"; continue; }
  [[ $(json '.get("accountPart")' <"$work/poll-$i.out") == None ]] ||
    fail "status $i of 20 at once showed only this computer's part: $(cat "$work/poll-$i.err")"
  [[ $(json '["volume"]["uploadProgress"]' <"$work/poll-$i.out") == "{'filesSent': 0, 'fileCount': 2}" ]] ||
    fail "status $i of 20 at once: $(cat "$work/poll-$i.out")"
done
exec {held}>&-
control release '{}' >/dev/null
wait $syncing
synced=$(on one sync 2>"$work/sync.err") || fail "sync after the statuses: $(cat "$work/sync.err")"
[[ $(json '["pendingCount"]' <<<"$synced") == 0 ]] || fail "sync after the statuses left changes pending: $synced"

# sync typed in a terminal: while the service holds the upload of one new
# file, its line counts the changes left and the one file ("1 file", never
# "1 files"); once the answer comes, the line is cleared and the answer
# stands alone on the screen.
hold_publication before
printf 'typed\n' >"$volume/typed.txt" || fail "writing typed.txt"
env -u DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME="$work/link/one" HOME="$work/link/one" \
  timeout 300 script -qec "$(printf %q "$tool") sync" /dev/null </dev/null >"$work/typed-sync.out" 2>&1 &
syncing=$!
wait_held || fail "no publication was held for the typed sync"
for _ in $(seq 600); do grep -aq "files\? sent" "$work/typed-sync.out" && break; sleep 0.1; done
line=$(grep -ao '[0-9]* changes\? left to publish; [0-9]* of [0-9]* files\? sent' "$work/typed-sync.out" | tail -n 1)
if [[ $line =~ ^([0-9]+)\ (changes?)\ left\ to\ publish\;\ 0\ of\ 1\ (files?)\ sent$ ]]; then
  [[ ${BASH_REMATCH[2]} == $( ((BASH_REMATCH[1] == 1)) && echo change || echo changes) && ${BASH_REMATCH[3]} == file ]] ||
    fail "the typed sync's line: $line"
else
  fail "the typed sync's line: $(cat -v "$work/typed-sync.out")"
fi
control release '{}' >/dev/null
wait $syncing || fail "the typed sync: $(cat -v "$work/typed-sync.out")"
# What the screen shows: of each line, what its last carriage return and
# the clearing after it left.
shown=$(sed 's/\r$//; s/.*\r//; s/\x1b\[K//g' "$work/typed-sync.out")
[[ $(json '["pendingCount"]' <<<"$shown") == 0 ]] || fail "the typed sync's screen: $shown"
fi

if runs path; then
step "writes while the service is away"
# The service goes away: writes are kept locally, the sync fails with the
# volume's failure word, and the files stay readable.
stop_service
printf 'written offline\n' >"$work/offline.txt"
cp "$work/offline.txt" "$volume/offline.txt" || fail "writing while the service is stopped"
on one sync >"$work/offline.out" 2>"$work/offline.err" && fail "sync passed with the service stopped"
[[ $(json '["pendingCount"]' <"$work/offline.out") -gt 0 ]] || fail "offline changes not pending: $(cat "$work/offline.out")"
[[ $(json '["failure"]' <"$work/offline.out") != None ]] || fail "an offline sync gave no failure word"
grep -q "still waiting to be published: " "$work/offline.err" ||
  fail "offline sync: $(cat "$work/offline.err")"
# The status shows this computer's part and says the account's is missing.
offline=$(on one status 2>"$work/offline-status.err") || fail "status with the service stopped failed"
[[ $(json '["accountPart"]' <<<"$offline") == unavailable ]] || fail "offline status: $offline"
[[ $(json '["volume"]["pendingCount"]' <<<"$offline") -gt 0 ]] || fail "offline status lost the pending count"
grep -q "could not be reached" "$work/offline-status.err" ||
  fail "offline status gave no note: $(cat "$work/offline-status.err")"
cmp -s "$work/offline.txt" "$volume/offline.txt" || fail "an offline write did not read back"

step "the kept writes published"
# Back again: the kept writes are published.
start_devservice "$service" 8793
synced=$(on one sync 2>"$work/sync.err") || fail "sync after the service returned: $(cat "$work/sync.err")"
[[ $(json '["pendingCount"]' <<<"$synced") == 0 ]] || fail "the kept writes were not published: $synced"
[[ $(json '["failure"]' <<<"$synced") == None ]] || fail "the failure stayed after publishing: $synced"

step "shell redirects rewriting published files"
# Shell redirects rewrite published files in place (an open with O_TRUNC):
# a shorter version keeps nothing of the old tail, and ": >" empties.
printf 'abcdefghij' >"$volume/rewritten.txt" || fail "writing rewritten.txt"
printf 'to be emptied\n' >"$volume/emptied.txt" || fail "writing emptied.txt"
synced=$(on one sync 2>"$work/sync.err") || fail "sync of the files to rewrite: $(cat "$work/sync.err")"
printf 'AB' >"$work/rewritten.txt"
printf 'AB' >"$volume/rewritten.txt" || fail "rewriting rewritten.txt"
: >"$volume/emptied.txt" || fail "emptying emptied.txt"
cmp -s "$work/rewritten.txt" "$volume/rewritten.txt" ||
  fail "a shorter rewrite kept the old tail: $(od -c "$volume/rewritten.txt" | head -2)"
[[ $(stat -c %s "$volume/emptied.txt") == 0 ]] || fail "emptied.txt kept $(stat -c %s "$volume/emptied.txt") bytes"

fi

if runs rewrites; then
step "the part's own published file"
# In a part of its own, the published file the second rewrite below
# replaces is written first.
if [[ -n $part ]]; then
  head -c 300000 /dev/urandom >"$work/big.bin"
  mkdir "$volume/Docs" || fail "mkdir in the volume"
  cp "$work/big.bin" "$volume/Docs/big.bin" || fail "copying into the volume"
fi
step "a program saving in place, and kills before its close"
# A program saving in place (an open that truncates, as a shell's ">" or
# most editors do) holds the file open with part of its new bytes
# written: that computer sees the rewrite, while a sync publishes nothing
# and another installation reads the version the file had. It then
# rewrites a second file past what the volume gathers (17 MiB, the kernel
# made to send them), and the daemon is killed before either close: the
# next mount holds the first file's previous version, nothing to publish
# of it, while the second holds a beginning that sync names as still
# being written when Riduve stopped; the other installation (and the
# second computer below, recovered afresh) still read both versions they
# had. Written anew, the second goes out.
head -c 200000 /dev/urandom >"$work/notes.bin"
cp "$work/notes.bin" "$volume/notes.bin" || fail "writing notes.bin"
on one sync >/dev/null 2>"$work/sync.err" || fail "sync of notes.bin: $(cat "$work/sync.err")"
on reader recover <<<"$phrase" >/dev/null 2>"$work/recover.err" || fail "recover of the reader: $(cat "$work/recover.err")"
reader=$(on reader mount 2>"$work/mount.err") || fail "mount of the reader: $(cat "$work/mount.err")"
cmp -s "$work/notes.bin" "$reader/notes.bin" || fail "the reader did not read notes.bin"
"$python" - "$volume/notes.bin" "$volume/Docs/big.bin" "$work/held" "$work/go" "$work/past" <<'PY' &
import ctypes, os, sys, time
libc = ctypes.CDLL(None)
libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_longlong, ctypes.c_longlong, ctypes.c_uint]
with open(sys.argv[1], "wb") as saved:
    saved.write(os.urandom(100000))
    saved.flush()
    open(sys.argv[3], "w").close()
    while not os.path.exists(sys.argv[4]):
        time.sleep(0.05)
    with open(sys.argv[2], "wb") as large:
        for _ in range(17):
            large.write(os.urandom(1 << 20))
        large.flush()
        # Written back without a close or an fsync (WAIT_BEFORE, WRITE, WAIT_AFTER).
        libc.sync_file_range(large.fileno(), 0, 0, 7)
        open(sys.argv[5], "w").close()
        time.sleep(300)
PY
writer=$!
# Waits (at most a minute) for the writer to get to `$1`.
writer_at() {
  for _ in $(seq 600); do
    [[ -e $1 ]] && return 0
    kill -0 $writer 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# Kills the volume's daemon while program $2 writes in it (named $1 in
# what fails), ends the program once the mount is gone, and mounts again.
kill_writing() {
  pkill -KILL -f "riduve-fs $volume " || fail "no daemon to kill ($1)"
  wait_unmounted "$volume" || fail "the volume stayed mounted after its daemon was killed ($1)"
  kill $2 2>/dev/null
  wait $2 2>/dev/null
  [[ $(on one mount 2>"$work/mount.err") == "$volume" ]] || fail "mounting after the kill ($1): $(cat "$work/mount.err")"
}
writer_at "$work/held" || fail "the rewrite of notes.bin did not get going"
[[ $(stat -c %s "$volume/notes.bin") == 100000 ]] || fail "the rewriting computer does not see its rewrite"
synced=$(on one sync 2>"$work/sync.err") || fail "sync while notes.bin is rewritten: $(cat "$work/sync.err")"
[[ $(json '["pendingCount"]' <<<"$synced") == 0 ]] || fail "the open rewrite is pending: $synced"
on reader sync >/dev/null 2>"$work/sync.err" || fail "the reader's sync: $(cat "$work/sync.err")"
cmp -s "$work/notes.bin" "$reader/notes.bin" ||
  fail "the reader read notes.bin as $(stat -c %s "$reader/notes.bin") bytes while it was rewritten"
touch "$work/go"
writer_at "$work/past" || fail "the rewrite of Docs/big.bin did not get past 8 MiB"
kill_writing rewrite $writer
pgrep -f -- "$work/past" >/dev/null && fail "the rewriting program outlived its kill"
cmp -s "$work/notes.bin" "$volume/notes.bin" ||
  fail "notes.bin holds $(stat -c %s "$volume/notes.bin") bytes after the kill, not the version it had"
on one sync >"$work/sync.out" 2>"$work/sync.err" && fail "sync passed with a rewrite cut short"
[[ $(json '["pendingCount"]' <"$work/sync.out") == 1 ]] || fail "pending after the rewrite's kill: $(cat "$work/sync.out")"
grep -q "Docs/big.bin was still being written when Riduve stopped" "$work/sync.err" ||
  fail "sync named the rewrite cut short as: $(cat "$work/sync.err")"
on reader sync >/dev/null 2>"$work/sync.err" || fail "the reader's sync after the kill: $(cat "$work/sync.err")"
cmp -s "$work/notes.bin" "$reader/notes.bin" ||
  fail "the reader read notes.bin as $(stat -c %s "$reader/notes.bin") bytes after the kill"
cmp -s "$work/big.bin" "$reader/Docs/big.bin" ||
  fail "the reader read Docs/big.bin as $(stat -c %s "$reader/Docs/big.bin") bytes after the kill"
cp "$work/big.bin" "$volume/Docs/big.bin" || fail "writing Docs/big.bin anew"
synced=$(on one sync 2>"$work/sync.err") || fail "sync of Docs/big.bin written anew: $(cat "$work/sync.err")"
[[ $(json '["pendingCount"]' <<<"$synced") == 0 ]] || fail "pending after Docs/big.bin was written anew: $synced"

step "an appender with an fsync every 0.2 s"
# A program appends a line to a published file with an fsync every 0.2 s:
# a sync beside it publishes the file as it was when the sync began (or
# newer) and ends, blaming nothing; the reader reads at least those bytes,
# a beginning of the file.
printf 'line -1\n' >"$volume/appended.log" || fail "writing appended.log"
printf 'head\n' >"$volume/held.log" || fail "writing held.log"
on one sync >/dev/null 2>"$work/sync.err" || fail "sync of appended.log: $(cat "$work/sync.err")"
"$python" - "$volume/appended.log" "$work/appending" "$work/append-stop" <<'PY' &
import os, sys, time
appended = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
n = 0
while not os.path.exists(sys.argv[3]):
    os.write(appended, b"line %d\n" % n)
    os.fsync(appended)
    n += 1
    if n == 5:
        open(sys.argv[2], "w").close()
    time.sleep(0.2)
os.close(appended)
PY
writer=$!
writer_at "$work/appending" || fail "the program appending to appended.log did not get going"
before=$(stat -c %s "$volume/appended.log")
on one sync >"$work/sync.out" 2>"$work/sync.err" ||
  fail "sync beside a program appending to its file: $(cat "$work/sync.err")"
grep -q "publishing them failed" "$work/sync.err" && fail "sync blamed publishing for a file that kept changing"
on reader sync >/dev/null 2>"$work/sync.err" || fail "the reader's sync beside the appending program: $(cat "$work/sync.err")"
read_back=$(stat -c %s "$reader/appended.log")
((read_back >= before)) || fail "the reader read $read_back bytes of appended.log, fewer than the $before the sync began with"
cmp -s -n "$read_back" "$reader/appended.log" "$volume/appended.log" ||
  fail "the reader's appended.log is not a beginning of the file"
touch "$work/append-stop"
wait $writer || fail "the appending program failed"
on one sync >/dev/null 2>"$work/sync.err" || fail "sync once the appending program closed: $(cat "$work/sync.err")"
on reader sync >/dev/null 2>&1
cmp -s "$reader/appended.log" "$volume/appended.log" || fail "the reader read another appended.log after its close"
step "an appender without an fsync holding its file"
# Another program appends without an fsync and holds its file open, the
# bytes in the kernel's pages: the sync has the kernel send them to the
# volume first, and a file appended to without a cut goes out at the sync.
"$python" - "$volume/held.log" "$work/held-written" "$work/held-stop" <<'PY' &
import os, sys, time
with open(sys.argv[1], "ab") as held:
    held.write(b"h" * 100000)
    held.flush()
    open(sys.argv[2], "w").close()
    while not os.path.exists(sys.argv[3]):
        time.sleep(0.1)
PY
writer=$!
writer_at "$work/held-written" || fail "the program holding held.log did not write"
on one sync >"$work/sync.out" 2>"$work/sync.err" || fail "sync beside unsent writes: $(cat "$work/sync.err")"
on reader sync >/dev/null 2>&1
[[ $(stat -c %s "$reader/held.log") == 100005 ]] ||
  fail "the bytes held by the kernel did not go out at the sync: the reader read $(stat -c %s "$reader/held.log"); $(cat "$work/sync.out")"
touch "$work/held-stop"
wait $writer || fail "the program holding held.log failed"
on one sync >/dev/null 2>"$work/sync.err" || fail "sync once held.log was closed: $(cat "$work/sync.err")"
on reader sync >/dev/null 2>&1
[[ $(stat -c %s "$reader/held.log") == 100005 ]] || fail "the reader read held.log as $(stat -c %s "$reader/held.log") bytes"
step "a shell's redirects that close a duplicate"
# A shell's "cmd > file" closes the descriptor it opened before cmd
# writes, and a child the writer starts closes its copy when it exits:
# neither ends the rewrite. Held open with part of its new bytes sent (the
# child's close sent them), the file is named as still being written,
# keeps for the other installation the version it had, and keeps it
# through a kill of the daemon.
printf 'the version it had\n' >"$work/shell.txt"
cp "$work/shell.txt" "$volume/shell.txt" || fail "writing shell.txt"
on one sync >/dev/null 2>"$work/sync.err" || fail "sync of shell.txt: $(cat "$work/sync.err")"
(
  printf 'part 1\n'
  /bin/true
  touch "$work/shell-sent"
  exec sleep 300
) >"$volume/shell.txt" &
shell=$!
for _ in $(seq 600); do [[ -e $work/shell-sent ]] && break; sleep 0.1; done
[[ -e $work/shell-sent ]] || fail "the shell's rewrite of shell.txt did not get going"
[[ $(volume_writing one) == "['shell.txt']" ]] || fail "shell.txt is not named as being written: $(volume_writing one)"
synced=$(on one sync 2>"$work/sync.err") || fail "sync while shell.txt is rewritten: $(cat "$work/sync.err")"
[[ $(json '["pendingCount"]' <<<"$synced") == 0 ]] || fail "the shell's open rewrite is pending: $synced"
on reader sync >/dev/null 2>"$work/sync.err" || fail "the reader's sync: $(cat "$work/sync.err")"
cmp -s "$work/shell.txt" "$reader/shell.txt" || fail "the reader read shell.txt as: $(cat "$reader/shell.txt")"
kill_writing shell $shell
cmp -s "$work/shell.txt" "$volume/shell.txt" || fail "shell.txt after the kill: $(cat "$volume/shell.txt")"

step "a writer that fsyncs, cuts and saves"
# A program appends to its file and fsyncs, then cuts part of what it
# appended (in place: durable at its close), while the upload sends the
# version it fsynced; it then begins a save (a cut below what it opened
# the file with) and the daemon is killed: the file holds the version
# the fsync answered for, whole, not the cut made ahead of its close and
# marked damaged.
head -c 300000 /dev/urandom >"$work/cut.bin"
head -c 100000 "$work/cut.bin" >"$volume/cut.bin" || fail "writing cut.bin"
on one sync >/dev/null 2>"$work/sync.err" || fail "sync of cut.bin: $(cat "$work/sync.err")"
control log/clear '{}' >/dev/null
"$python" - "$volume/cut.bin" "$work/cut.bin" "$work/cut-made" "$work/cut-go" "$work/cut-saving" <<'PY' &
import os, sys, time
data = open(sys.argv[2], "rb").read()
fd = os.open(sys.argv[1], os.O_RDWR)
os.pwrite(fd, data[100000:], 100000)
os.fsync(fd)
os.ftruncate(fd, 200000)
open(sys.argv[3], "w").close()
while not os.path.exists(sys.argv[4]):
    time.sleep(0.05)
os.ftruncate(fd, 50000)
os.pwrite(fd, b"new" * 1000, 40000)
open(sys.argv[5], "w").close()
time.sleep(300)
PY
writer=$!
writer_at "$work/cut-made" || fail "the cut of cut.bin did not get made"
for _ in $(seq 600); do
  [[ $(uploads_of 300000) -ge 1 ]] && break
  sleep 0.1
done
[[ $(uploads_of 300000) -ge 1 ]] || fail "the upload did not send the version of cut.bin its writer fsynced"
touch "$work/cut-go"
writer_at "$work/cut-saving" || fail "the save of cut.bin did not get going"
kill_writing cut $writer
cmp -s "$work/cut.bin" "$volume/cut.bin" ||
  fail "cut.bin holds $(stat -c %s "$volume/cut.bin") bytes after the kill, not the version its writer fsynced"
synced=$(on one sync 2>"$work/sync.err") || fail "sync after the cut's kill: $(cat "$work/sync.err")"

# "cmd > file; riduve-account sync" publishes the new version every time,
# though the kernel's release of the file, which ends the rewrite, may
# reach the volume after the sync was asked.
for n in 1 2 3 4 5; do
  printf 'version %s\n' $n >"$volume/shell.txt" || fail "rewriting shell.txt ($n)"
  synced=$(on one sync 2>"$work/sync.err") || fail "sync after rewriting shell.txt ($n): $(cat "$work/sync.err")"
  [[ $(json '["pendingCount"]' <<<"$synced") == 0 ]] || fail "shell.txt left pending ($n): $synced"
  on reader sync >/dev/null 2>"$work/sync.err" || fail "the reader's sync ($n): $(cat "$work/sync.err")"
  [[ $(cat "$reader/shell.txt") == "version $n" ]] || fail "the reader read shell.txt as: $(cat "$reader/shell.txt") ($n)"
done
on reader unmount 2>"$work/unmount.err" || fail "unmount of the reader: $(cat "$work/unmount.err")"
fi

if runs limits; then
step "a file past the largest size"
# A file grown past the largest size a file may have can never be
# uploaded: the file written after it still is, and sync and status name
# it; once it is gone, nothing is pending.
truncate -s 2000000000 "$volume/huge.img" || fail "growing huge.img"
printf 'after the huge file\n' >"$work/after-huge.txt"
cp "$work/after-huge.txt" "$volume/after-huge.txt" || fail "writing after-huge.txt"
on one sync >"$work/huge.out" 2>"$work/huge.err" && fail "sync passed with a file too large to upload"
grep -q "too large to upload (more than 1000000000 bytes): huge.img" "$work/huge.err" ||
  fail "sync did not name the file too large: $(cat "$work/huge.err")"
[[ $(json '["pendingCount"]' <"$work/huge.out") == 1 ]] || fail "more than huge.img stayed pending: $(cat "$work/huge.out")"
[[ $(on one status | json '["volume"]["tooLarge"]') == "['huge.img']" ]] ||
  fail "status does not name the file too large: $(on one status)"
rm "$volume/huge.img" || fail "removing huge.img"
synced=$(on one sync 2>"$work/sync.err") || fail "sync after removing huge.img: $(cat "$work/sync.err")"
[[ $(json '["pendingCount"]' <<<"$synced") == 0 ]] || fail "pending after removing huge.img: $synced"
[[ $(json '.get("tooLarge")' <<<"$synced") == None ]] || fail "a removed file is still too large: $synced"

step "an upload the service cannot say it saved"
# While the service cannot say whether it saved an upload (its result
# queries are not admitted), the upload is kept; sync asks for a minute,
# then names its file, as status does; once the service answers, a sync
# publishes it.
control fault '{"match":{"purpose":"result"},"count":1000,"action":{"outcome":"not-admitted"}}' >/dev/null
printf 'kept until the service answers\n' >"$work/ledger.txt"
cp "$work/ledger.txt" "$volume/ledger.txt" || fail "writing ledger.txt"
on one sync >"$work/unconfirmed.out" 2>"$work/unconfirmed.err" && fail "sync passed with no answer from the service"
grep -q "has not said within a minute whether it saved ledger.txt" "$work/unconfirmed.err" ||
  fail "sync did not name the unconfirmed upload: $(cat "$work/unconfirmed.err")"
grep -q "publishing them failed" "$work/unconfirmed.err" &&
  fail "sync told an answer the service owes as a failure: $(cat "$work/unconfirmed.err")"
[[ $(on one status | json '["volume"]["unconfirmed"]') == "['ledger.txt']" ]] ||
  fail "status does not name the unconfirmed upload: $(on one status)"
control faults/clear '{}' >/dev/null
# A retry pass the daemon began before the faults went may still end with
# them, and a sync joins a running pass for its outcome: one more sync.
synced=$(on one sync 2>"$work/sync.err") || synced=$(on one sync 2>"$work/sync.err") ||
  fail "sync once the service answers: $(cat "$work/sync.err")"
[[ $(json '["pendingCount"]' <<<"$synced") == 0 && $(json '.get("unconfirmed")' <<<"$synced") == None ]] ||
  fail "the answered upload is still pending: $synced"
cmp -s "$work/ledger.txt" "$volume/ledger.txt" || fail "ledger.txt did not read back"

step "kills while the service holds a publication"
# The daemon is killed while the service holds its publication, before or
# after it takes effect. Its mount goes away with it; the next mount takes
# up the journal's attempt: the file's content is uploaded once.
for hold in before after; do
  head -c 100000 /dev/urandom >"$work/crash-$hold.bin"
  control log/clear '{}' >/dev/null
  hold_publication $hold
  cp "$work/crash-$hold.bin" "$volume/crash-$hold.bin" || fail "writing crash-$hold.bin"
  # This sync ends with the daemon, unanswered.
  on one sync >/dev/null 2>&1 &
  syncing=$!
  wait_held || { fail "no publication was held ($hold)"; continue; }
  pkill -KILL -f "riduve-fs $volume " || fail "no daemon to kill ($hold)"
  wait_unmounted "$volume" || fail "the volume stayed mounted after its daemon was killed ($hold)"
  wait $syncing && fail "a sync passed though its daemon was killed ($hold)"
  control release '{}' >/dev/null
  [[ $(on one mount 2>"$work/mount.err") == "$volume" ]] ||
    { fail "mounting after the kill ($hold): $(cat "$work/mount.err")"; break; }
  synced=$(on one sync 2>"$work/sync.err") || fail "sync after the kill ($hold): $(cat "$work/sync.err")"
  [[ $(json '["pendingCount"]' <<<"$synced") == 0 ]] || fail "pending after the kill ($hold): $synced"
  [[ $(uploads_of 100000) == 1 ]] || fail "crash-$hold.bin was uploaded $(uploads_of 100000) times"
  [[ $(ls "$volume" | grep -c "^crash-$hold") == 1 ]] || fail "crash-$hold.bin is not in the volume once"
  cmp -s "$work/crash-$hold.bin" "$volume/crash-$hold.bin" || fail "crash-$hold.bin did not read back"
done

step "a file moved over another while the account is full"
# The account has no room for the moved file's content, which goes out as
# the next version of the file it replaced: until room returns, another
# computer sees both files as they were before the move, never neither;
# then the moved file under the replaced one's name.
printf 'the report, as last saved\n' >"$volume/report.txt"
head -c 20000 /dev/urandom >"$work/draft.bin"
cp "$work/draft.bin" "$volume/draft.bin" || fail "writing draft.bin"
on one sync >/dev/null 2>"$work/sync.err" || fail "sync of draft.bin: $(cat "$work/sync.err")"
account=$(on one status | json '["account"]')
control grant "{\"account\":\"$account\",\"allowance\":1,\"end\":4000000000}" >/dev/null
mv "$volume/draft.bin" "$volume/report.txt" || fail "moving draft.bin over report.txt"
on one sync >/dev/null 2>"$work/full.err" && fail "sync passed on a full account"
grep -q "over the storage quota" "$work/full.err" || fail "sync on a full account: $(cat "$work/full.err")"
on looker recover <<<"$phrase" >/dev/null 2>"$work/recover.err" || fail "recover of the looker: $(cat "$work/recover.err")"
looker=$(on looker mount 2>"$work/mount.err") || fail "mount of the looker: $(cat "$work/mount.err")"
on looker sync >/dev/null 2>"$work/sync.err" || fail "the looker's sync: $(cat "$work/sync.err")"
cmp -s "$work/draft.bin" "$looker/draft.bin" ||
  fail "while the account was full the account held no version of draft.bin: $(ls -l "$looker")"
on looker unmount 2>"$work/unmount.err" || fail "unmount of the looker: $(cat "$work/unmount.err")"
control grant "{\"account\":\"$account\",\"allowance\":1000000000,\"end\":4000000000}" >/dev/null
on one sync >/dev/null 2>"$work/sync.err" || fail "sync once the account has room: $(cat "$work/sync.err")"
fi

if runs copies; then
step "kills during a large copy"
# The daemon is killed during a large copy, early, midway and once the
# copy has closed its file and the volume no longer names it as being
# written (the kernel's release of the copy's open, which may come after
# its close returned, ends a new file's writes): it ends (no thread of it
# is left waiting for itself), its mount goes, the next mount serves
# again, what an fsync returned for, or what was closed so, reads back,
# and a sync publishes what was pending. Of
# a copy killed midway, what was installed (ahead of its close, for the
# upload) is the beginning of the file, and the file is damaged, never
# published as it stands; removing it is the way out.
head -c 8000000 /dev/urandom >"$work/large.bin"
for at in 1000000 4000000 closed; do
  head -c 100000 /dev/urandom >"$work/fsynced-$at.bin"
  dd if="$work/fsynced-$at.bin" of="$volume/fsynced-$at.bin" conv=fsync status=none ||
    fail "writing fsynced-$at.bin"
  if [[ $at == closed ]]; then
    timeout 300 cp "$work/large.bin" "$volume/large-$at.bin" &
  else
    # The copy's first $at bytes, the rest held back until its daemon is
    # killed: a copy that ended first would prove nothing.
    mkfifo "$work/rest-$at"
    { head -c $at "$work/large.bin"; timeout 300 head -n 1 "$work/rest-$at" >/dev/null; tail -c +$((at + 1)) "$work/large.bin"; } |
      timeout 300 dd of="$volume/large-$at.bin" bs=64k status=none &
  fi
  copying=$!
  if [[ $at == closed ]]; then
    wait $copying || fail "copying large-$at.bin"
    for _ in $(seq 1200); do
      [[ $(volume_writing one) == "[]" ]] && break
      sleep 0.1
    done
    [[ $(volume_writing one) == "[]" ]] || fail "the closed copy is still named as being written"
  else
    until [[ $(stat -c %s "$volume/large-$at.bin" 2>/dev/null || echo 0) -ge $at ]]; do
      kill -0 $copying 2>/dev/null || { fail "the copy ended before $at bytes"; break; }
    done
  fi
  daemon=$(pgrep -f "riduve-fs $volume ") || { fail "no daemon to kill ($at)"; break; }
  kill -KILL $daemon
  # The process ends (all its threads), the mount goes with it.
  timeout 120 tail --pid=$daemon -f /dev/null || fail "the killed daemon did not end ($at)"
  wait_unmounted "$volume" || fail "the volume stayed mounted after its daemon was killed ($at)"
  [[ $at == closed ]] || { echo go >"$work/rest-$at"; wait $copying && fail "a copy passed though its daemon was killed ($at)"; }
  [[ $(on one mount 2>"$work/mount.err") == "$volume" ]] ||
    { fail "mounting after the kill ($at): $(cat "$work/mount.err")"; break; }
  cmp -s "$work/fsynced-$at.bin" "$volume/fsynced-$at.bin" || fail "fsynced-$at.bin did not read back ($at)"
  if [[ $at == closed ]]; then
    cmp -s "$work/large.bin" "$volume/large-$at.bin" || fail "a closed copy did not read back"
  elif [[ -e $volume/large-$at.bin ]]; then
    left=$(stat -c %s "$volume/large-$at.bin")
    cmp -s -n "$left" "$work/large.bin" "$volume/large-$at.bin" ||
      fail "the killed copy is not the beginning of large.bin ($at)"
    damaged=$(on one status | json '["volume"].get("damaged", [])')
    [[ $damaged == "[]" || $damaged == "['large-$at.bin']" ]] || fail "damaged after the kill ($at): $damaged"
    if [[ $damaged != "[]" ]]; then
      on one sync >/dev/null 2>"$work/sync.err" && fail "sync passed with the killed copy damaged ($at)"
      grep -q "large-$at.bin was still being written when Riduve stopped" "$work/sync.err" ||
        fail "sync named the killed copy ($at) as: $(cat "$work/sync.err")"
    fi
    rm "$volume/large-$at.bin" || fail "removing the killed copy ($at)"
  fi
  synced=$(on one sync 2>"$work/sync.err") || fail "sync after the kill ($at): $(cat "$work/sync.err")"
  [[ $(json '["pendingCount"]' <<<"$synced") == 0 ]] || fail "pending after the kill ($at): $synced"
done
fi

if runs full; then
step "a small tmpfs as the data folder"
# An installation whose data folder is a small tmpfs fills it (the service
# holds the publication, so no upload frees anything meanwhile): a copy
# ends with ENOSPC; removing files in the volume makes room, a new copy
# works and a sync publishes, with nothing done outside the volume. The
# second computer reads it back below. Skipped where no tmpfs can be made.
full="$work/real/full"
filled=
if small_disk full 48m; then
  # A complete file whose pages fit (about 1.4 times its bytes) but whose
  # upload then has no room waits for it: sync fails naming it and the room
  # it lacks, and status lists it, until it is removed.
  room=$(df -B1 --output=avail "$full" | tail -1)
  head -c $(((room - 9000000) * 10 / 16)) /dev/urandom >"$work/waiting.bin"
  cp "$work/waiting.bin" "$spot/waiting.bin" || fail "a file that fits on the small disk was refused"
  on full sync >/dev/null 2>"$work/sync.err" && fail "sync published a file with no room for its upload"
  grep -q "waiting.bin waits for room on this computer's disk: its upload needs about [0-9]* MB more free space" \
    "$work/sync.err" || fail "sync did not name the file waiting for room: $(cat "$work/sync.err")"
  [[ $(on full status | json '["volume"]["waitingForSpace"]["path"]') == waiting.bin ]] ||
    fail "status does not list the file waiting for room: $(on full status)"
  # A copy the full disk then refuses is damaged beside it: sync and unmount
  # name both, each with what to do, and the log names neither.
  head -c 40000000 /dev/urandom >"$work/refused.bin"
  cp "$work/refused.bin" "$spot/refused.bin" 2>/dev/null && fail "a copy larger than the small disk passed"
  on full sync >/dev/null 2>"$work/sync.err" && fail "sync passed with a file waiting for room and a refused one"
  for said in "waiting.bin waits for room on this computer's disk" "so not published: refused.bin; write it again"; do
    grep -q "$said" "$work/sync.err" || fail "sync on a full disk did not say \"$said\": $(cat "$work/sync.err")"
  done
  on full unmount 2>"$work/unmount.err" && fail "unmount passed with a file waiting for room"
  for said in "The volume stays mounted: waiting.bin waits for room on this computer's disk" \
    "so not published: refused.bin; write it again"; do
    grep -q "$said" "$work/unmount.err" || fail "unmount on a full disk did not say \"$said\": $(cat "$work/unmount.err")"
  done
  grep -q "Run riduve-account sync to publish them" "$work/unmount.err" &&
    fail "unmount sent the user to a sync that cannot publish: $(cat "$work/unmount.err")"
  logs="$work/real/full/.local/state/riduve"
  if [[ ! -S /dev/log ]]; then
    grep -q "not published: 1 file" "$logs/riduve-account.log" ||
      fail "the log does not count the refused file: $(tail -4 "$logs/riduve-account.log")"
    grep -E "waiting\.bin|refused\.bin" "$logs"/*.log && fail "a log names files of the volume"
  fi
  rm "$spot/waiting.bin" "$spot/refused.bin" || fail "removing the files waiting for room and refused"
  head -c 6000000 /dev/urandom >"$work/fill.bin"
  hold_publication before
  for n in $(seq 12); do cp "$work/fill.bin" "$spot/fill-$n.bin" 2>"$work/fill.err" || break; done
  grep -q "No space left on device" "$work/fill.err" || fail "the data folder never filled: $(cat "$work/fill.err")"
  # The refused copy, whatever it holds, is not published as it stands.
  [[ $(on full status | json '["volume"].get("damaged")') == "['fill-$n.bin']" ]] ||
    fail "the refused copy is not named damaged: $(on full status)"
  rm "$spot"/fill-*.bin || fail "removing files on a full disk"
  head -c 5000000 /dev/urandom >"$work/after-full.bin"
  cp "$work/after-full.bin" "$spot/after-full.bin" || fail "a copy after the removals"
  control release '{}' >/dev/null
  control faults/clear '{}' >/dev/null
  synced=$(on full sync 2>"$work/sync.err") || fail "sync after a full disk: $(cat "$work/sync.err")"
  [[ $(json '["pendingCount"]' <<<"$synced") == 0 ]] || fail "pending after a full disk: $synced"
  on full unmount 2>"$work/unmount.err" || fail "unmount after a full disk: $(cat "$work/unmount.err")"
  umount "$full" || fail "the small disk stayed mounted"
  filled=1
fi
fi

if runs appenders; then
# Programs appending to a log never make another program's look at it
# wait, with room on the disk and below the space kept for removals: a
# shell loop appends a line every 50 ms (each line a child closing its
# copy of the loop's descriptor) and a program appends and fsyncs one
# every 50 ms, while a third program stats the file, opens and closes it
# (to read, and to read and write) and lists its folder, again and again.
# Every look answers (the bound of each round only catches a hang), and
# what each appender was told of each of its lines is what the file holds:
# a line it was told was written is there once, in its order, one it was
# told was refused is not. The data folder is a small tmpfs, filled from
# outside the volume to go below the space kept for removals. Skipped
# where no tmpfs can be made.
step "looks beside programs appending to a log"
small="$work/real/appenders"
if small_disk appenders 64m; then
  mkdir "$spot/logs" || fail "mkdir in the volume"
  printf 'first\n' >"$spot/logs/app.log" || fail "writing app.log"
  on appenders sync >/dev/null 2>"$work/sync.err" || fail "sync of app.log: $(cat "$work/sync.err")"
  : >"$work/sh.told"
  (
    n=0
    while [[ ! -e $work/stop ]]; do
      n=$((n + 1))
      if /bin/echo "sh $n" 2>/dev/null; then echo "sh $n ok" >>"$work/sh.told"; else echo "sh $n refused" >>"$work/sh.told"; fi
      sleep 0.05
    done
  ) >>"$spot/logs/app.log" 2>/dev/null &
  shell_appender=$!
  "$python" - "$spot/logs/app.log" "$work/stop" "$work/py.told" <<'PY' &
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
with open(sys.argv[3], "w", buffering=1) as told:
    n = 0
    while not os.path.exists(sys.argv[2]):
        n += 1
        try:
            os.write(fd, b"py %d\n" % n)
            os.fsync(fd)
            told.write("py %d ok\n" % n)
        except OSError as error:
            told.write("py %d refused %s\n" % (n, error.errno))
        time.sleep(0.05)
    try:
        os.close(fd)
    except OSError:
        pass
PY
  python_appender=$!
  # One round of looks: 200 stats, 200 opens to read and 200 to read and
  # write (each closed at once), 50 listings; prints the slowest of each.
  looks() {
    timeout 300 "$python" - "$spot/logs/app.log" <<'PY'
import os, sys, time
path = sys.argv[1]
slowest = {}
def look(kind, call):
    start = time.monotonic()
    call()
    slowest[kind] = max(slowest.get(kind, 0), time.monotonic() - start)
for n in range(200):
    look("stat", lambda: os.stat(path))
    look("open to read", lambda: os.close(os.open(path, os.O_RDONLY)))
    look("open to read and write", lambda: os.close(os.open(path, os.O_RDWR)))
    if n % 4 == 0:
        look("listing", lambda: os.listdir(os.path.dirname(path)))
    time.sleep(0.01)
print(", ".join("%s %.3f s" % item for item in sorted(slowest.items())))
PY
  }
  for _ in $(seq 1200); do
    [[ -s $work/py.told && -s $work/sh.told ]] && break
    sleep 0.1
  done
  slowest=$(looks) || fail "looks at a file two programs append to did not end (room on the disk): $slowest"
  echo "looks beside two appenders, the slowest of each: $slowest"
  # Below the space kept for removals: the appenders' lines are refused
  # from now on, and the looks still answer.
  room=$(df -B1 --output=avail "$small" | tail -1)
  head -c $((room - 4000000)) /dev/zero >"$small/ballast" 2>/dev/null
  refused_before=$(grep -c refused "$work/py.told")
  for _ in $(seq 1200); do
    [[ $(grep -c refused "$work/py.told") -gt $refused_before ]] && break
    sleep 0.1
  done
  slowest=$(looks) || fail "looks at a file two programs append to did not end (below the reserve): $slowest"
  echo "looks beside two refused appenders, the slowest of each: $slowest"
  rm -f "$small/ballast"
  touch "$work/stop"
  wait $shell_appender $python_appender
  on appenders sync >/dev/null 2>"$work/sync.err" || fail "sync after the appenders: $(cat "$work/sync.err")"
  cp "$spot/logs/app.log" "$work/app.log"
  "$python" - "$work/app.log" "$work/sh.told" "$work/py.told" <<'PY' || fail "app.log does not hold what its appenders were told"
import sys
lines = open(sys.argv[1]).read().splitlines()
bad = []
if lines[:1] != ["first"]:
    bad.append("it does not begin with its first line")
for told in sys.argv[2:]:
    answers = [line.split() for line in open(told)]
    who = answers[0][0] if answers else ""
    ok = ["%s %s" % (a[0], a[1]) for a in answers if a[2] == "ok"]
    refused = {"%s %s" % (a[0], a[1]) for a in answers if a[2] == "refused"}
    held = [line for line in lines if line.split()[0] == who]
    missing = [line for line in ok if line not in held]
    kept = [line for line in held if line in refused]
    if missing:
        bad.append("%d lines %s was told were written are missing (%s...)" % (len(missing), who, missing[0]))
    if kept:
        bad.append("%d lines %s was told were refused are there (%s...)" % (len(kept), who, kept[0]))
    if held != [line for line in held if line in ok] or held != ok:
        if not missing and not kept:
            bad.append("%s's lines are out of order or repeated" % who)
    if not refused:
        bad.append("none of %s's lines was refused below the reserve" % who)
for line in bad:
    print(line)
sys.exit(1 if bad else 0)
PY
  on appenders unmount 2>"$work/unmount.err" || fail "unmount of the small disk: $(cat "$work/unmount.err")"
  umount "$small" || fail "the small disk stayed mounted"
  appended=1
fi
fi

if runs refusals; then
step "refusals on a small disk: a damaged file, an emptying, a refused write-back, a database"
# On a small tmpfs as the data folder, which another program fills from
# outside the volume: what a close or fsync answered for is kept and what
# was refused never reads back. A save whose last release comes after
# another program filled the disk is installed in the room its close
# found, and a damaged file grown through its descriptor and written
# inside its new size keeps that write, both through a kill of the
# daemon; a shell's ": > f" on a disk filled to its end says
# so, or empties the file; a writer whose write-back was refused before it
# heard of its failure reads back none of it; and a database that keeps
# its file open (SQLite in WAL mode, every commit synced, its file mapped)
# commits again once room returns, its rows exactly those it committed,
# here and on the second computer. Skipped where no tmpfs can be made.
small="$work/real/refusals"
if small_disk refusals 40m; then
  # leave BYTES: another program's file leaves BYTES free on the small
  # disk (0: filled to its end); room: it goes.
  leave() {
    rm -f "$small/ballast"
    local room
    room=$(df -B1 --output=avail "$small" | tail -1)
    if (( $1 == 0 )); then
      cat /dev/zero >"$small/ballast" 2>/dev/null
    elif (( room > $1 )); then
      head -c $((room - $1)) /dev/zero >"$small/ballast" 2>/dev/null
    fi
  }
  room() { rm -f "$small/ballast"; }
  # A program's calls on a file: each word a call, each answer printed as
  # the call's errno (0: done). Words: open-new, open-rw, write:SIZE:AT:BYTE,
  # truncate:SIZE, fsync, range (sync_file_range of the whole file, waited
  # for), read:SIZE:AT (prints what it read), close.
  calls() {
    "$python" - "$@" <<'PY'
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_longlong, ctypes.c_longlong, ctypes.c_uint]
path, fd, out = sys.argv[1], -1, []
for word in sys.argv[2:]:
    kind, *args = word.split(":")
    try:
        if kind == "open-new":
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        elif kind == "open-rw":
            fd = os.open(path, os.O_RDWR)
        elif kind == "write":
            size, at, byte = int(args[0]), int(args[1]), args[2].encode()
            done = 0
            while done < size:
                done += os.pwrite(fd, byte * min(1 << 20, size - done), at + done)
        elif kind == "truncate":
            os.ftruncate(fd, int(args[0]))
        elif kind == "fsync":
            os.fsync(fd)
        elif kind == "range":
            if libc.sync_file_range(fd, 0, 0, 1 | 2 | 4) != 0:
                raise OSError(ctypes.get_errno(), "sync_file_range")
        elif kind == "read":
            out.append("%s=%s" % (word, os.pread(fd, int(args[0]), int(args[1])).decode(errors="replace")))
            continue
        elif kind == "unkept":
            # Reads until the bytes are not all BYTE (a refusal's pages
            # go as its answer is taken), for 30 s at most.
            import time
            size, at, byte = int(args[0]), int(args[1]), args[2].encode()
            deadline = time.monotonic() + 30
            while True:
                try:
                    got = os.pread(fd, size, at)
                except OSError as error:
                    got = ("error %d" % error.errno).encode()
                if got != byte * size or time.monotonic() > deadline:
                    break
                time.sleep(0.01)
            out.append("%s=%s" % (word, got.decode(errors="replace")))
            continue
        elif kind == "close":
            os.close(fd)
        out.append("%s=0" % word)
    except OSError as error:
        out.append("%s=%s" % (word, error.errno))
print(" ".join(out))
PY
  }
  enospc=$("$python" -c 'import errno; print(errno.ENOSPC)')

  # A shell's emptying on a disk another program filled to its end: it
  # says so at its open, or empties the file (the kernel's size of the
  # file is not the volume's word: the kill below has it looked up anew).
  head -c 5000000 /dev/urandom >"$spot/big.bin" || fail "writing big.bin"
  on refusals sync >/dev/null 2>"$work/sync.err" || fail "sync of big.bin: $(cat "$work/sync.err")"
  leave 0
  if bash -c ": >'$spot/big.bin'" 2>"$work/empty.err"; then
    emptied=0
  else
    grep -q "No space left on device" "$work/empty.err" || fail "': > big.bin' failed: $(cat "$work/empty.err")"
    emptied=5000000
  fi
  room

  # A new file's save is installed at its last release, after its close
  # answered for it: a mapping of it (a loader's, a preview's) holds that
  # release back while another program fills the disk to its end. The
  # room the close found is the save's all the same: the release
  # installs it, and it outlasts the kill below.
  "$python" - "$spot/new.txt" "$small/ballast" "$work/new.txt" <<'PY' >"$work/saved.out" 2>&1 ||
import mmap, os, subprocess, sys
path, ballast, copy = sys.argv[1:]
saved = os.urandom(663)
open(copy, "wb").write(saved)
fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
os.write(fd, saved)
mapping = mmap.mmap(fd, len(saved), mmap.MAP_SHARED, mmap.PROT_READ)
os.close(fd)
subprocess.run(["sh", "-c", 'cat /dev/zero >"$0" 2>/dev/null', ballast])
assert os.statvfs(ballast).f_bavail == 0, "the disk was not filled"
mapping.close()
PY
    fail "saving new.txt: $(cat "$work/saved.out")"
  for _ in $(seq 300); do
    [[ $(volume_writing refusals) == *new.txt* ]] || break
    sleep 0.1
  done
  [[ $(volume_writing refusals) == *new.txt* ]] && fail "new.txt's last release was never installed"
  room

  # A file left damaged by a refused close, written again from its start,
  # refused again, then grown through its descriptor and written inside
  # the new size: what that close answered for outlasts a kill.
  leave 10000000
  answers=$(calls "$spot/dmg.bin" open-new write:20000000:0:A close)
  [[ $answers == *"close=$enospc"* ]] || fail "a write past the small disk was not refused: $answers"
  room
  answers=$(calls "$spot/dmg.bin" open-rw write:2000000:0:B close)
  [[ $answers == *"close=0"* ]] || fail "writing the damaged file again: $answers"
  leave 10000000
  answers=$(calls "$spot/dmg.bin" open-rw write:15000000:0:B close)
  [[ $answers == *"close=$enospc"* ]] || fail "the second write past the small disk was not refused: $answers"
  room
  answers=$(calls "$spot/dmg.bin" open-rw truncate:30000000 write:4096:29000000:G close)
  [[ $answers == *"close=0"* ]] || fail "growing the damaged file and writing inside it: $answers"
  pkill -KILL -f "riduve-fs $spot " || fail "no daemon to kill on the small disk"
  wait_unmounted "$spot" || fail "the small disk's volume stayed mounted after its daemon was killed"
  [[ $(on refusals mount 2>"$work/mount.err") == "$spot" ]] || fail "mounting after the kill: $(cat "$work/mount.err")"
  answers=$(calls "$spot/dmg.bin" open-rw read:4:29000000 close)
  [[ $answers == *"read:4:29000000=GGGG"* && $(stat -c %s "$spot/dmg.bin") == 30000000 ]] ||
    fail "a write a close answered for went with the kill: $answers, $(stat -c %s "$spot/dmg.bin") bytes"
  [[ $(stat -c %s "$spot/big.bin") == "$emptied" ]] ||
    fail "': > big.bin' on a full disk answered as it did not do: $(stat -c %s "$spot/big.bin") bytes, not $emptied"
  cmp -s "$work/new.txt" "$spot/new.txt" ||
    fail "new.txt lost the save its close answered for: $(stat -c %s "$spot/new.txt") bytes, not 663"
  rm -f "$spot/dmg.bin" "$spot/big.bin" "$spot/new.txt"

  # Below the space kept for removals, a writer's write past what a file
  # gathers is refused as the kernel sends it, before the writer hears of
  # it; the pages of a write-back refused then go once it is answered.
  head -c 8192 /dev/zero | tr '\0' K >"$spot/kept.bin"
  leave 4000000
  answers=$(calls "$spot/kept.bin" open-rw write:12000000:8192:W range write:4096:0:X range unkept:8:0:X close)
  [[ $answers == *"range=$enospc write:4096:0:X=0 range=$enospc"* ]] || fail "the write-backs were not refused: $answers"
  [[ $answers == *"unkept:8:0:X=XXXXXXXX"* ]] && fail "a refused write-back read back: $answers"
  room
  [[ $(head -c 8 "$spot/kept.bin") == KKKKKKKK ]] || fail "kept.bin lost what it kept: $(head -c 8 "$spot/kept.bin" | od -c)"

  # A database that keeps its file open: refused while the disk is below
  # the space kept for removals, it commits again once room returns.
  "$python" - "$spot/notes.db" "$small" <<'PY' >"$work/db.out" 2>&1 || fail "the database: $(cat "$work/db.out")"
import os, sqlite3, sys
path, disk = sys.argv[1], sys.argv[2]
db = sqlite3.connect(path, isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA synchronous=FULL")
db.execute("PRAGMA mmap_size=1048576")
db.execute("CREATE TABLE notes (n INTEGER PRIMARY KEY, text TEXT)")
committed, refused = [], 0
def commit(n):
    global refused
    try:
        db.execute("BEGIN")
        db.execute("INSERT INTO notes VALUES (?, ?)", (n, "x" * 3000))
        db.execute("COMMIT")
        committed.append(n)
    except sqlite3.Error:
        refused += 1
        try:
            db.execute("ROLLBACK")
        except sqlite3.Error:
            pass
for n in range(20):
    commit(n)
ballast = os.path.join(disk, "ballast")
room = os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize
with open(ballast, "wb") as filling:
    filling.write(b"\0" * max(0, room - 4000000))
for n in range(20, 60):
    commit(n)
os.remove(ballast)
for n in range(60, 80):
    commit(n)
assert refused > 0, "no commit was refused below the reserve"
assert all(n in committed for n in range(60, 80)), "commits after room returned failed: %s" % committed[-5:]
assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
rows = [n for (n,) in db.execute("SELECT n FROM notes ORDER BY n")]
assert rows == committed, "rows %s, committed %s" % (rows, committed)
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
db.close()
open(path + ".committed", "w").write(" ".join(map(str, committed)))
print("%d committed, %d refused" % (len(committed), refused))
PY
  cp "$spot/notes.db.committed" "$work/notes.committed" 2>/dev/null
  on refusals sync >/dev/null 2>"$work/sync.err" || fail "sync after the refusals: $(cat "$work/sync.err")"
  on refusals unmount 2>"$work/unmount.err" || fail "unmount of the small disk: $(cat "$work/unmount.err")"
  umount "$small" || fail "the small disk stayed mounted"
  refusals=1
fi
fi

step "a second computer reading everything back"
# A second computer joins with the phrase and reads everything back.
on two recover <<<"$phrase" >/dev/null 2>"$work/recover.err" || fail "recover: $(cat "$work/recover.err")"
second=$(on two mount 2>"$work/mount.err") || fail "mount on the second computer: $(cat "$work/mount.err")"
if runs path; then
  cmp -s "$work/big.bin" "$second/Docs/big.bin" || fail "the second computer read another big.bin"
  cmp -s "$work/hello.txt" "$second/hello.txt" || fail "the second computer read another hello.txt"
  cmp -s "$work/offline.txt" "$second/offline.txt" || fail "the second computer read another offline.txt"
  cmp -s "$work/rewritten.txt" "$second/rewritten.txt" ||
    fail "the second computer read another rewritten.txt: $(od -c "$second/rewritten.txt" | head -2)"
  [[ -f "$second/emptied.txt" && $(stat -c %s "$second/emptied.txt") == 0 ]] ||
    fail "the second computer did not read emptied.txt empty"
fi
if runs rewrites; then
  cmp -s "$work/notes.bin" "$second/notes.bin" ||
    fail "the second computer read notes.bin as $(stat -c %s "$second/notes.bin") bytes, not the version it had"
fi
if runs limits; then
  cmp -s "$work/crash-after.bin" "$second/crash-after.bin" || fail "the second computer read another crash-after.bin"
  cmp -s "$work/after-huge.txt" "$second/after-huge.txt" || fail "the second computer read another after-huge.txt"
  [[ -e "$second/huge.img" ]] && fail "the second computer has the removed huge.img"
  cmp -s "$work/draft.bin" "$second/report.txt" || fail "the second computer read another report.txt"
  [[ -e "$second/draft.bin" ]] && fail "the second computer has draft.bin, moved over report.txt"
fi
if [[ -n ${filled:-} ]]; then
  cmp -s "$work/after-full.bin" "$second/after-full.bin" || fail "the second computer read another after-full.bin"
  compgen -G "$second/fill-*" >/dev/null && fail "the second computer has files removed on a full disk"
fi
if [[ -n ${appended:-} ]]; then
  cmp -s "$work/app.log" "$second/logs/app.log" || fail "the second computer read another app.log"
fi
if [[ -n ${refusals:-} ]]; then
  "$python" - "$second/notes.db" "$work/notes.committed" <<'PY' || fail "the second computer read another notes.db"
import sqlite3, sys
db = sqlite3.connect("file:%s?immutable=1" % sys.argv[1], uri=True)
assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
rows = [n for (n,) in db.execute("SELECT n FROM notes ORDER BY n")]
assert rows == [int(n) for n in open(sys.argv[2]).read().split()], rows
PY
fi
on two unmount 2>"$work/unmount.err" || fail "unmount on the second computer: $(cat "$work/unmount.err")"
mountpoint -q "$second" && fail "the second computer's volume is still mounted"

step "the last unmount and mount"
# With nothing pending the first computer unmounts, and a new mount finds
# its files.
on one unmount 2>"$work/unmount.err" || fail "unmount with nothing pending: $(cat "$work/unmount.err")"
mountpoint -q "$volume" && fail "the volume is still mounted after the last sync's unmount"
on one mount >/dev/null 2>"$work/mount.err" || fail "mounting again: $(cat "$work/mount.err")"
[[ ! -e $work/big.bin ]] || cmp -s "$work/big.bin" "$volume/Docs/big.bin" || fail "big.bin after mounting again"
! runs limits || cmp -s "$work/crash-after.bin" "$volume/crash-after.bin" || fail "crash-after.bin after mounting again"
on one unmount 2>"$work/unmount.err" || fail "the last unmount: $(cat "$work/unmount.err")"

finish riduve-volume
