#!/usr/bin/env bash
# Makes the tests' own XMPP TLS material in DIR (once per build tree):
#   ca.crt      - the test CA that test clients and the plug-in under test trust
#   server.pem  - a server certificate for "localhost" and 127.0.0.1 signed by it, chain and key
#   bundle.crt  - the system's CA bundle plus ca.crt, for runs that mount it over the configured bundle
set -euo pipefail
dir=$1
system_bundle=${2:-/etc/ssl/certs/ca-certificates.crt}
mkdir -p "$dir"
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { echo "make_test_ca: $* failed" >&2; exit 1; }; }
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj '/CN=Skarvel Test CA' -keyout ca.key -out ca.crt
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >ext.cnf
quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=localhost' \
    -keyout server.key -out server.csr
quiet openssl x509 -req -days 3650 -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
    -extfile ext.cnf -out server.crt
cat server.crt ca.crt server.key >server.pem.part && mv server.pem.part server.pem
{ [[ -r $system_bundle ]] && cat "$system_bundle"; cat ca.crt; } >bundle.crt
chmod 644 ca.crt bundle.crt server.pem
