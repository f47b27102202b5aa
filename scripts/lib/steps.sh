# Sourced by scripts/*: long steps shown as they go, and the programs that run from an installation.

# zelk_step LOG TITLE COMMAND...
# Runs COMMAND with all of its output in LOG. Every 20 seconds it prints the
# step's latest progress line (the build's "[n/N] ...", else its latest line),
# or that it is still at work; when COMMAND fails, the end of LOG and its path.
# Answers COMMAND's status.
zelk_step() {
  local log=$1 title=$2 status=0
  shift 2
  mkdir -p "$(dirname "$log")"
  echo "$title (whole log: $log)"
  "$@" </dev/null 2>&1 | zelk_step_progress "$log" || status=$?
  if ((status != 0)); then
    tail -n 40 "$log" >&2
    echo "$title: failed (status $status); whole log: $log" >&2
  fi
  return "$status"
}

# Copies its input to the file $1 and shows it on a clock (see zelk_step).
zelk_step_progress() {
  local line pending="" latest="" started=$SECONDS next=$((SECONDS + 20)) out status
  exec {out}>"$1"
  while :; do
    IFS= read -r -t 5 line && status=0 || status=$?
    if ((status == 0)); then
      printf '%s%s\n' "$pending" "$line" >&"$out"
      latest=$pending$line pending=""
    elif ((status > 128)); then
      pending+=$line # a time-out keeps what came of the line so far
    else
      [[ -z $pending$line ]] || printf '%s%s\n' "$pending" "$line" >&"$out"
      break # the end of the input
    fi
    if ((SECONDS >= next)); then
      next=$((SECONDS + 20))
      local minutes=$(((SECONDS - started) / 60)) seconds=$(((SECONDS - started) % 60))
      printf '  %dm%02ds  %s\n' "$minutes" "$seconds" "${latest:0:110}"
    fi
  done
  exec {out}>&-
}

# zelk_programs_running_from PREFIX
# Prints the programs running from below PREFIX that this user can see, as
# "PROGRAM (process PID)" joined by ", "; nothing when there are none.
zelk_programs_running_from() {
  local prefix list="" entry target
  prefix=$(realpath -m "$1")
  for entry in /proc/[0-9]*/exe; do
    target=$(readlink "$entry" 2>/dev/null) || continue
    # A program replaced on disk is named with " (deleted)" after it.
    [[ $target == "$prefix"/* ]] || continue
    target=${target% (deleted)}
    entry=${entry#/proc/}
    list+="${list:+, }${target#"$prefix"/} (process ${entry%/exe})"
  done
  [[ -z $list ]] || echo "$list"
}
