#!/bin/bash
# The guest half of the real-kernel test: runs as root inside the VM on Debian's kernel, with the
# host's userland. Makes a mass-storage gadget on dummy_hcd, serves it to ktclient through
# kt_vm_server and the kernel's own usbip in turn, several rounds each, then unplugs ktclient's
# device at the worst moments. Prints KTVM-FAIL lines on failure; the results (median and spread
# of every figure) go to $KTVM_OUT/results.txt.
set -euo pipefail
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

out=$KTVM_OUT
here=$out/bin
# shellcheck source=/dev/null
source "$out/guest.env"  # client_attach (on/off), size_mib, measure_mib, rounds, limit, profile, trace
source "$here/guest_lib.sh"
# shellcheck source=/dev/null
source "$here/guest_client_attach.sh"

client=$here/ktclient
server=$here/kt_vm_server
work=/tmp/ktvm
backing=$work/backing.img
server_port=17602
hub=vmhub
address=1
mkdir -p "$work"
hostname ktvm
exec 2>&1

# 1. The device: a mass-storage gadget on dummy_hcd, backed by a file of random bytes.
make_gadget() {
    head -c "${size_mib}M" /dev/urandom >"$backing"
    local g=/sys/kernel/config/usb_gadget/ktvm
    mkdir "$g"
    echo 0x1d6b >"$g/idVendor"
    echo 0x0104 >"$g/idProduct"
    mkdir "$g/strings/0x409"
    echo "ktvm" >"$g/strings/0x409/manufacturer"
    echo "Test Disk" >"$g/strings/0x409/product"
    echo "KTVM0001" >"$g/strings/0x409/serialnumber"
    mkdir "$g/configs/c.1"
    mkdir "$g/functions/mass_storage.0"
    echo "$backing" >"$g/functions/mass_storage.0/lun.0/file"
    ln -s "$g/functions/mass_storage.0" "$g/configs/c.1/"
    echo dummy_udc.0 >"$g/UDC"
}
gadget_device() {
    local dev
    for dev in /sys/devices/platform/dummy_hcd.0/usb*/*-1; do
        [ -f "$dev/idProduct" ] && [ "$(cat "$dev/bConfigurationValue")" = 1 ] || continue
        echo "${dev##*/}"
        return 0
    done
    return 1
}
make_gadget
wait_until 20 gadget_device >/dev/null || fail "the gadget never appeared on dummy_hcd"
busid=$(gadget_device)
# The guest's own usb-storage takes the gadget whenever the gadget comes back to the usb driver;
# neither path wants that local disk.
release_from_usb_storage() {
    if wait_until 10 test -e "/sys/bus/usb/drivers/usb-storage/$busid:1.0"; then
        echo "$busid:1.0" >/sys/bus/usb/drivers/usb-storage/unbind
    fi
}
release_from_usb_storage
note "gadget $busid: $(cat "/sys/bus/usb/devices/$busid/product"), ${size_mib} MiB, speed $(cat "/sys/bus/usb/devices/$busid/speed")"

# 2. The test server and 3. ktclient with that server in its manual list.
start_server() {
    rm -f "$work/server.port"
    "$server" --device "$busid" --listen "127.0.0.1:$server_port" --hostname "$hub" \
        --address "$address" --port-file "$work/server.port" --max-seconds "$limit" \
        >>"$out/server.log" 2>&1 &
    server_pid=$!
    wait_until 10 test -s "$work/server.port" || fail "kt_vm_server did not start"
}
start_server
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$here/server_probe.py" "$server_port" "$busid" "$backing" ||
    fail "kt_vm_server does not serve the gadget as a client expects"
cat >"$work/ktcl.conf" <<EOF
[General]
AutoRefreshLookupPeriod=2
[Transport]
PingInterval=1
PingTimeout=3
[Settings]
ManualHubs=127.0.0.1:$server_port
EOF
# The log is written in the guest's own /tmp and copied out at the end: the share's host path may
# pass through directories of other users, where a root client refuses to keep its log.
trap 'cp "$work/ktclient.log" "$out/ktclient.log" 2>/dev/null || true' EXIT
"$client" -e -c "$work/ktcl.conf" -l "$work/ktclient.log" >"$out/ktclient.out" 2>&1 &
client_pid=$!
device_listed() { "$client" -t LIST 2>/dev/null | grep -q "Test Disk ($hub.$address)"; }
wait_until 30 device_listed || fail "ktclient never listed the gadget: $("$client" -t LIST 2>&1)"
note "ktclient logged in and lists the gadget as $hub.$address"

# 4. Rounds of the same measures, ktclient and the kernel's usbip taking turns, usbip exporting
# the same gadget on the loopback while ktclient stays logged in.
usbip_round() {
    local round=$1 start use_s disk port
    usbip bind -b "$busid" >/dev/null
    start=$(now)
    usbip attach -r 127.0.0.1 -b "$busid"
    wait_until 30 vhci_disk >/dev/null || fail "usbip: the disk never appeared"
    use_s=$(elapsed "$start" "$(now)")
    disk=$(vhci_disk)
    note "usbip round $round: $disk after $use_s s"
    measure_disk usbip "$disk"
    usbip_use+=" $use_s" usbip_read+=" $read_mibs" usbip_write+=" $write_mibs"
    port=$(vhci_ports_in_use | awk '{ print $2; exit }')
    usbip detach -p "$port" >/dev/null
    wait_until 30 no_vhci_disk || fail "usbip: the disk stayed after detach"
    wait_until 10 all_vhci_ports_free || fail "usbip: the vhci port stayed in use after detach"
    usbip unbind -b "$busid" >/dev/null
    release_from_usb_storage
}

usbipd -D --pid="$work/usbipd.pid"
wait_until 10 bash -c 'usbip list -r 127.0.0.1 >/dev/null 2>&1' || fail "usbipd did not answer"
ktclient_use="" ktclient_read="" ktclient_write="" ktclient_cpu=""
usbip_use="" usbip_read="" usbip_write=""
[ "$client_attach" = on ] ||
    note "SKIPPED ktclient USE, dd and unplugging: this build of ktclient does not attach devices to vhci_hcd yet"
for round in $(seq 1 "$rounds"); do
    [ "$client_attach" != on ] || ktclient_round "$round"
    usbip_round "$round"
done
kill "$(cat "$work/usbipd.pid")"

# 5. Unplugging ktclient's device at the worst moments, and the end of ktclient and the server.
[ "$client_attach" != on ] || ktclient_unplugging
reply=$("$client" -t EXIT 2>&1) || fail "EXIT answered: $reply"
wait_until 15 bash -c "! kill -0 $client_pid 2>/dev/null" || fail "ktclient did not end after EXIT"
wait "$client_pid" || fail "ktclient exited with $? after EXIT"
kill "$server_pid"
wait "$server_pid" || fail "kt_vm_server exited with $?"
note "ktclient and kt_vm_server ended"

# 6. The table: median (min-max) over the rounds; a ratio is taken within each round.
trouble=$(kernel_trouble || true)
[ -z "$trouble" ] || fail "the guest kernel reported trouble: $trouble"
row() {
    # shellcheck disable=SC2086  # the lists are space-separated numbers
    printf '%-34s %20s %20s %20s\n' "$1" "$(summary $2)" "$(summary $3)" \
        "$(summary $(ratios "$2" "$3"))"
}
{
    printf '%-34s %20s %20s %20s\n' "median (min-max) of $rounds rounds" ktclient usbip ratio
    row "use command to disk present (s)" "$ktclient_use" "$usbip_use"
    row "read, dd 1 MiB direct (MiB/s)" "$ktclient_read" "$usbip_read"
    row "write, dd 1 MiB direct (MiB/s)" "$ktclient_write" "$usbip_write"
    # shellcheck disable=SC2086
    printf '%-34s %20s\n' "ktclient CPU seconds per GiB moved" "$(summary $ktclient_cpu)"
    printf '%s MiB read and written per path and round, the two paths taking turns\n' \
        "${measure_mib:-$size_mib}"
} >"$out/results.txt"
cat "$out/results.txt"
echo "KTVM-PASS"
