#!/usr/bin/env bash
# riduve-account against the development service on the local environment's
# endpoint (http://127.0.0.1:8793, in a network namespace of its own where
# it can make one, else under /tmp/riduve-8793.lock):
# creating an account with a voucher (refused where a folder of the
# installation is a link, a table of codes refused, a creation
# that fails after the phrase and one whose voucher the service refused)
# shows the phrase once, status and reconnect answer for it (status beside
# locks other programs hold, a command that gives up on a lock names it;
# status asks the account endpoint only for what it shows, and on a terminal
# says when it waits for the service), a
# second computer recovers it from the phrase on standard input (wrong
# phrases are refused, each saying what is wrong, with nothing stored; an
# account moving on while it is read is read again) and signs
# out, a third whose device the service refuses is removed, and the first
# deletes the account with the phrase. No volume is
# mounted: the commands that unmount first find nothing to stop.
#   riduve_account_test.sh PATH_TO_TOOL PATH_TO_DEVSERVICE
set -uo pipefail
if [[ -z ${OWN_NETWORK:-} && $(id -u) == 0 ]] && command -v ip >/dev/null &&
  unshare --net true 2>/dev/null; then
  exec env OWN_NETWORK=1 unshare --net bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
tool=$1
service=$2
VOUCHER=DEVVCHERDEVVCHER2026
source "$(dirname "$0")/devservice_test_helpers.sh"
start_devservice "$service" 8793

# Each "computer" is a data directory of its own; no desktop session, so the
# keychain is the file keychain inside it. A command that never ends fails as
# that command (status 124) well before the test's time-out.
on() {
  local home=$1
  shift
  mkdir -p "$work/$home"
  env -u DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME="$work/$home" HOME="$work/$home" timeout 300 "$tool" "$@"
}
json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
# Sends a control request to the development service, its answer dropped.
control() { curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data "$2" "$endpoint/dev/$1"; }

# A symbolic link inside the installation's folders is not followed: create
# says which folder it cannot use before it asks the service about the
# voucher or shows a phrase.
on l status >/dev/null 2>&1
state=$(find "$work/l" -path '*/NativeAccount/*' -prune -type d)
mv "$state" "$work/l-state" && ln -s "$work/l-state" "$state"
on l create --voucher "$VOUCHER" >"$work/create.out" 2>"$work/create.err" && fail "create passed with a linked folder"
[[ $(sed -n 1p "$work/create.err") == "riduve-account: The folder $state cannot be opened or written in, so no voucher was used and no phrase was shown."* ]] ||
  fail "create with a linked folder said: $(cat "$work/create.err")"
[[ -s $work/create.out ]] && fail "create with a linked folder printed: $(cat "$work/create.out")"

# Creation with a voucher, one row a step: the computer, a control request
# for the development service sent first ("-": none), the code given,
# whether this run shows the phrase, and the outcome: "created" (the status
# follows) or the first line of the failure. A code without the code's
# shape is refused before the service is asked, an unknown or used one
# before anything is stored; a failure after the phrase keeps the setup,
# and a saved setup whose voucher the service refused goes on with a new
# code and the same phrase. A refused code names what it holds that codes
# never have. No failure advises remove-device: there is no
# device to remove yet.
NEW_VOUCHER=NEWVCHERNEWVCHER2026
control voucher "{\"code\":\"$NEW_VOUCHER\",\"bytes\":1000000000,\"days\":30}"
while IFS='|' read -r computer before code shows outcome; do
  [[ $before == - ]] || control "${before%% *}" "${before#* }"
  on "$computer" create --voucher "$code" >"$work/create.out" 2>"$work/create.err"
  result=$?
  row="create --voucher $code on $computer"
  if [[ $(sed -n 1p "$work/create.out") == "Recovery phrase (write it down; it is not shown again):" ]]; then
    [[ $shows == yes ]] || fail "$row showed the phrase"
    phrase=$(sed -n 2p "$work/create.out")
  else
    [[ $shows == no ]] || fail "$row showed no phrase"
  fi
  if [[ $outcome == created ]]; then
    [[ $result == 0 ]] || fail "$row: $(cat "$work/create.err")"
    status=$(tail -n 1 "$work/create.out")
    cp "$work/create.err" "$work/created.err"
  else
    [[ $result == 1 && $(sed -n 1p "$work/create.err") == "riduve-account: $outcome"* ]] ||
      fail "$row said: $(cat "$work/create.err")"
  fi
  grep -q remove-device "$work/create.err" && fail "$row advised remove-device"
done <<'ROWS'
m|-|1234-abcd|no|Check your voucher code. It has 20 letters and numbers.
m|-|DEVVCHERDEVVCHER202U|no|Check your voucher code. It has 20 letters and numbers. Codes never use “U”.
w|-|WRNGVCHRWRNGVCHR2026|no|This voucher is unavailable. Check the code or request a new voucher.
one|fault {"match":{"path":"native/account","kind":"create"},"action":{"accountError":"busy"}}|DEVVC-HERDE-VVCHE-R2026|yes|The Riduve service is busy. Try again in a minute. Running riduve-account create again continues the same account with the same phrase.
one|voucher {"code":"DEVVCHERDEVVCHER2026","state":"disabled"}|DEVVCHERDEVVCHER2026|no|This voucher is unavailable. Enter a new code to continue with your saved phrase.
one|-|1234-abcd|no|Check your voucher code. It has 20 letters and numbers.
one|-|NEWVCHERNEWVCHER2026|no|created
w|-|NEWVCHERNEWVCHER2026|no|This voucher is unavailable. Check the code or request a new voucher.
ROWS
grep -q "^riduve-account: note: the saved setup now uses the new voucher code" "$work/created.err" ||
  fail "create did not say it replaced the voucher: $(cat "$work/created.err")"
find "$work/m" "$work/w" -name setup-draft | grep -q . && fail "a refused code left a setup draft"
[[ $(wc -w <<<"$phrase") -eq 12 ]] || fail "create did not show a 12-word phrase"
account=$(json '["account"]' <<<"$status")
[[ ${#account} -eq 64 ]] || fail "create status has no account: $status"
[[ $(json '["epoch"]' <<<"$status") == 0 ]] || fail "a new account's epoch: $status"
[[ $(json '["roster"]' <<<"$status") == 1 ]] || fail "a new account's roster: $status"
[[ $(json '["grant"]["allowance"]' <<<"$status") == 1000000000 ]] || fail "the voucher's grant: $status"
[[ $(json '["stage"]' <<<"$status") == none ]] || fail "a new account's stage: $status"
find "$work/one" -name checkpoint.json | grep -q . || fail "no checkpoint.json after create"

XDG_STATE_HOME="$work/one-state" on one create --voucher "$VOUCHER" >/dev/null 2>"$work/again.err" &&
  fail "a second create on the same installation passed"
# A failure is a sentence saying what to do. This one, how the installation
# stands, has nothing for a developer: no detail line, and no error in the
# log (where the log is a file here).
[[ $(cat "$work/again.err") == "riduve-account: An account is already set up on this installation; riduve-account status shows it." ]] ||
  fail "a second create said: $(cat "$work/again.err")"
if [[ ! -S /dev/log ]]; then
  logged=$(grep -F "[riduve-account:command]" "$work/one-state/riduve/riduve-account.log" | cut -d' ' -f3-)
  [[ $logged == "info [riduve-account:command] An account is already set up on this installation; riduve-account status shows it." ]] ||
    fail "a second create logged: $logged"
fi

# Help for the tool and for each command; a mistyped command says so.
on one --help | grep -q "^  create --voucher CODE$" || fail "--help does not list create"
for command in create reconnect status recover remove-device delete sign-out mount unmount sync; do
  on one $command --help | grep -q "^usage: riduve-account $command" || fail "$command --help"
done
on one frobnicate >/dev/null 2>"$work/usage.err" && fail "an unknown command passed"
grep -q 'there is no command "frobnicate"' "$work/usage.err" || fail "an unknown command said: $(cat "$work/usage.err")"
[[ $(on one status | json '["account"]') == "$account" ]] || fail "status names another account"
# A status asks the account endpoint (which admits one request every 0.6 s)
# only for what it shows: the authority history, then the head and the
# catalog frames its two storage requests name. A session handshake comes
# only when the stored session has run out, and is left out of the count.
control log/clear '{}'
on one status >/dev/null 2>"$work/asked.err" || fail "status: $(cat "$work/asked.err")"
asked=$(curl -s -X POST -H 'Content-Type: application/json' --data '{}' "$endpoint/dev/log" | python3 -c '
import json, sys
print(" ".join(e.get("view", e.get("kind")) for e in json.load(sys.stdin)["log"]
               if e["path"] == "native/account" and e.get("kind") not in ("intent", "answer")))')
[[ $asked == "discover head catalog" ]] || fail "a status asked the account endpoint for: $asked"
# On a terminal a status that has waited a few seconds for the service says
# so on standard error; piped it says nothing. The service holds the first
# request of each, one after the other: the one on the terminal until it
# has said it waits, the piped one for longer than that takes (3 s), each
# once its program has started, so that neither waits out its request's
# 30 s on a busy machine.
# The service answers "held" after 30 s at most; a program slow to start
# is waited for longer.
held() {
  local tries
  for tries in $(seq 10); do
    [[ $(curl -s -X POST -H 'Content-Type: application/json' --data "{\"count\":$1}" "$endpoint/dev/held" |
      json '["held"].__len__()') -ge $1 ]] && return 0
  done
  return 1
}
control fault '{"match":{"path":"native/account","kind":"discover"},"count":2,"action":{"hold":"before"}}'
env -u DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME="$work/one" HOME="$work/one" \
  timeout 300 script -qec "$(printf %q "$tool") status" /dev/null </dev/null >"$work/terminal.out" &
terminal=$!
held 1 || fail "the service held no request of the status on a terminal"
waiting="riduve-account: waiting for the Riduve service to answer"
for _ in $(seq 600); do grep -q "^$waiting" "$work/terminal.out" && break; sleep 0.1; done
control release '{}'
wait $terminal || fail "a status on a terminal while the service waited: $(cat "$work/terminal.out")"
on one status >"$work/piped.out" 2>"$work/piped.err" &
piped=$!
held 1 || fail "the service held no request of the piped status"
# What is tested is a time: the terminal's note comes 3 s into a wait.
held_since=$SECONDS
while (( SECONDS - held_since < 5 )); do sleep 0.2; done
control release '{}'
wait $piped || fail "a piped status while the service waited: $(cat "$work/piped.err")"
control faults/clear '{}'
grep -q "^$waiting" "$work/terminal.out" ||
  fail "a status on a terminal did not say it waits for the service: $(cat "$work/terminal.out")"
grep -q '"stage":"none"' "$work/terminal.out" || fail "a status on a terminal that waited: $(cat "$work/terminal.out")"
[[ -s $work/piped.err ]] && fail "a piped status that waited wrote: $(cat "$work/piped.err")"
[[ $(json '["stage"]' <"$work/piped.out") == none ]] || fail "a piped status that waited: $(cat "$work/piped.out")"
# A damaged record is named, with what to do, instead of the JSON library's
# diagnostic.
state_dir=$(dirname "$(find "$work/one" -name checkpoint.json -print -quit)")
# Nothing meant for it may land in the folder the test runs from.
[[ -d $state_dir && $state_dir != . ]] || { fail "no state folder of the first computer was found"; finish riduve-account; }
for record in checkpoint.json onboarding-configuration.json; do
  cp -p "$state_dir/$record" "$work/$record.kept"
  printf '{"x' >"$state_dir/$record"
  on one status >/dev/null 2>"$work/damaged.err" && fail "status passed with $record damaged"
  named="riduve-account: A record this installation stored is damaged (it is not readable JSON): $state_dir/$record."
  [[ $(sed -n 1p "$work/damaged.err") == "$named"* ]] ||
    fail "a damaged $record was explained as: $(cat "$work/damaged.err")"
  cp -p "$work/$record.kept" "$state_dir/$record"
done
[[ $(on one reconnect | json '["device"]') == $(json '["device"]' <<<"$status") ]] ||
  fail "reconnect names another device"

# Locks held by another program (flock, as the application, the volume or
# another command would): status only reads, so it answers beside all of
# them; a command that needs a lock held elsewhere says so and names the
# lock. The credentials lock is never waited for. One row a step: the
# command, the locks held, and "answers" or the end of the detail line.
credentials_lock=$(find "$work/one" -name credentials.lock)
[[ -n $credentials_lock ]] || fail "no credentials.lock after create"
while IFS='|' read -r command locks outcome; do
  held=()
  for lock in $locks; do
    [[ $lock == credentials.lock ]] && file=$credentials_lock || file=$state_dir/$lock
    exec {fd}>>"$file"
    flock -n $fd || fail "$lock is held before the row '$command with $locks'"
    held+=($fd)
  done
  on one $command >"$work/locked.out" 2>"$work/locked.err"
  result=$?
  for fd in "${held[@]}"; do exec {fd}>&-; done
  row="$command with $locks held"
  if [[ $outcome == answers ]]; then
    [[ $result == 0 && $(json '["account"]' <"$work/locked.out") == "$account" ]] ||
      fail "$row: $(cat "$work/locked.err")"
    json '.get("accountPart")' <"$work/locked.out" | grep -q None || fail "$row showed only this computer's part"
  else
    [[ $result == 1 ]] || fail "$row passed"
    grep -q "^riduve-account: Another Riduve program .* held a lock this command needs for too long" \
      "$work/locked.err" || fail "$row said: $(cat "$work/locked.err")"
    grep -qF "detail: NativeFailure unavailable; from the lock $credentials_lock $outcome" "$work/locked.err" ||
      fail "$row named no lock: $(cat "$work/locked.err")"
  fi
done <<'ROWS'
status|reconnect.lock checkpoint.lock credentials.lock|answers
reconnect|credentials.lock|was held elsewhere; it is not waited for
ROWS

# While the account keeps moving on (a volume publishing many files), every
# reconnection meets a view gone stale: status still answers with this
# computer's part, and says why.
control fault '{"match":{"path":"native/account","command":"read-state"},"count":100,"action":{"accountError":"stale-view"}}'
moving=$(on one status 2>"$work/moving.err") || fail "status while the account moves: $(cat "$work/moving.err")"
[[ $(json '["accountPart"]' <<<"$moving") == unavailable ]] || fail "status while the account moves: $moving"
grep -q "^riduve-account: note: The account's state kept changing while it was read" "$work/moving.err" ||
  fail "status while the account moves gave no note: $(cat "$work/moving.err")"
grep -q 'from the account service answered "stale-view"' "$work/moving.err" ||
  fail "status while the account moves named no cause: $(cat "$work/moving.err")"
control faults/clear '{}'

# The service stops: status shows this computer's part, marks the
# account's part unavailable and still exits 0; once it is back, all of it.
kill -TERM $service_pid && wait $service_pid 2>/dev/null
service_pid=
offline=$(on one status 2>"$work/offline.err") || fail "status with the service stopped: $(cat "$work/offline.err")"
[[ $(json '["account"]' <<<"$offline") == "$account" ]] || fail "offline status: $offline"
[[ $(json '["accountPart"]' <<<"$offline") == unavailable ]] || fail "offline status: $offline"
grep -q "^riduve-account: note: The Riduve service could not be reached" "$work/offline.err" ||
  fail "offline status gave no note: $(cat "$work/offline.err")"
on one reconnect >/dev/null 2>"$work/offline.err" && fail "reconnect passed with the service stopped"
grep -q "^riduve-account: The Riduve service could not be reached" "$work/offline.err" ||
  fail "an unreachable service was explained as: $(cat "$work/offline.err")"
# With the service stopped, create fails before a phrase is shown or a
# draft is stored.
on four create --voucher "$VOUCHER" >"$work/four.out" 2>"$work/four.err" && fail "create passed with the service stopped"
[[ -s $work/four.out ]] && fail "a create that could not check its voucher showed: $(cat "$work/four.out")"
grep -q "^riduve-account: The Riduve service could not be reached" "$work/four.err" ||
  fail "a create that could not check its voucher said: $(cat "$work/four.err")"
find "$work/four" -name setup-draft | grep -q . && fail "a create that could not check its voucher stored a draft"
VOUCHER= start_devservice "$service" 8793
[[ $(on one status | json '["stage"]') == none ]] || fail "status after the service came back"

# Wrong phrases, one row each: the first line of the failure names what is
# wrong and what to do (never remove-device: this computer has no device),
# and nothing is stored on the second computer. A valid phrase of no account
# reaches the service, which refuses its recovery credential.
empty=
eleven=$(cut -d' ' -f1-11 <<<"$phrase")
wrong_word=$(sed 's/^[a-z]*/zzzz/' <<<"$phrase")
no_account="abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"
# Known words only: the last word's lowest bit flipped (it belongs to the
# checksum), and the first two neighbours whose swap breaks the checksum.
{ read -r bad_checksum; read -r swapped; } < <(python3 - "$phrase" <<'PY'
import hashlib, sys
words = open("/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt").read().split()
phrase = sys.argv[1].split()
def valid(candidate):
    bits = "".join(format(words.index(word), "011b") for word in candidate)
    return hashlib.sha256(int(bits[:128], 2).to_bytes(16, "big")).digest()[0] >> 4 == int(bits[128:], 2)
flipped = list(phrase)
flipped[-1] = words[words.index(phrase[-1]) ^ 1]
print(" ".join(flipped))
for i in range(11):
    swapped = list(phrase)
    swapped[i], swapped[i + 1] = phrase[i + 1], phrase[i]
    if not valid(swapped):
        print(" ".join(swapped))
        break
PY
)
[[ -n $swapped ]] || fail "no swap of neighbours breaks the phrase's checksum"
while IFS='|' read -r input said; do
  on two recover <<<"${!input}" >/dev/null 2>"$work/bad.err" && fail "recover took the $input phrase"
  [[ $(sed -n 1p "$work/bad.err") == "riduve-account: $said" ]] ||
    fail "recover with the $input phrase said: $(cat "$work/bad.err")"
  grep -q remove-device "$work/bad.err" && fail "recover with the $input phrase advised remove-device"
done <<'ROWS'
eleven|The recovery phrase has 11 words; it needs 12.
empty|The recovery phrase is empty; it needs 12 words.
swapped|Check all 12 words and their order. This recovery phrase isn’t valid.
bad_checksum|Check all 12 words and their order. This recovery phrase isn’t valid.
wrong_word|“zzzz” isn’t a recovery phrase word. Check word 1 in your saved copy.
no_account|No Riduve account has this recovery phrase. Check all 12 words and their order; if the account was deleted, create a new one with riduve-account create --voucher CODE.
ROWS
find "$work/two" \( -name checkpoint.json -o -name recovery-attempt \) | grep -q . &&
  fail "a refused phrase left state behind"
# On a terminal recover asks for the phrase (piped, as in the rows above, it
# does not); Ctrl-D ends what was typed.
printf '%s\n\004' "$eleven" | env -u DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME="$work/two" HOME="$work/two" \
  timeout 300 script -qec "$(printf %q "$tool") recover" /dev/null >"$work/typed.out"
grep -q "^Type the recovery phrase (12 words), then press Enter and Ctrl-D:" "$work/typed.out" ||
  fail "recover on a terminal asked for nothing: $(cat "$work/typed.out")"
grep -q "^riduve-account: The recovery phrase has 11 words; it needs 12." "$work/typed.out" ||
  fail "recover on a terminal did not read what was typed: $(cat "$work/typed.out")"
# The mistyped word is part of a phrase: shown, never logged.
grep -rq zzzz "$work/log" "$work/two" && fail "the mistyped word was logged"

# A recovery whose publication took effect but was answered as a failure, and
# the service then unable to say so: the failure names the step that is
# uncertain, and running recover again finishes the same recovery.
control fault '{"match":{"label":"riduve-publication-v1","purpose":"publish"},"action":{"applyThen":500}}'
control fault '{"match":{"path":"native/account","kind":"discover"},"skip":1,"count":100,"action":{"status":500}}'
on two recover <<<"$phrase" >/dev/null 2>"$work/recover.err" && fail "recover passed with its answer lost"
control faults/clear '{}'
grep -q "not certain whether the service added this computer to the account" "$work/recover.err" ||
  fail "an uncertain recovery did not name its step: $(cat "$work/recover.err")"
grep -q "Running riduve-account recover again resumes the same recovery." "$work/recover.err" ||
  fail "an uncertain recovery did not say how to go on: $(cat "$work/recover.err")"
# The words of another account meanwhile: the interrupted recovery is kept
# and named, not resumed.
on two recover <<<"$no_account" >/dev/null 2>"$work/other.err" && fail "recover resumed with another account's words"
[[ $(sed -n 1p "$work/other.err") == "riduve-account: A recovery of another Riduve account was interrupted on this computer and is kept; these words are not of that account. Run riduve-account recover again with that account's recovery phrase to finish it." ]] ||
  fail "recover with another account's words during a recovery said: $(cat "$work/other.err")"

# Recovery on the second computer, the phrase on standard input only. The
# account moves on twice while the recovery reads it (as when another
# computer publishes): the service answers "stale-view", and the recovery
# reads the account again and goes through.
control fault '{"match":{"path":"native/account","command":"read-state"},"count":2,"action":{"accountError":"stale-view"}}'
recovered=$(on two recover <<<"$phrase" 2>"$work/recover.err") || fail "recover: $(cat "$work/recover.err")"
control faults/clear '{}'
[[ $(json '["account"]' <<<"$recovered") == "$account" ]] || fail "recover joined another account"
[[ $(json '["roster"]' <<<"$recovered") == 2 ]] || fail "the recovered roster: $recovered"
[[ $(json '["epoch"]' <<<"$recovered") == 1 ]] || fail "the recovered epoch: $recovered"
[[ $(on one reconnect | json '["epoch"]') == 1 ]] || fail "the first computer did not follow into the new epoch"
# Past the first key epoch the status still answers on both computers.
for computer in one two; do
  [[ $(on $computer status | json '["epoch"]') == 1 ]] || fail "status on $computer after the new epoch"
done

# The recovery seeded the second computer's journal.
find "$work/two" -type d -name fskit-journal | grep -q . || fail "recover seeded no journal"

# A device still in the roster is not removed.
[[ $(on one remove-device | json '["removed"]') == False ]] || fail "remove-device removed a current device"

# Sign-out of the second computer archives its state and ends with no device.
signed_out=$(on two sign-out 2>"$work/sign-out.err") || fail "sign-out: $(cat "$work/sign-out.err")"
[[ $(json '["phase"]' <<<"$signed_out") == complete ]] || fail "sign-out did not complete: $signed_out"
archive=$(json '["archive"]' <<<"$signed_out")
find "$work/two" -type d -name "signed-out-$archive" | grep -q . || fail "sign-out left no archive"
on two status >/dev/null 2>&1 && fail "status answered after sign-out"

# A third computer joins, then the service stops counting its device:
# remove-device removes its local account.
third=$(on three recover <<<"$phrase" 2>"$work/recover.err") || fail "recover on three: $(cat "$work/recover.err")"
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
  --data "{\"account\":\"$account\",\"device\":\"$(json '["device"]' <<<"$third")\",\"on\":true}" \
  "$endpoint/dev/deny-device" || fail "denying the third device"
[[ $(on three remove-device | json '["removed"]') == True ]] || fail "remove-device kept a device the service refuses"
on three status >/dev/null 2>&1 && fail "status answered after the device was removed"
find "$work/three" -name checkpoint.json | grep -q . && fail "remove-device left checkpoint.json"

# A computer joined to one account, given the words of another: it stays
# joined to its own and is told how to leave it first; given valid words of
# no account, it is told so, and not to sign out for them.
OTHER_VOUCHER=ANTHRVCHRANTHRVCHR26
control voucher "{\"code\":\"$OTHER_VOUCHER\",\"bytes\":1000000000,\"days\":30}"
other_account=$(on five create --voucher "$OTHER_VOUCHER" 2>"$work/five.err" | sed -n 2p)
[[ $(wc -w <<<"$other_account") -eq 12 ]] || fail "a second account was not created: $(cat "$work/five.err")"
while IFS='|' read -r input said; do
  on one recover <<<"${!input}" >/dev/null 2>"$work/other.err" && fail "recover took the $input words"
  [[ $(sed -n 1p "$work/other.err") == "riduve-account: $said" ]] ||
    fail "recover with the $input words on a joined computer said: $(cat "$work/other.err")"
  grep -q "^  detail: NativeFailure validation (NativeAccountClient, 845)" "$work/other.err" ||
    fail "recover with the $input words gave no detail: $(cat "$work/other.err")"
  [[ $(on one status | json '["account"]') == "$account" ]] || fail "recover with the $input words changed the account"
done <<'ROWS'
other_account|These words are of another Riduve account than the one this computer is joined to, which stays as it is. To join the account of these words instead, sign out first (riduve-account sign-out), then run riduve-account recover again.
no_account|No Riduve account has this recovery phrase. Check all 12 words and their order; if the account was deleted, create a new one with riduve-account create --voucher CODE.
ROWS
# A service that cannot say whether the words open an account is not taken
# for one that knows none.
control fault '{"match":{"path":"native/account","kind":"discover"},"count":100,"action":{"applyThen":"drop"}}'
on one recover <<<"$no_account" >/dev/null 2>"$work/other.err" && fail "recover took words it could not check"
control faults/clear '{}'
[[ $(sed -n 1p "$work/other.err") == "riduve-account: These words are not of the Riduve account this computer is joined to, which stays as it is, and whether they open another account could not be checked. Run riduve-account recover again once the service answers." ]] ||
  fail "recover with words it could not check said: $(cat "$work/other.err")"

# Deletion takes the phrase from standard input only; a wrong one changes
# nothing.
on one delete "$phrase" </dev/null >/dev/null 2>&1 && fail "delete took the phrase from its arguments"
while IFS='|' read -r input said; do
  on one delete <<<"${!input}" >/dev/null 2>"$work/delete.err" && fail "delete passed with the $input phrase"
  [[ $(sed -n 1p "$work/delete.err") == "riduve-account: $said" ]] ||
    fail "delete with the $input phrase said: $(cat "$work/delete.err")"
done <<'ROWS'
eleven|The recovery phrase has 11 words; it needs 12.
no_account|These words don’t match this account. Check all 12 words and their order.
ROWS
[[ $(on one reconnect | json '["account"]') == "$account" ]] || fail "a refused deletion changed the account"
on one delete <<<"$phrase" >/dev/null 2>"$work/delete.err" || fail "delete: $(cat "$work/delete.err")"
on one status >/dev/null 2>&1 && fail "status answered after deletion"
find "$work/one" -name checkpoint.json | grep -q . && fail "deletion left checkpoint.json"

# The phrase is shown once and written nowhere else.
grep -rqF "$phrase" "$work/log" "$work/out" "$work"/*.err "$work/state" "$work"/*/.local/state 2>/dev/null &&
  fail "the phrase was logged"

finish riduve-account
