#!/usr/bin/env bash
# Installs every Debian package the client, its tests and its test peers need.
# Idempotent: when everything is already there it only checks and returns.
set -euo pipefail

packages=(
  g++ cmake make pkg-config clang-format
  libwxgtk3.2-dev libtinyxml2-dev liblz4-dev libmbedtls-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-lz4
  socat openssl util-linux iproute2 procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
