#!/usr/bin/env bash
# riduve-voucher-check against the development service: the client's answer
# checks accept the service's exact answers for a seeded and an unknown code,
# and a code that does not normalise never reaches the service.
#   riduve_voucher_check_test.sh PATH_TO_TOOL PATH_TO_DEVSERVICE
set -uo pipefail
tool=$1
service=$2
VOUCHER=ABCDEFGHJKMNPQRSTVWX
source "$(dirname "$0")/devservice_test_helpers.sh"
start_devservice "$service" 0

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

finish riduve-voucher-check
