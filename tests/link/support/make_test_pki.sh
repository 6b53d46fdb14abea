#!/usr/bin/env bash
# Writes a throw-away test PKI into OUTDIR (created if needed). Test use only: the keys are made
# fresh on every run and the password is a fixed test constant.
#
#   make_test_pki.sh OUTDIR
#
# Files (PEM; keys are EC P-256):
#   ca.crt                the CA that signs the server and client certificates
#   ca.key                the CA's key
#   other-ca.crt other-ca.key an unrelated CA ("wrong CA": verifies nothing made here)
#   server.crt server.key server certificate for 127.0.0.1, ::1 and localhost (SANs), from ca.crt
#   client.crt client.key client certificate (CN ktclient-test-client), from ca.crt
#   client-encrypted.key  client.key encrypted with the password "secret" (legacy PEM encryption,
#                         AES-128-CBC, which mbedTLS 2.28 reads)
set -euo pipefail

out=${1:?usage: make_test_pki.sh OUTDIR}
mkdir -p "$out"
cd "$out"

key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1" 2>/dev/null; }

ca() {  # ca NAME SUBJECT
    key "$1.key"
    openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 30 -subj "$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

leaf() {  # leaf NAME SUBJECT EXTENSIONS
    key "$1.key"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "$2"
    printf '%s\n' "$3" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$1.crt" \
        -days 30 -extfile "$1.ext" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

ca ca "/CN=ktclient test CA"
ca other-ca "/CN=ktclient other test CA"
leaf server "/CN=127.0.0.1" \
    "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost
extendedKeyUsage=serverAuth"
leaf client "/CN=ktclient-test-client" "extendedKeyUsage=clientAuth"
openssl ec -in client.key -aes128 -passout pass:secret -out client-encrypted.key 2>/dev/null
rm -f ca.srl
