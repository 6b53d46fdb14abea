// Finding an endpoint's type in the configuration descriptors a server sent, hostile ones
// included: the walk stays inside the bytes and always ends.
#include <gtest/gtest.h>

#include "driver/endpoint_types.h"
#include "driver/transfer_messages.h"
#include "driver_fakes.h"

namespace kt {
namespace {

using test::Bytes;

constexpr int kNotFound = -1;

int typeOf(const Bytes& configurations, uint32_t configuration, uint8_t endpoint) {
    uint8_t type = 0xEE;
    return findEndpointType(configurations.data(), configurations.size(), configuration, endpoint,
                            type)
               ? type
               : kNotFound;
}

TEST(EndpointTypes, WalkFindsEachKindAndStaysInBounds) {
    const Bytes standard = test::standardConfigurations();
    Bytes zeroLengthDescriptor = test::configuration(1, {{0x81, 2}});
    zeroLengthDescriptor[9] = 0;  // the interface descriptor's bLength
    Bytes zeroTotal = test::configuration(1, {{0x81, 2}});
    zeroTotal[2] = zeroTotal[3] = 0;
    Bytes shortTotal = test::configuration(1, {{0x81, 2}});
    shortTotal[2] = 5;
    shortTotal[3] = 0;
    // The endpoint lies beyond its configuration's wTotalLength.
    Bytes beyondTotal = test::configuration(1, {{0x81, 2}});
    beyondTotal[2] = 18;
    // A configuration that runs to the last byte, its endpoint descriptor cut after bmAttributes.
    Bytes cutAtTheEnd = test::configuration(1, {{0x81, 2}});
    cutAtTheEnd.resize(cutAtTheEnd.size() - 3);
    Bytes cutBeforeAttributes = test::configuration(1, {{0x81, 2}});
    cutBeforeAttributes.resize(cutBeforeAttributes.size() - 4);
    Bytes filledArea(65535, 0xFF);  // wTotalLength 0xFFFF, nothing sensible inside
    const Bytes controlType = test::configuration(1, {{0x05, 0}});

    struct Case {
        const char* name;
        const Bytes& bytes;
        uint32_t configuration;
        uint8_t endpoint;
        int expected;
    };
    const Case cases[] = {
        {"bulk IN", standard, 1, 0x81, kEndpointBulk},
        {"bulk OUT", standard, 1, 0x02, kEndpointBulk},
        {"interrupt", standard, 1, 0x83, kEndpointInterrupt},
        {"isochronous", standard, 1, 0x84, kEndpointIsochronous},
        {"control-type endpoint other than 0", controlType, 1, 0x05, kEndpointInterrupt},
        {"the other direction is another endpoint", standard, 1, 0x01, kNotFound},
        {"missing endpoint", standard, 1, 0x86, kNotFound},
        {"second configuration", standard, 2, 0x85, kEndpointBulk},
        {"endpoint of another configuration", standard, 2, 0x81, kNotFound},
        {"absent configuration", standard, 3, 0x81, kNotFound},
        {"descriptor of length 0 ends the walk", zeroLengthDescriptor, 1, 0x81, kNotFound},
        {"wTotalLength 0", zeroTotal, 2, 0x81, kNotFound},
        {"wTotalLength below 9", shortTotal, 2, 0x81, kNotFound},
        {"endpoint beyond wTotalLength", beyondTotal, 1, 0x81, kNotFound},
        {"endpoint cut after bmAttributes", cutAtTheEnd, 1, 0x81, kEndpointBulk},
        {"endpoint cut before bmAttributes", cutBeforeAttributes, 1, 0x81, kNotFound},
        {"area filled to the last byte", filledArea, 0xFF, 0xFF, kNotFound},
        {"empty area", Bytes(), 1, 0x81, kNotFound},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(typeOf(c.bytes, c.configuration, c.endpoint), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace kt
