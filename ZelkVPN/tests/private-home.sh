# Sourced by the screenshot tests: a home, settings, data and runtime folder of
# the test's own (removed on exit), and no display or session bus from outside.
home=$(mktemp -d "${TMPDIR:-/tmp}/zelkvpn-ui.XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache
export XDG_RUNTIME_DIR=$home/runtime ZELK_SESSION_BUS_LOG=$home/session-bus.log
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_DATA_HOME"
unset DISPLAY DBUS_SESSION_BUS_ADDRESS

# Settings of a user who has been through the first-run screens; ZELK_APP_ICON,
# when set, is where the application shows its icon ("appIcon").
first_run_done() {
  mkdir -p "$XDG_CONFIG_HOME/com.zelkvpn.osx"
  local icon=""
  [[ -n ${ZELK_APP_ICON:-} ]] && icon=", \"appIcon\": $ZELK_APP_ICON"
  printf '{"didShowPresetsIntro": true, "didShowMFAOnboarding": true, "appDataCollectionAccepted": true%s}\n' \
    "$icon" > "$XDG_CONFIG_HOME/com.zelkvpn.osx/defaults.json"
}

# The program counts as installed where it lies: no offer to move it.
installed_at() {
  ZELK_APPLICATIONS_DIR=$(dirname "$(realpath "$1")")
  export ZELK_APPLICATIONS_DIR
}
