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
symbols=$(nm -D "$binary" 2>/dev/null)

grep -q "Type:.*DYN" <<<"$header" || fail "not a position-independent executable"
grep -q "FLAGS_1.*PIE" <<<"$dynamic" || fail "no PIE flag"
grep -q "GNU_RELRO" <<<"$program" || fail "no GNU_RELRO segment"
grep -qE "\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW" <<<"$dynamic" || fail "not linked with -z now"
if grep -q "(NEEDED)" <<<"$dynamic"; then
  grep -q " __stack_chk_fail" <<<"$symbols" || fail "no stack protector"
  grep -qE " __[a-z_]+_chk(@|$)" <<<"$symbols" || fail "no _FORTIFY_SOURCE checked functions"
else
  # A static PIE carries the C library's own checked functions whatever our code
  # was built with: look for calls from code compiled here (C++ of this tree and
  # the header-only libraries it includes).
  calls=$(objdump -d --no-show-raw-insn -C "$binary" | awk '
    /^[0-9a-f]+ <.*>:$/ { ours = ($0 ~ /<(zelk::|nlohmann::|main>)/); next }
    ours && /call.*<__stack_chk_fail>/ { print "ssp" }
    ours && /call.*<_+[a-z_]+_chk>/ && !/stack_chk/ { print "fortify" }' | sort -u)
  grep -qx ssp <<<"$calls" || fail "no stack protector in the tree's code"
  grep -qx fortify <<<"$calls" || fail "no _FORTIFY_SOURCE checked functions in the tree's code"
fi
if grep -E "\(NEEDED\)" <<<"$dynamic" | grep -qi "libzelk"; then fail "links a shared library of the tree"; fi
grep -qE "\((RPATH|RUNPATH)\)" <<<"$dynamic" && fail "has a library search path"
exit $status
