# Sourced by scripts/*: long steps shown as they go, and the programs that run from an installation.

# Who may own the folders and links on the way to a log: root, the caller, and
# the owner of these scripts (who decides what they run anyway).
ZELK_SCRIPTS_OWNER=$(stat -c %u -- "${BASH_SOURCE[0]}")

zelk_trusted_owner() {
  [[ $1 == 0 || $1 == "$EUID" || $1 == "$ZELK_SCRIPTS_OWNER" ]]
}

# Whether nobody but trusted owners can add, rename or remove entries of a folder
# with this group and mode (octal): not writable by others, writable by its group
# only when that is root's or the caller's, or else sticky.
zelk_folder_closed() {
  local gid=$1 mode=$((8#$2))
  ((mode & 8#1000)) && return 0
  ((mode & 8#002)) && return 1
  ((mode & 8#020)) && [[ $gid != 0 && $gid != "$(id -g)" ]] && return 1
  return 0
}

# zelk_trusted_folder FOLDER: whether FOLDER exists and every folder and link on
# the way to it, as the system resolves it, belongs to a trusted owner and is
# closed to others (see above), so that nobody else can change where a path
# through it leads.
zelk_trusted_folder() {
  local rest=$1 current="" part info uid gid mode type target links=0
  [[ $rest == /* ]] || rest=$PWD/$rest
  while [[ -n $rest ]]; do
    if [[ $rest == */* ]]; then part=${rest%%/*} rest=${rest#*/}; else part=$rest rest=""; fi
    case $part in
      "" | .) continue ;;
      ..) current=${current%/*}; continue ;;
    esac
    info=$(stat -c '%u %g %a %F' -- "$current/$part" 2>/dev/null) || return 1
    read -r uid gid mode type <<<"$info"
    zelk_trusted_owner "$uid" || return 1
    if [[ $type == "symbolic link" ]]; then
      ((++links <= 40)) || return 1
      target=$(readlink -- "$current/$part") || return 1
      [[ $target != /* ]] || current=""
      rest=$target/$rest
      continue
    fi
    [[ $type == directory ]] && zelk_folder_closed "$gid" "$mode" || return 1
    current=$current/$part
  done
}

# zelk_log_file_safe FILE: makes FILE's missing folders and answers whether FILE
# can be written without anybody else choosing what gets written: its folder is
# trusted (zelk_trusted_folder), the caller's own and writable by nobody else, and
# FILE is no link and, when present, a regular file.
zelk_log_file_safe() {
  local file=$1 folder existing uid gid mode
  folder=$(dirname -- "$file")
  # Folders are made only where nobody else decides where they land.
  local missing=()
  existing=$folder
  while [[ ! -e $existing && ! -L $existing ]]; do
    missing=("$existing" "${missing[@]}")
    existing=$(dirname -- "$existing")
  done
  zelk_trusted_folder "$existing" || return 1
  for existing in "${missing[@]}"; do
    mkdir -- "$existing" 2>/dev/null || zelk_trusted_folder "$existing" || return 1
  done
  zelk_trusted_folder "$folder" || return 1
  read -r uid gid mode < <(stat -L -c '%u %g %a' -- "$folder")
  [[ $uid == "$EUID" ]] && ! ((8#$mode & 8#1000)) && zelk_folder_closed "$gid" "$mode" || return 1
  [[ ! -L $file ]] && { [[ ! -e $file ]] || [[ -f $file ]]; }
}

# zelk_log_file FILE: prints FILE when zelk_log_file_safe holds for it, else a file
# of the same name in a new folder of the caller's own (mktemp -d), saying why.
zelk_log_file() {
  local file=$1 folder why="a link, or in a folder that is not this user's own or that others may change"
  if zelk_log_file_safe "$file"; then
    printf '%s\n' "$file"
    return 0
  fi
  if ! folder=$(mktemp -d "${TMPDIR:-/tmp}/zelkvpn-logs.XXXXXX") || ! zelk_log_file_safe "$folder/${file##*/}"; then
    echo "not writing $file ($why), and no folder of this user's own for it" >&2
    return 1
  fi
  echo "not writing $file ($why): the log goes to $folder/${file##*/}" >&2
  printf '%s\n' "$folder/${file##*/}"
}

# zelk_step LOG TITLE COMMAND...
# Runs COMMAND with all of its output in LOG (or where zelk_log_file puts it when
# LOG is not safe to write). Every 20 seconds it prints the
# step's latest progress line (the build's "[n/N] ...", else its latest line),
# or that it is still at work; when COMMAND fails, the end of LOG and its path.
# Answers COMMAND's status.
zelk_step() {
  local log=$1 title=$2 status=0
  shift 2
  log=$(zelk_log_file "$log") || return 1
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
