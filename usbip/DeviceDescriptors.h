#pragma once

#include <cstddef>
#include <cstdint>

// Reading endpoint transfer types out of a device block (the 18-byte device
// descriptor followed by the configuration descriptors, each as long as its
// wTotalLength). Every length is checked before it is used; the walk stays
// inside the block and inside the chosen configuration.
namespace descriptors {

// Transfer types as the bridge caches them.
constexpr uint8_t kTypeIsochronous = 0;
constexpr uint8_t kTypeInterrupt = 1;
constexpr uint8_t kTypeBulk = 3;

// Finds the endpoint with this address (bit 7 = IN) in the configuration
// whose bConfigurationValue is `configuration`; false when either is not
// there.
bool findEndpointType(const uint8_t* block, size_t length, uint32_t configuration, uint8_t endpointAddress,
                      uint8_t* type);

} // namespace descriptors
