# Sourced by guest_test.sh: ktclient's part when it attaches devices. ktclient_round measures USE
# as usbip's attach is measured, then STOP USING; ktclient_unplugging unplugs at the worst moment
# (STOP USING, then the server killed, during a dd) and uses the device again.

use_device() {
    local reply
    reply=$("$client" -t "USE,$hub.$address" 2>&1) || fail "USE answered: $reply"
}
stop_using_device() {
    local reply
    reply=$("$client" -t "STOP USING,$hub.$address" 2>&1) || fail "STOP USING answered: $reply"
}
expect_detached() {
    wait_until 30 no_vhci_disk || fail "$1: the disk stayed"
    wait_until 10 all_vhci_ports_free || fail "$1: the vhci port stayed in use: $(vhci_ports_in_use)"
    local trouble
    trouble=$(kernel_trouble || true)
    [ -z "$trouble" ] || fail "$1: the guest kernel reported trouble: $trouble"
}
attach_with_use() {
    use_device
    wait_until 30 vhci_disk >/dev/null || fail "$1: the disk never appeared after USE"
}

# One measured round, like usbip's: use command to disk, the dd and md5 checks, STOP USING.
# Appends to ktclient_use, ktclient_read, ktclient_write and ktclient_cpu (CPU seconds per GiB);
# with profile=on the first round is recorded.
ktclient_round() {
    local round=$1 start use_s disk cpu_before cpu_after
    start=$(now)
    attach_with_use "ktclient"
    use_s=$(elapsed "$start" "$(now)")
    disk=$(vhci_disk)
    note "ktclient round $round: $disk after $use_s s"
    cpu_before=$(cpu_seconds "$client_pid")
    [ "$round" != 1 ] || start_profile
    measure_disk ktclient "$disk"
    [ "$round" != 1 ] || stop_profile ktclient "$client_pid" "$server_pid"
    cpu_after=$(cpu_seconds "$client_pid")
    ktclient_use+=" $use_s" ktclient_read+=" $read_mibs" ktclient_write+=" $write_mibs"
    ktclient_cpu+=" $(awk -v a="$cpu_before" -v b="$cpu_after" -v mib="${measure_mib:-$size_mib}" \
        'BEGIN { printf "%.1f", (b - a) / (2 * mib / 1024) }')"
    stop_using_device
    expect_detached "STOP USING"
    note "STOP USING detached the disk cleanly"
}

# A dd reading the disk in the background, and its end once the device is gone.
start_dd() {
    dd if="$1" of=/dev/null bs=1M count="$size_mib" iflag=direct 2>"$work/dd-unplug.err" &
    dd_pid=$!
    dd_has_read() { [ "$(awk '/^rchar/ { print $2 }' "/proc/$dd_pid/io" 2>/dev/null || echo 0)" -ge $((4 << 20)) ]; }
    wait_until 20 dd_has_read || fail "the dd before unplugging did not get going"
}
# The dd's end when the device goes away under it: an I/O error on the request that was under
# way, or "No such device" when the disk was already deleted before dd's next read.
expect_dd_failure() {
    wait_until 30 bash -c "! kill -0 $dd_pid 2>/dev/null" || fail "$1: the dd hangs"
    if wait "$dd_pid"; then
        fail "$1: the dd ended without an error"
    fi
    dd_failure=$(grep -Eo "Input/output error|No such device" "$work/dd-unplug.err" | head -n 1)
    [ -n "$dd_failure" ] ||
        fail "$1: the dd failed otherwise than by the device going away: $(cat "$work/dd-unplug.err")"
}

# Unplugging at the worst moment, then a USE that must work again.
ktclient_unplugging() {
    attach_with_use "unplug 1"
    start_dd "$(vhci_disk)"
    stop_using_device
    expect_dd_failure "STOP USING during a dd"
    expect_detached "STOP USING during a dd"
    note "STOP USING during a dd: dd failed ($dd_failure), port freed, kernel healthy"

    attach_with_use "unplug 2"
    start_dd "$(vhci_disk)"
    kill -9 "$server_pid"
    wait "$server_pid" || true
    expect_dd_failure "server killed during a dd"
    expect_detached "server killed during a dd"
    note "server killed during a dd: dd failed ($dd_failure), port freed, kernel healthy"

    start_server
    wait_until 30 device_listed || fail "ktclient did not list the gadget again after the server came back"
    attach_with_use "USE after the unplugging"
    disk=$(vhci_disk)
    dd if="$disk" of="$work/head.img" bs=1M count=8 iflag=direct 2>/dev/null || fail "reading after the second USE failed"
    [ "$(md5_of "$work/head.img")" = "$(head -c 8M "$backing" | md5sum | cut -d' ' -f1)" ] ||
        fail "after the second USE the disk reads other bytes than the gadget holds"
    stop_using_device
    expect_detached "STOP USING after the unplugging"
    note "a second USE works after both unpluggings"
}
