#!/bin/bash
# Checks that a root binary is built hardened and carries the project's code
# itself: a position-independent executable, relocations read-only after
# start (full RELRO: GNU_RELRO and BIND_NOW), the stack protector and
# _FORTIFY_SOURCE's checked functions in use, and no shared library of this
# tree nor a library search path of its own.
#
#   check-root-binary.sh <executable>
set -u
binary=$1
status=0
fail() { echo "$binary: $*" >&2; status=1; }

header=$(readelf -hW "$binary") || exit 1
dynamic=$(readelf -dW "$binary")
program=$(readelf -lW "$binary")
symbols=$(nm -D "$binary")

grep -q "Type:.*DYN" <<<"$header" || fail "not a position-independent executable"
grep -q "FLAGS_1.*PIE" <<<"$dynamic" || fail "no PIE flag"
grep -q "GNU_RELRO" <<<"$program" || fail "no GNU_RELRO segment"
grep -qE "\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW" <<<"$dynamic" || fail "not linked with -z now"
grep -q " __stack_chk_fail" <<<"$symbols" || fail "no stack protector"
grep -qE " __[a-z_]+_chk(@|$)" <<<"$symbols" || fail "no _FORTIFY_SOURCE checked functions"
if grep -E "\(NEEDED\)" <<<"$dynamic" | grep -qi "libzelk"; then fail "links a shared library of the tree"; fi
grep -qE "\((RPATH|RUNPATH)\)" <<<"$dynamic" && fail "has a library search path"
exit $status
