# Sourced by scripts/run and scripts/devservice: the development service
# on the local environment's endpoint with a voucher to create accounts.
#   start_dev_service STATE
#       waits (saying so) while a test run on this computer holds the port's
#       lock, then starts devservice/riduve-devservice on 127.0.0.1:8793
#       with its test controls and its state in STATE (the owner's alone:
#       folders 0700, files 0600), its request log in STATE/service.log;
#       returns once it answers, with $dev_voucher set to a code the service
#       accepts for a new account now (1 GB for 30 days). Sets dev_service
#       (its pid, in a session of its own so that Ctrl-C reaches only the
#       caller) and dev_endpoint. The caller stops it.
#
# A new state gets the voucher DEVVCHERDEVVCHER2026. A voucher serves one
# account: once the code in use has been spent, a fresh one is seeded in its
# place (and said so). The code in use is kept in STATE/voucher, so that
# every start prints the same code until an account has spent it.

dev_endpoint=http://127.0.0.1:8793
dev_first_voucher=DEVVCHERDEVVCHER2026
dev_voucher=
dev_service=

start_dev_service() {
  local state=$1 new_state=no
  # A new folder is private from the start; one made before is made so.
  (umask 077 && mkdir -p "$state") && chmod -R go= "$state"
  [[ -e $state/state.sqlite3 ]] || new_state=yes
  # The port is shared with the tests on this computer, which take turns on
  # it under this lock; the lock is held until the caller ends. Not in a
  # network namespace of its own (OWN_NETWORK set, as a test that runs this
  # script has it), where the port is the caller's alone.
  if [[ -z ${OWN_NETWORK:-} ]]; then
    exec {dev_port_lock}>>/tmp/riduve-8793.lock
    if ! flock -n "$dev_port_lock"; then
      step "waiting for port 8793: a test run on this computer is using it"
      flock "$dev_port_lock"
    fi
  fi
  step "starting the development service (its log: $state/service.log)"
  (umask 077 && exec setsid devservice/riduve-devservice --state "$state" --port 8793 --test-controls \
    >>"$state/service.log" 2>&1 </dev/null) &
  dev_service=$!
  local _
  for _ in $(seq 300); do
    curl -s -o /dev/null "$dev_endpoint/" && break
    if ! kill -0 "$dev_service" 2>/dev/null; then
      dev_service=
      step_failed "starting the development service" "$state/service.log" 1
      return 1
    fi
    sleep 0.1
  done

  dev_voucher=$dev_first_voucher
  [[ -s $state/voucher ]] && dev_voucher=$(<"$state/voucher")
  if [[ $new_state == yes ]]; then
    dev_seed_voucher "$dev_voucher" || { step_failed "seeding the voucher" "$state/service.log" 1; return 1; }
  fi
  if ! dev_voucher_available "$dev_voucher"; then
    local spent=$dev_voucher
    dev_voucher=DEVVCHER
    while (( ${#dev_voucher} < 20 )); do
      dev_voucher+=${dev_voucher_letters:SRANDOM % ${#dev_voucher_letters}:1}
    done
    step "the voucher $spent has been used: seeding a fresh one, $dev_voucher"
    if ! dev_seed_voucher "$dev_voucher" || ! dev_voucher_available "$dev_voucher"; then
      step_failed "seeding a fresh voucher" "$state/service.log" 1
      return 1
    fi
  fi
  (umask 077 && echo "$dev_voucher" >"$state/voucher")
}

# The letters of a voucher code.
dev_voucher_letters=0123456789ABCDEFGHJKMNPQRSTVWXYZ

# dev_seed_voucher CODE: the service offers CODE, 1 GB for 30 days.
dev_seed_voucher() {
  curl -s -f -o /dev/null -X POST -H 'Content-Type: application/json' \
    --data "{\"code\":\"$1\",\"bytes\":1000000000,\"days\":30}" "$dev_endpoint/dev/voucher"
}

# dev_voucher_available CODE: whether the service accepts CODE for a new
# account now (the check the setup makes before it shows a phrase).
dev_voucher_available() {
  local answer
  answer=$(curl -s -X POST -H 'Content-Type: application/json' -H 'Accept-Encoding: identity' \
    -H "X-Riduve-Voucher: $1" --data '{"Version":"riduve-voucher-check-v1","Action":"check"}' \
    "$dev_endpoint/voucher") || return 1
  [[ $answer == '{"Version":"riduve-voucher-check-v1","Status":"available"}' ]]
}
