# Sourced: the keyring of a private session bus, usable as a desktop session's is:
# gnome-keyring-daemon (its secrets component only) unlocks, or makes, the login keyring
# with a password read on its standard input. The password is random, made once per home
# and kept in a file of mode 0600 in the user's own folder $XDG_CONFIG_HOME/zelkvpn (mode
# 0700); the keyrings lie under $XDG_DATA_HOME/keyrings, as any session's do. Needs
# DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR. `stop_session_keyring` ends the daemon.
session_keyring_pid=""
session_keyring_control=""

# Whether some process owns org.freedesktop.secrets on the session bus.
session_secrets_served() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

start_session_keyring() {
  if ! command -v gnome-keyring-daemon >/dev/null; then
    echo "session-keyring: no gnome-keyring-daemon (package gnome-keyring): the application keeps its" \
      "secrets in its file keychain" >&2
    return 0
  fi
  local folder=${XDG_CONFIG_HOME:-$HOME/.config}/zelkvpn
  local password=$folder/session-keyring.password
  mkdir -p "$(dirname "$folder")"
  mkdir -p -m 0700 "$folder"
  if [[ -L $folder || ! -d $folder || ! -O $folder ]]; then
    echo "session-keyring: $folder is not a folder of this user's own: no keyring" >&2
    return 1
  fi
  chmod 0700 "$folder"
  if [[ -L $password || (-e $password && (! -f $password || ! -O $password)) ]]; then
    echo "session-keyring: $password is not a file of this user's own: no keyring" >&2
    return 1
  fi
  if [[ ! -s $password ]]; then
    local made
    made=$(mktemp "$folder/.session-keyring.XXXXXX")
    head -c 32 /dev/urandom | base64 -w 0 >"$made"
    mv -f "$made" "$password"
  fi
  chmod 0600 "$password"
  # Sockets of its own: it neither finds nor replaces another session's daemon.
  session_keyring_control=$(mktemp -d "$XDG_RUNTIME_DIR/keyring.XXXXXX")
  gnome-keyring-daemon --foreground --unlock --components=secrets \
    --control-directory="$session_keyring_control" <"$password" >/dev/null 2>&1 &
  session_keyring_pid=$!
  local _
  for _ in $(seq 150); do
    if ! kill -0 "$session_keyring_pid" 2>/dev/null; then
      echo "session-keyring: gnome-keyring-daemon ended at its start" >&2
      stop_session_keyring
      return 1
    fi
    session_secrets_served && break
    sleep 0.1
  done
  session_secrets_served || { echo "session-keyring: gnome-keyring-daemon did not start within 15 s" >&2; return 1; }
  if dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/aliases/default \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null |
    grep -q 'boolean true'; then
    echo "session-keyring: the login keyring under ${XDG_DATA_HOME:-$HOME/.local/share}/keyrings does not open with" \
      "this home's session password ($password): it stays locked" >&2
  fi
}

stop_session_keyring() {
  if [[ -n $session_keyring_pid ]]; then
    kill "$session_keyring_pid" 2>/dev/null || true
    wait "$session_keyring_pid" 2>/dev/null || true
    session_keyring_pid=""
  fi
  [[ -z $session_keyring_control ]] || rm -rf "$session_keyring_control"
  session_keyring_control=""
}
