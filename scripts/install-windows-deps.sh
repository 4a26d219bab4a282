#!/usr/bin/env bash
# Installs what the Windows builds need on Debian 12: the i686 and x86_64
# mingw-w64 cross compilers (with windres), widl for the type library and the
# IDL files it imports (Wine's development files), 32- and 64-bit Wine to run
# the cross-built programs, GoogleTest's source to build for Windows, and the
# OpenSSL command with which the tests play the server's side, and for the
# release artefacts wixl (the MSI), msitools (its tables read back),
# osslsigncode (Authenticode) and zip.
# Does nothing when everything is present.
# Usage: scripts/install-windows-deps.sh [extra-package...]
set -euo pipefail

packages=(
  cmake make
  mingw-w64 mingw-w64-tools
  wine wine32:i386 wine64 libwine-dev
  googletest
  openssl xxd
  wixl msitools osslsigncode zip unzip
  "$@"
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# 32-bit Wine comes from the i386 architecture, which apt knows only once it
# has been added and the package lists have been read again.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "adding the i386 architecture"
  $SUDO dpkg --add-architecture i386
fi

echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
