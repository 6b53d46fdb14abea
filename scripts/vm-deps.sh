#!/usr/bin/env bash
# Installs what the real-kernel VM test needs and caches Debian 12's kernel for it.
# Usage: scripts/vm-deps.sh [CACHE_DIR]   (default /var/cache/ktclient-vm)
#
# The cache holds, per kernel release, the uncompressed ELF vmlinux (qemu boots it directly) and
# only the modules the test loads, with their modules.dep. A complete cache is reused without
# asking any package registry; the file CACHE_DIR/current names the kernel in use.
set -euo pipefail

cache=${1:-/var/cache/ktclient-vm}

# Modules the guest loads; their dependencies come along.
roots=(usbip-core vhci-hcd usbip-host dummy_hcd libcomposite usb_f_mass_storage usb-storage
       sd_mod crc64_rocksoft_generic crct10dif_generic configfs 9p 9pnet_virtio
       virtio_pci)

packages=(qemu-system-x86 busybox-static usbip python3)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

ready() { [ -f "$cache/current" ] && [ -f "$cache/$(cat "$cache/current")/ready" ]; }

if [ ${#missing[@]} -eq 0 ] && ready; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "vm-deps: needs root to install ${missing[*]:-} and fill $cache" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
updated=0
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  updated=1
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if ready; then
  exit 0
fi

# The meta package names the current kernel package, e.g. linux-image-6.1.0-58-amd64.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}
package=$(kernel_package)
if [ -z "$package" ] && [ "$updated" = 0 ]; then
  apt-get update -qq
  package=$(kernel_package)
fi
if [ -z "$package" ]; then
  echo "vm-deps: apt knows no kernel package behind linux-image-amd64" >&2
  exit 1
fi
release=${package#linux-image-}

mkdir -p "$cache"
work=$(mktemp -d "$cache/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -qq -o APT::Sandbox::User=root "$package")
dpkg-deb -x "$work"/"$package"_*.deb "$work/pkg"

target="$cache/$release"
rm -rf "$target"
mkdir -p "$target/modules/lib/modules/$release"

# vmlinuz is a bzImage whose payload is an xz stream holding the ELF vmlinux.
python3 - "$work/pkg/boot/vmlinuz-$release" "$target/vmlinux" <<'EOF'
import lzma, sys
image = open(sys.argv[1], "rb").read()
start = image.find(b"\xfd7zXZ\x00")
if start < 0:
    sys.exit("vm-deps: no xz payload in " + sys.argv[1])
decoder = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
elf = decoder.decompress(image[start:])
if not elf.startswith(b"\x7fELF"):
    sys.exit("vm-deps: the payload of " + sys.argv[1] + " is not an ELF image")
open(sys.argv[2], "wb").write(elf)
EOF

# Each module names what it needs in the "depends=" entry of its .modinfo section: take the
# roots' closure (a depmod over the whole package takes minutes), then index the kept ones.
python3 - "$work/pkg/lib/modules/$release" "$target/modules/lib/modules/$release" \
  "${roots[@]}" <<'EOF'
import os, re, shutil, sys
source, target, roots = sys.argv[1], sys.argv[2], sys.argv[3:]
by_name = {}
for folder, _, files in os.walk(os.path.join(source, "kernel")):
    for file in files:
        if file.endswith(".ko"):
            by_name[file[:-3].replace("-", "_")] = os.path.join(folder, file)
wanted, todo = set(), [root.replace("-", "_") for root in roots]
while todo:
    name = todo.pop()
    if name in wanted:
        continue
    if name not in by_name:
        sys.exit("vm-deps: the kernel package has no module " + name)
    wanted.add(name)
    with open(by_name[name], "rb") as module:
        found = re.search(rb"\0depends=([^\0]*)\0", module.read())
    if found and found.group(1):
        todo.extend(dep.decode().replace("-", "_") for dep in found.group(1).split(b","))
for name in sorted(wanted):
    path = os.path.relpath(by_name[name], source)
    os.makedirs(os.path.dirname(os.path.join(target, path)), exist_ok=True)
    shutil.copy2(by_name[name], os.path.join(target, path))
print(f"vm-deps: kept {len(wanted)} modules")
EOF
for f in modules.order modules.builtin modules.builtin.modinfo; do
  if [ -f "$work/pkg/lib/modules/$release/$f" ]; then
    cp "$work/pkg/lib/modules/$release/$f" "$target/modules/lib/modules/$release/"
  fi
done
busybox depmod -b "$target/modules" "$release"

echo "$package" > "$target/package"
touch "$target/ready"
echo "$release" > "$cache/current.tmp"
mv "$cache/current.tmp" "$cache/current"
echo "vm-deps: cached $package in $target"
