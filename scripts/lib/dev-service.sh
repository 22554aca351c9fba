# Sourced by scripts/run and scripts/devservice: the development service
# on the local environment's endpoint with a voucher to create accounts.
#   start_dev_service STATE
#       waits (saying so) while a test run on this computer holds the port's
#       lock, then starts devservice/riduve-devservice on 127.0.0.1:8793
#       with its test controls and its state in STATE, its request log in
#       STATE/service.log; returns once it answers, with the voucher
#       $dev_voucher (1 GB for 30 days) seeded. Sets dev_service (its pid,
#       in a session of its own so that Ctrl-C reaches only the caller) and
#       dev_endpoint. The caller stops it.

dev_endpoint=http://127.0.0.1:8793
dev_voucher=DEVVCHERDEVVCHER2026
dev_service=

start_dev_service() {
  local state=$1
  mkdir -p "$state"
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
  setsid devservice/riduve-devservice --state "$state" --port 8793 --test-controls \
    >>"$state/service.log" 2>&1 </dev/null &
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
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
    --data "{\"code\":\"$dev_voucher\",\"bytes\":1000000000,\"days\":30}" "$dev_endpoint/dev/voucher" || {
    step_failed "seeding the voucher" "$state/service.log" 1
    return 1
  }
}
