#!/usr/bin/python3
"""Where the time of each USB request goes, from the guest's ftrace of one dd (run_vm_test.sh
--trace on): a function trace of vhci_hcd and dummy_hcd and the system calls of ktclient and
kt_vm_server.

usb-storage has one request in flight at a time, so a dd is a chain of requests, each running
from usb-storage's submit to vhci_hcd (vhci_urb_enqueue) through the path to dummy_hcd
(dummy_urb_enqueue), the device (dummy_hcd's giveback) and back to vhci_hcd's giveback. The
chain is cut into hops that follow each other in time, and each hop is summed over the dd:

  usage: trace_hops.py TRACE...   (trace-PATH-read-N.txt / trace-PATH-write-N.txt)
"""
import re
import statistics
import sys

SENDTO, RECVFROM, SENDMSG, POLL = 44, 45, 46, 7
LINE = re.compile(r"\s*(.+?)-(\d+)\s+\[\d+\]\s+\S+\s+([\d.]+): (.*)$")


def load(path):
    events = []
    with open(path) as trace:
        for line in trace:
            match = LINE.match(line)
            if line.startswith("#") or not match:
                continue
            comm, _, stamp, rest = match.groups()
            kind = detail = None
            call = re.match(r"sys_(enter|exit): NR (\d+)", rest)
            if call:
                kind, detail = call.group(1), int(call.group(2))
            else:
                function = re.match(r"(\w+) <-(\w+)", rest)
                if not function:
                    continue
                kind, detail = function.groups()
            events.append((float(stamp), comm, kind, detail))
    return events


def find(events, start, test):
    for i in range(start, len(events)):
        if test(events[i]):
            return i
    return len(events)


def is_device_giveback(e):
    return e[2] == "usb_hcd_giveback_urb" and e[3] == "dummy_timer"


def is_vhci_giveback(e):
    return e[2] == "usb_hcd_giveback_urb" and e[3] != "dummy_timer"


def calls(span, comm, kind, number):
    return [e[0] for e in span if e[1] == comm and e[2] == kind and e[3] == number]


def hops(events):
    """One dict of hop -> seconds per request; ktclient's hops when its calls are in the trace."""
    requests, i, last_giveback = [], 0, None
    while True:
        i = find(events, i, lambda e: e[2] == "vhci_urb_enqueue")
        j = find(events, i, lambda e: e[2] == "dummy_urb_enqueue")
        k = find(events, j, is_device_giveback)
        m = find(events, k, is_vhci_giveback)
        if m >= len(events):
            return requests
        a, b, c, d = (events[x][0] for x in (i, j, k, m))
        hop = {"host: usb-storage, block layer, dd": a - last_giveback} if last_giveback else {}
        hop["device: dummy_hcd and the gadget"] = c - b
        down, up = events[i:j], events[k:m]
        client_read = calls(down, "ktclient", "exit", RECVFROM)
        client_send = calls(down, "ktclient", "enter", SENDTO)
        server_woke = calls(down, "kt_vm_server", "exit", POLL)
        reaped = calls(up, "kt_vm_server", "exit", POLL)
        server_sent = calls(up, "kt_vm_server", "exit", SENDMSG)
        answer = calls(up, "ktclient", "enter", SENDMSG)
        answered = calls(up, "ktclient", "exit", SENDMSG)
        through_ktclient = events[j][1] == "kt_vm_server"
        if through_ktclient and all((client_read, client_send, server_woke, reaped, server_sent,
                                     answer, answered)):
            k1, k2, s1 = client_read[0], client_send[-1], server_woke[-1]
            s3, s5, k5, k6 = reaped[0], server_sent[0], answer[-1], answered[-1]
            hop.update({
                "down 1 vhci_tx, unix socket, ktclient wakes": k1 - a,
                "down 2 ktclient reads OUT data, makes the message": k2 - k1,
                "down 3 ktclient's TCP send, the server wakes": s1 - k2,
                "down 4 kt_vm_server receives, submits to usbfs": b - s1,
                "up 1 kt_vm_server wakes on the completion": s3 - c,
                "up 2 kt_vm_server reaps, sends on TCP": s5 - s3,
                "up 3 ktclient wakes, receives the reply": k5 - s5,
                "up 4 ktclient's send to the unix socket": k6 - k5,
                "up 5 vhci_rx receives, gives back": d - k6,
            })
        elif events[j][1] != "kt_vm_server":  # the kernel's own usbip: stub_rx submitted it
            hop.update({"down: vhci_hcd to dummy_hcd": b - a, "up: dummy_hcd to vhci_hcd": d - c})
        else:  # a request whose calls the trace does not show in this order
            hop = {"unmatched: the whole request": d - a}
        requests.append(hop)
        last_giveback, i = d, m


def report(path):
    try:
        events = load(path)
    except OSError as error:
        print(f"{path}: {error.strerror}")
        return
    requests = hops(events)
    if not requests:
        print(f"{path}: no complete request in the trace")
        return
    names = sorted({name for r in requests for name in r}, key=order)
    total = sum(sum(r.values()) for r in requests)
    print(f"{path.rsplit('/', 1)[-1]}: {len(requests)} requests, {total:.3f} s in hops")
    for name in names:
        values = [r[name] for r in requests if name in r]
        print(f"  {name:<52} {sum(values):7.3f} s  {100 * sum(values) / total:5.1f}%"
              f"  median {statistics.median(values) * 1e6:6.0f} us")
    groups = {"ktclient": ("down 2", "down 3", "up 3", "up 4"),
              "kt_vm_server": ("down 4", "up 1", "up 2"),
              "vhci_hcd's threads": ("down 1", "up 5")}
    if any(n.startswith("down 1") for n in names):
        for group, prefixes in groups.items():
            share = sum(v for r in requests for n, v in r.items() if n.startswith(prefixes))
            print(f"  {'sum: ' + group:<52} {share:7.3f} s  {100 * share / total:5.1f}%")


def order(name):
    rank = {"host": 0, "down": 1, "device": 2, "up": 3, "unmatched": 4}
    return (rank[name.split(" ")[0].rstrip(":")], name)


if __name__ == "__main__":
    for argument in sys.argv[1:]:
        report(argument)
