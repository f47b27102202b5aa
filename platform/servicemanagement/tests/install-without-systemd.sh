#!/bin/bash
# Runs the staged installer as the real installation without systemd, in the
# mount and PID namespaces it is started in (unshare): the staged prefix is
# mounted over the real one, a copy of /etc over /etc (the group is made
# there) and an empty /run over /run. Installs twice, then stops the
# supervisor, and says what it saw: the group, the supervisor's command
# line, "restarted" once the supervisor has started the daemon twice,
# "replaced" once the second installation has ended the first supervisor,
# "stopped" once the second one has ended on SIGTERM.
#
#   install-without-systemd.sh <staged root> <prefix>
set -u
T=$1
PREFIX=$2
cp -a /etc/. "$T/etc/" && mount --bind "$T$PREFIX" "$PREFIX" && mount --bind "$T/etc" /etc &&
    mount -t tmpfs tmpfs /run || exit 90
INSTALLER=$PREFIX/lib/zelkvpn/libexec/zelkvpn-install-helper
PIDFILE=/run/zelkvpn/com.zelkvpn.osx.helper.supervisor.pid
# Ended: gone, or a zombie waiting for this shell (the namespace's init).
ended() { [ ! -e "/proc/$1" ] || grep -q '^State:.Z' "/proc/$1/status"; }

PKEXEC_UID=65534 "$INSTALLER" install || exit 91
echo "group $(getent group zelkvpn | cut -d: -f1,4)"
first=$(cat "$PIDFILE")
echo "supervisor $(tr '\0' ' ' <"/proc/$first/cmdline")"
seen=""
for _ in $(seq 1 400); do
    for child in $(cat "/proc/$first/task/$first/children" 2>/dev/null); do
        case " $seen " in *" $child "*) ;; *) seen="$seen $child" ;; esac
    done
    if [ "$(echo $seen | wc -w)" -ge 2 ]; then
        echo restarted
        break
    fi
    sleep 0.05
done

PKEXEC_UID=65534 "$INSTALLER" install || exit 92
second=$(cat "$PIDFILE")
[ "$second" != "$first" ] && ended "$first" && echo replaced
kill -TERM "$second"
for _ in $(seq 1 400); do
    if ended "$second"; then
        echo stopped
        break
    fi
    sleep 0.05
done
exit 0
