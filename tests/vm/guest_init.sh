#!/bin/busybox sh
# First process of the test VM: loads the modules, mounts the host's root read-only over 9p and
# runs the guest test in it. Whatever happens, it prints the exit marker and powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
status=99
finish() {
  echo "KTVM-EXIT $status"
  sync
  poweroff -f
}
for module in virtio_pci 9pnet_virtio 9p configfs vhci-hcd usbip-host dummy_hcd libcomposite \
  usb_f_mass_storage usb-storage sd_mod; do
  if ! modprobe "$module"; then
    echo "ktvm-init: modprobe $module failed"
    finish
  fi
done
ifconfig lo 127.0.0.1 up
mkdir -p /host
# The host's userland, read-only and page-cached ("loose": nothing changes these files while the
# VM runs), which makes starting a program several times faster than uncached 9p.
if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,ro,cache=loose hostroot /host; then
  echo "ktvm-init: cannot mount the host root"
  finish
fi
for d in proc sys dev; do mount --bind /$d /host/$d; done
mount -t configfs configfs /host/sys/kernel/config
mount -t tmpfs -o size=256m tmpfs /host/tmp
mount -t tmpfs tmpfs /host/run
# The host's /tmp is hidden by the guest's own: the test's folders come as shares of their own,
# mounted at their host paths ("tag=path,tag=path"); only the guest writes to them.
for share in $(echo "$KTVM_SHARES" | tr ',' ' '); do
  tag=${share%%=*}
  path=${share#*=}
  mkdir -p "/host$path" 2>/dev/null
  if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose "$tag" "/host$path"; then
    echo "ktvm-init: cannot mount the share $tag at $path"
    finish
  fi
done
echo "ktvm-init: ready after $(cut -d' ' -f1 /proc/uptime) s"
chroot /host /bin/bash "$KTVM_SCRIPT"
status=$?
finish
