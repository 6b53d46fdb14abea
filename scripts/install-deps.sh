#!/usr/bin/env bash
# Installs every Debian package the client, its tests and its test peers need.
# Idempotent: when everything is already there it only checks and returns.
set -euo pipefail

packages=(
  g++ cmake make pkg-config clang clang-format libclang-rt-14-dev
  libwxgtk3.2-dev libtinyxml2-dev liblz4-dev libmbedtls-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-lz4 python3-pyfuse3 fuse3
  socat openssl lz4 util-linux iproute2 procps avahi-daemon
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

# avahi-daemon is a test peer that the tests start in their own network namespaces only: it must
# not start on this machine's network when it is installed.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  made_policy=1
fi
status=0
apt-get install -y --no-install-recommends "${missing[@]}" || status=$?
if [ "$made_policy" = 1 ]; then
  rm -f "$policy"
fi
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  systemctl disable --now avahi-daemon.socket avahi-daemon.service >/dev/null 2>&1 || true
fi
if pidof avahi-daemon >/dev/null 2>&1; then
  avahi-daemon --kill >/dev/null 2>&1 || true
fi
exit "$status"
