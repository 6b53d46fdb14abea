# Helpers of the guest test (sourced by guest_test.sh, inside the VM). Every wait is bounded.

note() { echo "ktvm: [$(cut -d' ' -f1 /proc/uptime)] $*"; }
fail() {
    echo "KTVM-FAIL $*"
    exit 1
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# wait_until SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds; false on time-out.
wait_until() {
    local limit=$1
    shift
    local end
    end=$(awk -v n="$(now)" -v l="$limit" 'BEGIN { printf "%.3f", n + l }')
    until "$@"; do
        if awk -v n="$(now)" -v e="$end" 'BEGIN { exit !(n > e) }'; then
            return 1
        fi
        sleep 0.05
    done
}

# The disk of a USB device attached to vhci_hcd: /dev/sdX whose sysfs path runs through
# vhci_hcd and that has a size. Prints it; false when there is none.
vhci_disk() {
    local block
    for block in /sys/block/sd*; do
        [ -e "$block" ] || continue
        case "$(readlink -f "$block")" in
        */vhci_hcd.*) ;;
        *) continue ;;
        esac
        if [ "$(cat "$block/size" 2>/dev/null || echo 0)" -gt 0 ] && [ -b "/dev/${block##*/}" ]; then
            echo "/dev/${block##*/}"
            return 0
        fi
    done
    return 1
}
no_vhci_disk() { ! vhci_disk >/dev/null; }

# Ports of vhci_hcd in use (status other than 004, "free"), one "hub port status" line each.
# Leading zeros are stripped by hand: some awks read "0015" as octal.
vhci_ports_in_use() {
    cat /sys/devices/platform/vhci_hcd.*/status* 2>/dev/null |
        awk '$1 == "hs" || $1 == "ss" { s = $3; sub(/^0+/, "", s); if (s != "4") print }'
}
all_vhci_ports_free() { [ -z "$(vhci_ports_in_use)" ]; }

# Kernel trouble since boot: oopses, warnings, hung tasks.
kernel_trouble() {
    dmesg | grep -E 'BUG:|Oops|WARNING:|general protection|hung_task|blocked for more than|Call Trace'
}

# timed_dd LABEL ARGS...: runs dd, prints seconds taken; false when dd failed.
timed_dd() {
    local label=$1
    shift
    local start end
    start=$(now)
    if ! dd "$@" 2>"$work/dd-$label.err"; then
        cat "$work/dd-$label.err"
        return 1
    fi
    end=$(now)
    elapsed "$start" "$end"
}

mib_per_s() { awk -v mib="$1" -v s="$2" 'BEGIN { printf "%.2f", (s > 0 ? mib / s : 0) }'; }
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}
md5_of() { md5sum "$1" | cut -d' ' -f1; }

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"
}

# measure_disk NAME DISK: reads the first measure_mib MiB of the disk and checks them against the
# backing file, then writes as many new random bytes and checks the backing file; sets read_mibs,
# write_mibs.
measure_disk() {
    local name=$1 disk=$2 seconds
    local mib=${measure_mib:-$size_mib}
    local expected
    expected=$(head -c "${mib}M" "$backing" | md5sum | cut -d' ' -f1)
    start_trace
    seconds=$(timed_dd "$name-read" if="$disk" of="$work/readback.img" bs=1M count="$mib" \
        iflag=direct) || fail "$name: reading $disk failed"
    stop_trace "$name-read"
    [ "$(md5_of "$work/readback.img")" = "$expected" ] ||
        fail "$name: what was read from $disk differs from the gadget's backing file"
    read_mibs=$(mib_per_s "$mib" "$seconds")
    rm -f "$work/readback.img"

    local pattern=$work/pattern-$name.img
    head -c "${mib}M" /dev/urandom >"$pattern"
    start_trace
    seconds=$(timed_dd "$name-write" if="$pattern" of="$disk" bs=1M count="$mib" \
        oflag=direct) || fail "$name: writing $disk failed"
    stop_trace "$name-write"
    [ "$(head -c "${mib}M" "$backing" | md5sum | cut -d' ' -f1)" = "$(md5_of "$pattern")" ] ||
        fail "$name: the gadget's backing file differs from what was written to $disk"
    write_mibs=$(mib_per_s "$mib" "$seconds")
    rm -f "$pattern"
    note "$name: md5 matches both ways; read $read_mibs MiB/s, write $write_mibs MiB/s"
}

# summary VALUES...: "median (min-max)" of the numbers, or "skipped" when there are none.
summary() {
    [ $# -gt 0 ] || {
        echo skipped
        return 0
    }
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'
}
# ratios A-LIST B-LIST: the ratio of each pair of a round, one a line ("a b" lists, same length).
ratios() {
    local -a a=($1) b=($2)
    local i
    for i in "${!a[@]}"; do
        [ -z "${b[$i]:-}" ] || echo "$(ratio "${a[$i]}" "${b[$i]}")"
    done
}

# thread_cpu PID...: one "process thread CPU-seconds" line per thread of each process.
thread_cpu() {
    local pid task hz
    hz=$(getconf CLK_TCK)
    for pid in "$@"; do
        for task in /proc/"$pid"/task/*; do
            [ -r "$task/stat" ] || continue
            # The name may hold spaces: the fields counted from the closing parenthesis.
            sed 's/.*) //' "$task/stat" |
                awk -v p="$(cat "/proc/$pid/comm")" -v t="$(cat "$task/comm")" -v hz="$hz" \
                    '{ printf "%-14s %-16s %8.2f\n", p, t, ($12 + $13) / hz }'
        done
    done
}

# With trace=on, each dd of the first round runs under ftrace: the entry of vhci_hcd's and
# dummy_hcd's submit and give-back (and dummy_hcd's timer and gadget queue) and every system call
# of ktclient and kt_vm_server, into $out/trace-NAME.txt (trace_hops.py reads them).
tracing=/sys/kernel/tracing
start_trace() {
    [ "${trace:-off}" = on ] && [ "${round:-}" = 1 ] || return 0
    [ -e "$tracing/trace" ] || mount -t tracefs nodev "$tracing" || fail "no tracefs"
    echo 0 >"$tracing/tracing_on"
    echo nop >"$tracing/current_tracer"
    echo 32768 >"$tracing/buffer_size_kb"
    echo 'dummy_urb_enqueue dummy_timer dummy_queue usb_hcd_giveback_urb vhci_urb_enqueue' \
        >"$tracing/set_ftrace_filter"
    echo function >"$tracing/current_tracer"
    echo 'comm == "ktclient" || comm == "kt_vm_server"' >"$tracing/events/raw_syscalls/filter"
    echo 1 >"$tracing/events/raw_syscalls/enable"
    echo >"$tracing/trace"
    echo 1 >"$tracing/tracing_on"
}
stop_trace() {
    [ "${trace:-off}" = on ] && [ "${round:-}" = 1 ] || return 0
    echo 0 >"$tracing/tracing_on"
    cat "$tracing/trace" >"$out/trace-$1.txt"
    echo 0 >"$tracing/events/raw_syscalls/enable"
    echo nop >"$tracing/current_tracer"  # which also empties the buffer
}

# With profile=on: perf records the whole guest from start_profile to stop_profile NAME, into
# $out/perf-NAME.data, and the CPU seconds per thread of PIDS go to $out/threads-NAME.txt.
start_profile() {
    [ "${profile:-off}" = on ] || return 0
    perf record -a -g -e cpu-clock -F 499 -o "$work/perf.data" >"$work/perf.log" 2>&1 &
    perf_pid=$!
    sleep 1
}
stop_profile() {
    [ "${profile:-off}" = on ] || return 0
    local name=$1
    shift
    thread_cpu "$@" >"$out/threads-$name.txt"
    kill -INT "$perf_pid"
    wait_until 60 bash -c "! kill -0 $perf_pid 2>/dev/null" || fail "perf did not end"
    cp "$work/perf.data" "$out/perf-$name.data" || fail "no perf data: $(cat "$work/perf.log")"
    cat /proc/kallsyms >"$out/kallsyms"
}
