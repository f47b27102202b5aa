#!/usr/bin/env bash
# Builds the Debian package from a built tree with CPack and checks it: its
# file list and maintainer scripts; then, extracted into a temporary root, the
# installer accepts the packaged programs, the helper daemon starts from there
# and serves its socket, the DNS tool and the libraries find everything they
# load, the core finds its resources, and the units pass systemd-analyze verify.
#
#   check-package.sh <build directory> <core probe>
set -euo pipefail
BUILD=$1
PROBE=$2
WORK=$(mktemp -d /tmp/zelk-package-XXXXXX)
DAEMON=""
cleanup() {
    [ -z "$DAEMON" ] || kill -KILL "$DAEMON" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

# The service's settings, as an operator provides them: the eight pinned
# certificates, the API domain and the account web site's host (no server list).
CERTIFICATES=(USERTrust_RSA_Certification_Authority AddTrust_External Baltimore_CyberTrust
              COMODO_ECC_Certification_Authority COMODO_RSA_Certification_Authority
              DigiCert_High_Assurance_EV DST_Root_CA_X3 CH_Root_Zelk)
mkdir -p "$WORK/settings"
for name in "${CERTIFICATES[@]}"; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$name" \
        -keyout /dev/null -outform DER -out "$WORK/settings/$name.crt" 2>/dev/null || fail "openssl failed"
done
echo "URL:example.invalid" >"$WORK/settings/apiDomain.txt"
echo "account.example.invalid" >"$WORK/settings/accountWebsiteHost.txt"

# Working out the library dependencies of every packaged program of a sanitizer build takes dpkg-shlibdeps
# minutes, and compressing 900 MB takes more: both are left to the shipped build. The root programs' dependencies
# are worked out below, from the extracted tree.
ZELK_SERVICE_SETTINGS_DIR="$WORK/settings" cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" \
    -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF -D CPACK_DEBIAN_COMPRESSION_TYPE=none \
    >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log" >&2; fail "cpack failed"; }
DEB=$(ls "$WORK"/out/*.deb)

# The file list.
dpkg-deb -c "$DEB" | awk '{print $6}' | sed 's#^\./#/#' >"$WORK/files"
P=/usr/local
expected=(
    $P/lib/zelkvpn/PrivilegedHelperTools/com.zelkvpn.osx.helper
    $P/lib/zelkvpn/PrivilegedHelperTools/com.zelkvpn.osx.ovpnDnsManager
    $P/lib/zelkvpn/PrivilegedHelperTools/ovpn
    $P/lib/zelkvpn/libexec/zelkvpn-install-helper
    $P/lib/zelkvpn/libZelkAppCore.so
    $P/lib/zelkvpn/libZelkVPNManager.so
    $P/lib/systemd/system/com.zelkvpn.osx.helper.service
    $P/lib/systemd/system/com.zelkvpn.osx.helper.socket
    $P/share/zelkvpn/com.zelkvpn.osx.helper.service
    $P/share/zelkvpn/com.zelkvpn.osx.helper.socket
    $P/share/zelkvpn/com.zelkvpn.osx/com.zelkvpn.osx.helper
    $P/share/zelkvpn/com.zelkvpn.osx/com.zelkvpn.osx.ovpnDnsManager
    $P/share/zelkvpn/com.zelkvpn.osx/ovpn
    $P/share/zelkvpn/com.zelkvpn.osx/Bin
    $P/share/zelkvpn/com.zelkvpn.ZelkAppCore/apiDomain.txt
    $P/share/zelkvpn/com.zelkvpn.ZelkAppCore/accountWebsiteHost.txt
    /usr/share/polkit-1/actions/com.zelkvpn.osx.helper.install.policy
)
for name in "${CERTIFICATES[@]}"; do expected+=("$P/share/zelkvpn/com.zelkvpn.ZelkAppCore/$name.crt"); done
for file in "${expected[@]}"; do
    grep -qxF "$file" "$WORK/files" || fail "missing from the package: $file"
done
# Without a server list in the settings the package ships none (no invented servers).
! grep -F preBundleServers "$WORK/files" || fail "a server list in a package whose settings hold none"
# Nothing of the tests, and nothing outside the prefix but the polkit action.
! grep -E -i 'test|fake|fixture' "$WORK/files" || fail "test files in the package"
! grep -v '/$' "$WORK/files" | grep -v -E "^($P/|/usr/share/polkit-1/actions/)" || fail "files outside $P"

# Maintainer scripts: the group, the socket enabled.
dpkg-deb -e "$DEB" "$WORK/control"
grep -q 'groupadd --system zelkvpn' "$WORK/control/postinst" || fail "postinst makes no group"
grep -q 'com.zelkvpn.osx.helper.socket' "$WORK/control/postinst" || fail "postinst enables no socket"
grep -q '^Depends:.*openvpn' "$WORK/control/control" || fail "no dependency on openvpn"
for loaded in libcurl4 libmosquitto1 libsecret-1-0 libqt6svg6; do
    grep -q "^Depends:.*$loaded" "$WORK/control/control" || fail "no dependency on $loaded, loaded when first used"
done
grep -q '^Depends:.*iso-flags-svg' "$WORK/control/control" || fail "no dependency on iso-flags-svg, the flags shown"

# Extracted into a temporary root.
ROOT="$WORK/root"
dpkg -x "$DEB" "$ROOT"
TOOLS="$ROOT$P/lib/zelkvpn/PrivilegedHelperTools"
INSTALLER="$ROOT$P/lib/zelkvpn/libexec/zelkvpn-install-helper"
for binary in "$TOOLS"/com.zelkvpn.osx.helper "$TOOLS"/com.zelkvpn.osx.ovpnDnsManager "$INSTALLER" \
              "$ROOT$P"/lib/zelkvpn/*.so; do
    ! ldd "$binary" | grep 'not found' || fail "$binary does not find what it loads"
done
for binary in "$TOOLS"/com.zelkvpn.osx.helper "$TOOLS"/com.zelkvpn.osx.ovpnDnsManager "$INSTALLER"; do
    ! readelf -d "$binary" | grep -E 'RPATH|RUNPATH' || fail "$binary carries a search path"
done
readelf -d "$ROOT$P/lib/zelkvpn/libZelkAppCore.so" | grep -q 'RUNPATH.*\$ORIGIN' || fail "the core has no RUNPATH \$ORIGIN"
# The packages the root programs load from resolve (dpkg-shlibdeps reads a source package's control file).
mkdir -p "$WORK/source/debian" && : >"$WORK/source/debian/control"
(cd "$WORK/source" && dpkg-shlibdeps -O "$TOOLS"/com.zelkvpn.osx.helper "$TOOLS"/com.zelkvpn.osx.ovpnDnsManager "$INSTALLER" \
    2>"$WORK/shlibdeps.log") >"$WORK/shlibs" || { cat "$WORK/shlibdeps.log" >&2; fail "dpkg-shlibdeps failed"; }
grep -q '^shlibs:Depends=.*libc6' "$WORK/shlibs" || fail "the root programs' dependencies name no C library: $(cat "$WORK/shlibs")"

# The packaged installer, run in the extracted tree (a staged root: files and
# units only), takes the packaged programs: signed like itself.
PKEXEC_UID=0 "$INSTALLER" install || fail "the packaged installer refuses the packaged programs"
for unit in com.zelkvpn.osx.helper.service com.zelkvpn.osx.helper.socket; do
    cmp -s "$ROOT/etc/systemd/system/$unit" "$ROOT$P/share/zelkvpn/$unit" || fail "the installer did not install $unit"
done

# The daemon starts from the extracted root and listens (in a PID namespace
# of its own: it ends leftover OpenVPN processes at its start).
mkdir -p "$WORK/run" "$WORK/configs"
unshare --pid --fork --kill-child=TERM --mount-proc "$TOOLS/com.zelkvpn.osx.helper" --service-directory "$WORK/run" \
    --tools-directory "$TOOLS" --configs-directory "$WORK/configs" --log-to-stderr >"$WORK/daemon.log" 2>&1 &
DAEMON=$!
for _ in $(seq 1 200); do
    [ -S "$WORK/run/com.zelkvpn.osx.helper.sock" ] && break
    kill -0 "$DAEMON" 2>/dev/null || break
    sleep 0.1
done
[ -S "$WORK/run/com.zelkvpn.osx.helper.sock" ] || { cat "$WORK/daemon.log" >&2; fail "the daemon does not listen"; }
# Ending unshare sends the daemon SIGTERM.
kill -KILL "$DAEMON"
wait "$DAEMON" || true
DAEMON=""

# The DNS tool starts from there (without arguments it has nothing to do) and does not crash.
status=0
"$TOOLS/com.zelkvpn.osx.ovpnDnsManager" >/dev/null 2>&1 </dev/null || status=$?
[ "$status" -lt 126 ] || fail "the DNS tool ended with status $status"

# The core, loaded from the extracted tree while that tree stands at the
# prefix (a private mount namespace), finds its resources and the settings.
cp "$PROBE" "$WORK/probe"
mkdir -p "$WORK/home"
unshare --mount --propagation private sh -c 'mount --bind "$1" "$2" &&
    exec env -i HOME="$3" LD_LIBRARY_PATH="$2/lib/zelkvpn" "$4"' probe "$ROOT$P" "$P" "$WORK/home" "$WORK/probe" \
    >"$WORK/probe.out" 2>&1 || { cat "$WORK/probe.out" >&2; fail "the core probe failed"; }
for line in "core=$P/lib/zelkvpn/libZelkAppCore.so" "resources=$P/share/zelkvpn/com.zelkvpn.ZelkAppCore" \
             "certificates=${#CERTIFICATES[@]}/${#CERTIFICATES[@]}" "domain=URL:example.invalid" \
             "trustedPass https://account.example.invalid/billing=yes" \
             "trustedPass https://example.invalid/billing=no"; do
    grep -qxF "$line" "$WORK/probe.out" || { cat "$WORK/probe.out" >&2; fail "the core probe did not report $line"; }
done

# The units, as installed, against the extracted daemon.
UNITS="$WORK/units"
mkdir -p "$UNITS"
cp "$ROOT$P/lib/systemd/system/com.zelkvpn.osx.helper.socket" "$UNITS/"
sed "s#^ExecStart=$P/#ExecStart=$ROOT$P/#" "$ROOT$P/lib/systemd/system/com.zelkvpn.osx.helper.service" \
    >"$UNITS/com.zelkvpn.osx.helper.service"
(cd "$UNITS" && systemd-analyze verify ./com.zelkvpn.osx.helper.socket ./com.zelkvpn.osx.helper.service) \
    || fail "systemd-analyze verify failed"
echo "check-package: $(basename "$DEB") is complete"
