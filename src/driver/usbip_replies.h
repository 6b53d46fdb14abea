// The replies the bridge writes to the kernel: RET_SUBMIT for a server's acknowledgement of a
// forwarded request, and RET_SUBMIT for a request the bridge answers itself.
//
// Every length in a reply equals the bytes that follow it: the actual length is the server's
// figure clamped to the request's transfer_buffer_length and to the data the acknowledgement
// carries; an isochronous reply's packet lengths are clamped to the kernel's packet lengths,
// are 0 when the transfer failed, and add up to the header's actual length; isochronous IN data
// is read from each packet's slot in the acknowledgement and goes out packed, packet after
// packet, as vhci_hcd expects it. A reply always has the kind of its request: an isochronous
// request gets its packet descriptors whatever the server answered, any other request none.
//
// Plain values; any thread. A reply may point into the acknowledgement it was made from, which
// must live until the reply is sent.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "driver/device_socket.h"
#include "driver/usbip_protocol.h"
#include "link/message.h"

namespace kt {

struct UsbipReply {
    uint8_t header[kUsbipHeaderSize] = {};
    const uint8_t* data = nullptr;  // IN data; points into the acknowledgement or packedData
    size_t dataLength = 0;
    std::vector<uint8_t> packedData;      // isochronous IN data, packed
    std::vector<uint8_t> isoDescriptors;  // one 16-byte descriptor per packet

    // The header, the data and the descriptors as send parts (at most 3); returns the count.
    int parts(iovec* out) const;
    size_t size() const { return kUsbipHeaderSize + dataLength + isoDescriptors.size(); }
};

// How an acknowledgement was turned into a reply.
enum class AckReading {
    Answered,    // the reply carries the server's result
    Unexpected,  // the type answers no USB transfer of the request's kind: the reply reports a
                 // protocol error
    Truncated,  // the acknowledgement lacks fields it must have: the reply reports a protocol error
};

// The RET_SUBMIT answering `request` (sent to the device with id `devid`) with the server's
// acknowledgement `ack` (types 14, 19, 27 and 37).
AckReading makeAckReply(const PendingRequest& request, uint32_t devid, const Message& ack,
                        UsbipReply& reply);

// A RET_SUBMIT with `status`, no data, and for an isochronous request each packet answered with
// actual length 0 and the same status.
UsbipReply makeStatusReply(const UsbipHeader& request, const std::vector<uint8_t>& isoDescriptors,
                           uint32_t devid, int32_t status);

// True when the control request is SET_CONFIGURATION (standard, to the device, wIndex and wLength
// 0); `configuration` is its wValue.
bool isSetConfiguration(const uint8_t* setup, uint32_t& configuration);

}  // namespace kt
