# Sourced by the screenshot tests: a home, settings, data and runtime folder of
# the test's own (removed on exit), and no display or session bus from outside.
home=$(mktemp -d "${TMPDIR:-/tmp}/zelkvpn-ui.XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache
export XDG_RUNTIME_DIR=$home/runtime
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_DATA_HOME"
unset DISPLAY DBUS_SESSION_BUS_ADDRESS
