#!/bin/bash
# Stands in for OpenVPN in the driver's tests; FAKE_MODE picks the behaviour,
# FAKE_DIR is where it leaves what it saw.
case "$FAKE_MODE" in
ignore-term)
    trap '' TERM
    echo "ignoring SIGTERM"
    while true; do sleep 0.05; done
    ;;
noisy-stderr)
    # Far more than a pipe holds: blocks for good unless someone reads it.
    head -c 4000000 /dev/zero | tr '\0' x >&2
    echo "stdout after stderr"
    exit 0
    ;;
record)
    printf '%s\n' "$@" >"$FAKE_DIR/args"
    env >"$FAKE_DIR/env"
    echo "recorded"
    exit 0
    ;;
tunnel)
    echo "TUN/TAP device tun7 opened"
    while true; do sleep 0.05; done
    ;;
killed)
    echo "TUN/TAP device tun7 opened"
    sleep 0.2
    kill -KILL $$
    ;;
esac
exit 0
