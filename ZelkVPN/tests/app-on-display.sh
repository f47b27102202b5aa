# Sourced by the screen tests of the whole application, after xvfb-session.sh,
# with the program under test in $program: its desktop entry handling the
# scheme's links, and what the tests ask of its windows.

# The installed desktop entry, pointing at the program under test.
register_desktop_entry() {
  local applications=$XDG_DATA_HOME/applications
  mkdir -p "$applications"
  sed -e "s|^Exec=.*|Exec=$program %u|" -e '/^TryExec=/d' \
    "$here/../resources/desktop/com.zelkvpn.osx.desktop" > "$applications/com.zelkvpn.osx.desktop"
  xdg-mime default com.zelkvpn.osx.desktop x-scheme-handler/zelkvpn-sl
  [[ $(xdg-mime query default x-scheme-handler/zelkvpn-sl) == com.zelkvpn.osx.desktop ]] ||
    { echo "the desktop entry does not handle the scheme" >&2; exit 1; }
}

# Visible top-level windows of a process.
windows_of() { xdotool search --onlyvisible --pid "$1" '' 2>/dev/null || true; }
main_window() { xdotool search --onlyvisible --name '^ZelkVPN$' 2>/dev/null | head -n 1 || true; }
has_main_window() { [[ -n $(main_window) ]]; }
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local seconds=$1; shift
  for _ in $(seq $((seconds * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
window_count_is() { [[ $(windows_of "$1" | wc -l) -eq $2 ]]; }
