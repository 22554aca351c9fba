#!/usr/bin/env bash
# riduve-voucher-check against the development service: the client's answer
# checks accept the service's exact answers for a seeded and an unknown code,
# and a code that does not normalise never reaches the service.
#   riduve_voucher_check_test.sh PATH_TO_TOOL PATH_TO_DEVSERVICE
set -uo pipefail
tool=$1
service=$2
work=$(mktemp -d)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$service" --state "$work/state" --port 0 --test-controls >"$work/out" 2>"$work/log" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
endpoint=
for _ in $(seq 600); do
  endpoint=$(sed -n 's/^riduve-devservice listening on \(http:[^ ]*\).*/\1/p' "$work/out")
  [[ -n $endpoint ]] && break
  sleep 0.1
done
[[ -n $endpoint ]] || { echo "FAIL: the service did not start"; cat "$work/log"; exit 1; }

curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
  --data '{"code":"ABCDEFGHJKMNPQRSTVWX","bytes":1000000000,"days":30}' "$endpoint/dev/voucher" ||
  fail "seeding the voucher"

# The service logs a request after it has answered it, so a count of log
# lines is only settled once a marker request sent afterwards is logged.
settle() {
  curl -s -o /dev/null "$endpoint/marker-$1"
  for _ in $(seq 300); do
    grep -q "marker-$1 " "$work/log" && return 0
    sleep 0.1
  done
  fail "the service never logged marker $1"
}

[[ $("$tool" "$endpoint" ABCDE-FGHJK-MNPQR-STVWX) == available ]] || fail "seeded code, typed with dashes"
[[ $("$tool" "$endpoint" 0000000000000000000Z) == unavailable ]] || fail "unknown code"
settle 1
requests=$(wc -l <"$work/log")
"$tool" "$endpoint" "TOO-SHORT" 2>/dev/null && fail "a code that does not normalise was accepted"
settle 2
[[ $(wc -l <"$work/log") == $((requests + 1)) ]] || fail "a code that does not normalise reached the service"

[[ $failures -eq 0 ]] && echo "riduve-voucher-check: all checks passed"
exit $((failures > 0))
