#!/bin/sh
# The server's side of the key block: what the component wraps with CryptoAPI
# under Wine, OpenSSL on the host unwraps (RSAES-OAEP, SHA-1, MGF1-SHA-1,
# empty label). Usage: oaep-interop.sh EMULATOR PROGRAM
set -eu
emulator=$1
program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 2044 bits: a modulus whose top byte has leading zero bits.
for bits in 1024 2044 2048 4096; do
  bytes=$(( (bits + 7) / 8 ))
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out "$work/key.pem" 2>/dev/null
  spki=$(openssl pkey -in "$work/key.pem" -pubout -outform DER | od -An -v -tx1 | tr -d ' \n')
  # The largest input the modulus takes, and a short one.
  for length in 1 $((bytes - 42)); do
    plain=$(openssl rand -hex "$length")
    "$emulator" "$program" --oaep-encrypt "$spki" "$plain" | tr -d '\r\n' > "$work/wrapped.hex"
    xxd -r -p "$work/wrapped.hex" > "$work/wrapped.bin"
    size=$(wc -c < "$work/wrapped.bin")
    if [ "$size" -ne "$bytes" ]; then
      echo "FAIL: $bits-bit key, $length bytes: $size bytes of output"; exit 1
    fi
    unwrapped=$(openssl pkeyutl -decrypt -inkey "$work/key.pem" -in "$work/wrapped.bin" \
      -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1 | od -An -v -tx1 | tr -d ' \n')
    if [ "$unwrapped" != "$plain" ]; then
      echo "FAIL: $bits-bit key, $length bytes: OpenSSL unwrapped something else"; exit 1
    fi
    echo "ok: $bits-bit key, $length bytes"
  done
done
echo "OpenSSL unwraps every key block secret"
