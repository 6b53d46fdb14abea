// Finding an endpoint's transfer type in a device's configuration descriptors, as the server sent
// them with its bind acknowledgement (one configuration after another, each spanning its
// wTotalLength).
//
// A plain function; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kt {

// Looks for the endpoint descriptor of `endpointAddress` in the configuration whose
// bConfigurationValue is `configurationValue`, and gives its EndpointTypeCode (isochronous 0;
// bulk 3; interrupt and control 1). False when the configuration or the endpoint is not there.
// The walk never reads outside the `size` bytes nor past the chosen configuration's wTotalLength;
// a descriptor of length 0, or a configuration shorter than its own descriptor, ends it.
bool findEndpointType(const uint8_t* configurations, size_t size, uint32_t configurationValue,
                      uint8_t endpointAddress, uint8_t& type);

}  // namespace kt
