#!/usr/bin/env bash
# Boots Debian's kernel under qemu (TCG, no network device) and runs guest_test.sh in it: a real
# USB mass-storage gadget used through ktclient and through the kernel's own usbip, side by side.
#
#   run_vm_test.sh --client KTCLIENT --server KT_VM_SERVER --work DIR
#                  [--cache DIR] [--client-attach on|off] [--size-mib N] [--measure-mib N]
#                  [--rounds N] [--timeout SECONDS] [--profile on|off] [--trace on|off]
#
# Each of --rounds rounds (default 5) reads and writes --measure-mib MiB (default 16) of the
# --size-mib MiB gadget (default 64) through ktclient and then through usbip; the table gives the
# median and the spread of each figure. The limit on the whole VM defaults to 150 s plus 75 s a
# round.
# --profile on records the whole guest with perf (cpu-clock, call graphs) while ktclient's disk
# is read and written, into WORK/out/perf-ktclient.data, and keeps CPU seconds per thread of
# ktclient and kt_vm_server in WORK/out/threads-ktclient.txt.
# --trace on traces each dd of the first round with ftrace (WORK/out/trace-*.txt) and prints
# where the time of a request goes, hop by hop (trace_hops.py).
# The kernel and its modules come from the cache that scripts/vm-deps.sh fills. Exit 0 when the
# guest passed, 1 on any failure, a hang included (the whole VM runs under timeout).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=/var/cache/ktclient-vm
client_attach=on
profile=off
trace=off
size_mib=64
measure_mib=16
rounds=5
limit=""
client="" server="" work=""
while [ $# -gt 0 ]; do
    case "$1" in
    --client) client=$2 ;;
    --server) server=$2 ;;
    --work) work=$2 ;;
    --cache) cache=$2 ;;
    --client-attach) client_attach=$2 ;;
    --size-mib) size_mib=$2 ;;
    --measure-mib) measure_mib=$2 ;;
    --rounds) rounds=$2 ;;
    --profile) profile=$2 ;;
    --trace) trace=$2 ;;
    --timeout) limit=$2 ;;
    *)
        echo "run_vm_test: unknown option $1" >&2
        exit 2
        ;;
    esac
    shift 2
done
if [ -z "$client" ] || [ -z "$server" ] || [ -z "$work" ]; then
    echo "run_vm_test: --client, --server and --work are required" >&2
    exit 2
fi
for number in "$size_mib" "$measure_mib" "$rounds" "${limit:-1}"; do
    case "$number" in
    '' | *[!0-9]* | 0)
        echo "run_vm_test: sizes, rounds and the time-out are positive whole numbers" >&2
        exit 2
        ;;
    esac
done
if [ "$measure_mib" -gt "$size_mib" ]; then
    echo "run_vm_test: --measure-mib is larger than the gadget (--size-mib)" >&2
    exit 2
fi
limit=${limit:-$((150 + 75 * rounds))}

release=$(cat "$cache/current" 2>/dev/null || true)
kernel=$cache/$release
if [ -z "$release" ] || [ ! -f "$kernel/ready" ]; then
    echo "run_vm_test: no kernel in $cache; run scripts/vm-deps.sh (scripts/test.sh does)" >&2
    exit 1
fi
for tool in qemu-system-x86_64 busybox usbip usbipd; do
    command -v "$tool" >/dev/null || {
        echo "run_vm_test: $tool is missing; run scripts/vm-deps.sh" >&2
        exit 1
    }
done

# The work folder: the guest's share (binaries, scripts, logs, results) and the boot image.
rm -rf "$work"
mkdir -p "$work/out/bin" "$work/initramfs"/{bin,proc,sys,dev,host}
cp "$client" "$server" "$here/guest_test.sh" "$here/guest_lib.sh" "$here/guest_client_attach.sh" \
    "$here/server_probe.py" "$here/../peers/ktframes.py" "$work/out/bin/"
printf 'client_attach=%s\nsize_mib=%s\nmeasure_mib=%s\nrounds=%s\nlimit=%s\nprofile=%s\ntrace=%s\n' \
    "$client_attach" "$size_mib" "$measure_mib" "$rounds" "$limit" "$profile" "$trace" \
    >"$work/out/guest.env"
cp "$(command -v busybox)" "$work/initramfs/bin/busybox"
install -m 755 "$here/guest_init.sh" "$work/initramfs/init"
mkdir -p "$work/initramfs/lib/modules"
cp -a "$kernel/modules/lib/modules/$release" "$work/initramfs/lib/modules/"
(cd "$work/initramfs" && find . | busybox cpio -o -H newc >"$work/initramfs.cpio" 2>/dev/null)

echo "run_vm_test: booting $(cat "$kernel/package") under qemu (TCG), limit ${limit} s"
status=0
timeout --kill-after=10 "$limit" qemu-system-x86_64 \
    -nographic -no-reboot -m 1024 -smp 2 -accel tcg,thread=multi -cpu max -nic none \
    -bios /usr/share/qemu/qboot.rom -kernel "$kernel/vmlinux" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 loglevel=4 KTVM_SCRIPT=$work/out/bin/guest_test.sh KTVM_OUT=$work/out KTVM_SHARES=out=$work/out" \
    -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
    -virtfs "local,path=$work/out,mount_tag=out,security_model=none" \
    </dev/null >"$work/console.log" 2>&1 || status=$?

grep -E '^(ktvm|KTVM)' "$work/console.log" || true
if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "run_vm_test: FAILED: the VM did not finish within $limit s (console: $work/console.log)"
    tail -n 20 "$work/console.log"
    exit 1
fi
if ! grep -q '^KTVM-EXIT 0' "$work/console.log" || ! grep -q '^KTVM-PASS' "$work/console.log"; then
    echo "run_vm_test: FAILED (qemu status $status; console: $work/console.log; logs in $work/out)"
    tail -n 40 "$work/console.log"
    exit 1
fi
cat "$work/out/results.txt"
if [ "$trace" = on ]; then
    /usr/bin/python3 "$here/trace_hops.py" "$work"/out/trace-*-read.txt "$work"/out/trace-*-write.txt
fi
echo "run_vm_test: passed"
