# Sourced by the tools' shell tests: a scratch directory, failure counting,
# and the development service started in it.
#   work       the scratch directory, removed on exit with the service stopped
#   fail TEXT  reports a failure; the test ends with `finish NAME`
#   skip_without_fuse
#              ends the test as skipped (exit 77), saying why, where no
#              volume can be mounted (no fusermount3, /dev/fuse unusable)
#   start_devservice SERVICE PORT
#              starts the service (PORT 0: a free one) with test controls,
#              sets `endpoint`, and seeds VOUCHER (1 GB for 30 days)
#              when it is set. A fixed port is shared with every other
#              test run and script on the machine: unless OWN_NETWORK is
#              set (the test runs in a network namespace of its own), it
#              first takes /tmp/riduve-PORT.lock, held until the test ends.
# The build runs these tests through cmake/own_network.sh, which moves them
# into a network namespace of their own where it can (OWN_NETWORK=1) and
# leaves OWN_NETWORK set but empty where it cannot; run by hand, a script
# goes through it too before sourcing this file:
#   [[ -v OWN_NETWORK ]] || exec bash "$(dirname "$0")/../cmake/own_network.sh" bash "$0" "$@"

# The system's Python where there is one: a version manager's shim found
# first on the PATH costs seconds of processor time a start, and these
# scripts start it for every JSON answer they read. A program started in
# the background runs as "$python" itself: through the function, $! names
# the subshell that runs it, and a kill of that leaves the program running.
python=python3
if [[ -x /usr/bin/python3 ]]; then python=/usr/bin/python3; fi
python3() { "$python" "$@"; }

work=$(mktemp -d)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
service_pid=
trap '[[ -n $service_pid ]] && { kill -TERM $service_pid 2>/dev/null; wait $service_pid 2>/dev/null; }; rm -rf "$work"' EXIT

skip_without_fuse() {
  if ! command -v fusermount3 >/dev/null; then
    echo "SKIP: fusermount3 is missing"
    exit 77
  fi
  if ! { : <>/dev/fuse; } 2>/dev/null; then
    echo "SKIP: /dev/fuse cannot be opened"
    exit 77
  fi
}

start_devservice() {
  if [[ $2 != 0 && -z ${OWN_NETWORK:-} && -z ${port_lock:-} ]]; then
    exec {port_lock}>>"/tmp/riduve-$2.lock"
    flock "$port_lock"
  fi
  # Emptied here, not by the redirection below: that one happens in the
  # background job, maybe only after the first look for the line, which
  # would then find a service started before this one.
  : >"$work/out"
  "$1" --state "$work/state" --port "$2" --test-controls >"$work/out" 2>"$work/log" &
  service_pid=$!
  endpoint=
  for _ in $(seq 600); do
    endpoint=$(sed -n 's/^riduve-devservice listening on \(http:[^ ]*\).*/\1/p' "$work/out")
    [[ -n $endpoint ]] && break
    kill -0 $service_pid 2>/dev/null || break
    sleep 0.1
  done
  [[ -n $endpoint ]] || { echo "FAIL: the service did not start"; cat "$work/log"; exit 1; }
  if [[ -n ${VOUCHER:-} ]]; then
    curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
      --data "{\"code\":\"$VOUCHER\",\"bytes\":1000000000,\"days\":30}" "$endpoint/dev/voucher" ||
      fail "seeding the voucher"
  fi
}

finish() {
  [[ $failures -eq 0 ]] && echo "$1: all checks passed"
  exit $((failures > 0))
}
