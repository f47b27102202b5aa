#!/usr/bin/env bash
# A step's log is written only where nobody else can redirect it: links and
# folders that another user left in a shared folder leave the file they lead to
# untouched, and the step still runs, its log in a new folder of the caller's own.
#   steps-log-paths.sh STEPS-LIBRARY
set -euo pipefail
. "$1"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-steps-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
export TMPDIR=$work/tmp # where the steps' own folders are made
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

shared=$work/shared # stands for /tmp
mkdir -m 1777 "$shared"
own=$work/own
mkdir -m 0700 "$own"
target=$work/target # root's own file, when run as root
echo precious >"$target"
chmod 0644 "$target"
other=65534 # nobody, standing for another local user
as_other() { chown -h "$other:$other" "$@"; }

# run_step NAME LOG: runs a step that prints NAME with its log at LOG; answers
# the log it names, and checks that the step worked, wrote its output there and
# left the target alone.
run_step() {
  local name=$1 log=$2 out status=0 written
  out=$(zelk_step "$log" "step" echo "output of $name" 2>&1) || status=$?
  [[ $(cat "$target") == precious ]] || fail "$name: the target was written"
  ((status == 0)) || fail "$name: the step answered $status: $out"
  written=$(sed -n 's/^step (whole log: \(.*\))$/\1/p' <<<"$out")
  grep -qx "output of $name" "$written" 2>/dev/null || fail "$name: no output in '$written': $out"
  printf '%s\n' "$written"
}

# What another user plants (needs root to make files of another user).
if ((EUID == 0)); then
  ln -s "$target" "$shared/link.log" && as_other "$shared/link.log"
  mkdir -m 0777 "$shared/made" && ln -s "$target" "$shared/made/link.log" && as_other "$shared/made"{,/link.log}
  ln -s "$work" "$shared/folder-link" && as_other "$shared/folder-link"
  ln -s / "$shared/root-link" && as_other "$shared/root-link"
  declare -A planted=(
    ["a link in a shared folder"]=$shared/link.log
    ["a link in another user's folder"]=$shared/made/link.log
    ["a folder to make in another user's folder"]=$shared/made/new/step.log
    ["a link to a folder of the target"]=$shared/folder-link/target
    ["a link to the root folder"]=$shared/root-link$target
  )
  for name in "${!planted[@]}"; do
    written=$(run_step "$name" "${planted[$name]}")
    [[ $written == "$TMPDIR"/* ]] || fail "$name: the log went to $written, not to a new folder of its own"
  done
  [[ ! -e $shared/made/new ]] || fail "a folder was made in another user's folder"
else
  echo "not root: the cases with another user's files are left out"
fi

# The caller's own link, and a shared folder that nothing was planted in.
ln -s "$target" "$own/link.log"
for log in "$own/link.log" "$shared/plain.log"; do
  written=$(run_step "$log" "$log")
  [[ $written == "$TMPDIR"/* ]] || fail "$log: the log went to $written"
done

# A folder of the caller's own, made on the way, is used as it is given.
written=$(run_step "own folder" "$own/logs/step.log")
[[ $written == "$own/logs/step.log" ]] || fail "own folder: the log went to $written"
# A failing step answers the command's status and shows the end of its log.
status=0
out=$(zelk_step "$own/logs/fail.log" "failing" sh -c 'echo boom; exit 3' 2>&1) || status=$?
((status == 3)) || fail "failing step answered $status"
[[ $out == *boom*"failing: failed (status 3); whole log: $own/logs/fail.log"* ]] || fail "failing step said: $out"

((failures == 0)) || exit 1
echo "all cases passed"
