#!/usr/bin/env bash
# Start at login end to end: the installed application's login item switched
# on, the desktop's autostart runner (dex) starting the launcher, the launcher
# starting the application, the application telling the launcher to quit.
#   launcher-autostart.sh CMAKE BUILD-DIRECTORY LOGIN-ITEM-SWITCH
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z ${ZELK_IN_DBUS_SESSION:-} ]]; then
  . "$here/private-home.sh"
  first_run_done
  # Only our autostart entries: none of the system's.
  export XDG_CONFIG_DIRS=$home/xdg
  mkdir -p "$XDG_CONFIG_DIRS"
  ZELK_IN_DBUS_SESSION=1 dbus-run-session -- "$0" "$@"
  exit
fi
cmake=$1 build=$2 switch=$3
. "$here/../tools/xvfb-session.sh"
prefix=$HOME/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$HOME/install.log" 2>&1 ||
  { cat "$HOME/install.log" >&2; echo "the build did not install" >&2; exit 1; }
program=$prefix/bin/ZelkVPN
export ZELK_APPLICATIONS_DIR=$prefix/bin

# The processes of this installation running a program of it.
running() {
  local exe count=0
  for exe in /proc/[0-9]*/exe; do
    [[ $(readlink "$exe" 2>/dev/null) == "$1" ]] && count=$((count + 1))
  done
  echo "$count"
}
stop_all() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    case $(readlink "$exe" 2>/dev/null) in
      "$prefix"/bin/*) pid=${exe#/proc/}; kill "${pid%/exe}" 2>/dev/null || true ;;
    esac
  done
  stop_xvfb
}
trap stop_all EXIT

"$switch" "$program"
entry=$XDG_CONFIG_HOME/autostart/com.zelkvpn.osx.ZelkVPNLauncher.desktop
[[ -f $entry ]] || { echo "no autostart entry after switching the login item on" >&2; exit 1; }
desktop-file-validate "$entry" || { echo "the autostart entry does not validate" >&2; exit 1; }
grep -qx "Exec=$prefix/bin/ZelkVPNLauncher" "$entry" || { cat "$entry" >&2; echo "the entry starts something else" >&2; exit 1; }
echo "ok: the login item writes a valid autostart entry for the launcher"

# The desktop at login.
dex --autostart >"$HOME/dex.log" 2>&1 || { cat "$HOME/dex.log" >&2; echo "dex failed" >&2; exit 1; }
logs=$XDG_CACHE_HOME/com.zelkvpn.osx.ZelkVPNLauncher/Logs
terminated() { cat "$logs"/* 2>/dev/null | grep -q "Terminating. Initiator: com.zelkvpn.osx$"; }
for _ in $(seq 600); do terminated && break; sleep 0.1; done
terminated || { cat "$logs"/* >&2 2>/dev/null; echo "the launcher was not told to quit" >&2; exit 1; }
for _ in $(seq 100); do [[ $(running "$prefix/bin/ZelkVPNLauncher") -eq 0 ]] && break; sleep 0.1; done

[[ $(running "$prefix/bin/ZelkVPNLauncher") -eq 0 ]] || { echo "the launcher still runs" >&2; exit 1; }
[[ $(running "$program") -eq 1 ]] || { echo "$(running "$program") applications run, not one" >&2; exit 1; }
order=$(cat "$logs"/* | grep -o "Main app launched\|Terminating. Initiator: .*" | tr '\n' '|')
[[ $order == "Main app launched|Terminating. Initiator: com.zelkvpn.osx|" ]] ||
  { echo "the launcher's log reads: $order" >&2; exit 1; }
echo "ok: at login the launcher starts the application, which ends the launcher: one application, no launcher"
