#!/usr/bin/env bash
# Makes the test PKI of the fake service in DIR: a root CA and a server
# certificate signed by it for the loopback names and the test domains.
#
#   make-pki.sh DIR [SAN ...]     (each SAN like DNS:example.test or IP:127.0.0.2)
#
# Files: root.pem root.der root.key (the CA), leaf.pem leaf.der leaf.key (the
# server), chain.pem (leaf then root). Keys are P-256, readable by the owner only.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 DIR [SAN ...]" >&2
  exit 2
fi
dir=$1
shift
umask 077
mkdir -p "$dir"
cd "$dir"

sans="DNS:localhost,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1,DNS:zelk.test,DNS:*.zelk.test,DNS:zelk-alt.test,DNS:*.zelk-alt.test"
for san in "$@"; do sans="$sans,$san"; done

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout root.key -out root.pem -days 3650 -subj "/CN=Zelk Test Root CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout leaf.key -out leaf.csr -subj "/CN=localhost" 2>/dev/null

cat > leaf.ext <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=$sans
EXT

openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key -set_serial "0x$(openssl rand -hex 8)" \
  -days 825 -extfile leaf.ext -out leaf.pem 2>/dev/null

openssl x509 -in root.pem -outform DER -out root.der
openssl x509 -in leaf.pem -outform DER -out leaf.der
cat leaf.pem root.pem > chain.pem
rm -f leaf.csr leaf.ext
chmod 644 root.pem root.der leaf.pem leaf.der chain.pem
