#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs; does nothing when they are
# all present. Usage: scripts/install-deps.sh [extra-package...]
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  # the .deb (CPack's DEB generator runs dpkg-shlibdeps and file) and its
  # test, which makes an installation with openssl and xxd
  dpkg-dev file openssl xxd
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libpugixml-dev libcli11-dev libcurl4-openssl-dev libcpp-httplib-dev libsqlite3-dev liblmdb-dev
  clang libclang-rt-14-dev
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
