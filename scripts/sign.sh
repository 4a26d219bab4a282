#!/usr/bin/env bash
# Signs files in place with Authenticode (osslsigncode), with the release
# certificate taken from the environment:
#   ZODEZAZO_SIGNING_CERT      the certificate chain, PEM
#   ZODEZAZO_SIGNING_KEY       its private key, PEM
#   ZODEZAZO_SIGNING_PASSWORD  the key's password, when it has one
#   ZODEZAZO_TIMESTAMP_URL     a time-stamping server, when wanted
# Without a certificate nothing is signed and the script says so.
# Usage: scripts/sign.sh FILE...
set -euo pipefail
if [ -z "${ZODEZAZO_SIGNING_CERT:-}" ] || [ -z "${ZODEZAZO_SIGNING_KEY:-}" ]; then
  echo "sign: ZODEZAZO_SIGNING_CERT and ZODEZAZO_SIGNING_KEY are not set: $# files left unsigned"
  exit 0
fi
options=(-certs "$ZODEZAZO_SIGNING_CERT" -key "$ZODEZAZO_SIGNING_KEY" -n ZODezazo -h sha256)
if [ -n "${ZODEZAZO_SIGNING_PASSWORD:-}" ]; then options+=(-pass "$ZODEZAZO_SIGNING_PASSWORD"); fi
if [ -n "${ZODEZAZO_TIMESTAMP_URL:-}" ]; then options+=(-ts "$ZODEZAZO_TIMESTAMP_URL"); fi
for file in "$@"; do
  osslsigncode sign "${options[@]}" -in "$file" -out "$file.signed" >/dev/null || {
    rm -f "$file.signed"
    echo "sign: cannot sign $file" >&2
    exit 1
  }
  mv "$file.signed" "$file"
  echo "sign: signed $file"
done
