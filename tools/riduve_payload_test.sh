#!/usr/bin/env bash
# riduve-payload end to end: create, decrypt and ranged reads agree with the
# source; bad input fails with the core's error text and leaves nothing.
#   riduve_payload_test.sh PATH_TO_RIDUVE_PAYLOAD
set -uo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect_error TEXT COMMAND...: the command exits non-zero and its first
# line on standard error is TEXT.
expect_error() {
  local text=$1; shift
  local err
  if "$@" >"$work/stdout" 2>"$work/stderr"; then
    fail "succeeded: $*"; return
  fi
  err=$(head -n1 "$work/stderr")
  [[ "$err" == "$text" ]] || fail "expected '$text', got '$err': $*"
}

# A source of three parts and one of a few bytes.
head -c 20000000 /dev/urandom >"$work/big"
printf 'hello' >"$work/small"
mkdir "$work/parts" "$work/small-parts" "$work/out"

"$tool" create "$work/big" "$work/parts" >"$work/big.json" || fail "create big"
"$tool" create "$work/small" "$work/small-parts" >"$work/small.json" || fail "create small"

# The printed object: lower-case hex digests that match the files.
python3 - "$work/big.json" "$work/big" <<'EOF' || fail "descriptor JSON"
import hashlib, json, sys
o = json.load(open(sys.argv[1]))
d = o["descriptor"]
assert set(o) == {"descriptor", "parts"}
assert set(d) == {"identity", "size", "plainDigest", "cipherSize", "prefixDigest"}
assert d["identity"].startswith("AGE-SECRET-KEY-1") and d["identity"] == d["identity"].upper()
src = open(sys.argv[2], "rb").read()
assert d["size"] == len(src)
assert d["plainDigest"] == hashlib.sha256(src).hexdigest()
assert len(o["parts"]) == 3
total = 0
for i, p in enumerate(o["parts"]):
    data = open(p["path"], "rb").read()
    assert p["path"].endswith("/part-%03d" % i)
    assert p["length"] == len(data)
    assert p["digest"] == hashlib.sha256(data).hexdigest()
    total += len(data)
assert d["cipherSize"] == total
EOF

"$tool" decrypt "$work/big.json" "$work/parts" "$work/out/big" || fail "decrypt big"
cmp -s "$work/big" "$work/out/big" || fail "decrypted big differs"

# Parts are found by name: the directory may have moved.
mv "$work/small-parts" "$work/moved-parts"
"$tool" decrypt "$work/small.json" "$work/moved-parts" "$work/out/small" || fail "decrypt small"
cmp -s "$work/small" "$work/out/small" || fail "decrypted small differs"

# Ranged reads, including one across both part boundaries and longer than
# one plan allows.
check_range() {
  local offset=$1 length=$2
  "$tool" read "$work/big.json" "$work/parts" "$offset" "$length" >"$work/range" || { fail "read $offset $length"; return; }
  dd if="$work/big" iflag=skip_bytes,count_bytes skip="$offset" count="$length" status=none >"$work/expected"
  cmp -s "$work/expected" "$work/range" || fail "range $offset $length differs"
}
check_range 0 1
check_range 0 4096
check_range 8388000 9000000
check_range 19999999 1
check_range 20000000 0
"$tool" read "$work/small.json" "$work/moved-parts" 1 3 >"$work/range" && [[ "$(cat "$work/range")" == "ell" ]] ||
  fail "small range"

# Bad arguments and bad input.
expect_error "invalid input" "$tool"
expect_error "invalid input" "$tool" frobnicate
expect_error "invalid input" "$tool" create "$work/big"
expect_error "not found" "$tool" create "$work/missing" "$work/parts"
expect_error "not found" "$tool" create "$work/small" "$work/missing-dir"
mkdir "$work/real" && ln -s "$work/real" "$work/link" && ln -s "$work/small" "$work/small-link"
expect_error "invalid input" "$tool" create "$work/small-link" "$work/real"
expect_error "invalid input" "$tool" create "$work/link/../small" "$work/real"
expect_error "invalid input" "$tool" create "$work/small" "$work/link"
expect_error "invalid input" "$tool" create "$work/small" "$work/real/../real"
[[ -z "$(ls -A "$work/real")" ]] || fail "refused creation left files"
expect_error "already exists" "$tool" create "$work/small" "$work/parts"
expect_error "already exists" "$tool" decrypt "$work/big.json" "$work/parts" "$work/out/big"
expect_error "invalid input" "$tool" read "$work/big.json" "$work/parts" 20000000 1
expect_error "invalid input" "$tool" read "$work/big.json" "$work/parts" x 1
expect_error "invalid input" "$tool" read "$work/big.json" "$work/parts" -1 1

# Descriptors that lie: lower-case or padded identity, wrong digests, a
# missing part.
edit() {  # edit NAME PYTHON: writes $work/NAME.json from big.json changed by PYTHON
  python3 - "$work/big.json" "$work/$1.json" "$2" <<'EOF'
import json, sys
o = json.load(open(sys.argv[1]))
d = o["descriptor"]
exec(sys.argv[3])
json.dump(o, open(sys.argv[2], "w"))
EOF
}
edit lower 'd["identity"] = d["identity"].lower()'
edit padded 'd["identity"] = d["identity"] + "\n"'
edit plain 'd["plainDigest"] = "00" * 32'
edit prefix 'd["prefixDigest"] = "00" * 32'
edit size 'd["size"] = 1000000001'
edit hexcase 'd["plainDigest"] = "zz" * 32'
edit partdigest 'o["parts"][2]["digest"] = "00" * 32'
expect_error "invalid input" "$tool" decrypt "$work/lower.json" "$work/parts" "$work/out/x"
expect_error "invalid input" "$tool" decrypt "$work/padded.json" "$work/parts" "$work/out/x"
expect_error "digest mismatch" "$tool" decrypt "$work/plain.json" "$work/parts" "$work/out/x"
expect_error "digest mismatch" "$tool" decrypt "$work/prefix.json" "$work/parts" "$work/out/x"
expect_error "digest mismatch" "$tool" decrypt "$work/partdigest.json" "$work/parts" "$work/out/x"
expect_error "invalid input" "$tool" decrypt "$work/size.json" "$work/parts" "$work/out/x"
expect_error "invalid input" "$tool" decrypt "$work/hexcase.json" "$work/parts" "$work/out/x"
expect_error "invalid input" "$tool" read "$work/lower.json" "$work/parts" 0 1
expect_error "digest mismatch" "$tool" read "$work/prefix.json" "$work/parts" 0 1
echo '{"descriptor":' >"$work/broken.json"
expect_error "invalid input" "$tool" decrypt "$work/broken.json" "$work/parts" "$work/out/x"
expect_error "not found" "$tool" decrypt "$work/nothing.json" "$work/parts" "$work/out/x"
expect_error "not found" "$tool" decrypt "$work/big.json" "$work/real" "$work/out/x"

# A damaged part decrypts to nothing. Its byte is flipped: a ciphertext
# byte may be any value, and one overwritten with the value it had (once
# in 256 runs) damaged nothing.
cp -r "$work/parts" "$work/damaged"
byte=$(od -An -tu1 -j1000 -N1 "$work/damaged/part-001")
printf "\\x$(printf %02x $((byte ^ 0xff)))" | dd of="$work/damaged/part-001" bs=1 seek=1000 conv=notrunc status=none
expect_error "decryption failed" "$tool" decrypt "$work/big.json" "$work/damaged" "$work/out/x"
# Cipher byte 8 MiB + 1000 lies in chunk 127.
expect_error "decryption failed" "$tool" read "$work/big.json" "$work/damaged" 8323072 10
"$tool" read "$work/big.json" "$work/damaged" 0 10 >/dev/null || fail "undamaged range of a damaged payload"
[[ "$(ls -A "$work/out")" == "$(printf 'big\nsmall')" ]] || fail "failed decryptions left files: $(ls -A "$work/out")"

if [[ $failures -gt 0 ]]; then
  echo "$failures failures"
  exit 1
fi
echo "riduve-payload: all checks passed"
