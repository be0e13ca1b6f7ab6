/*
 * Looks up an endpoint's transfer type in two passes: the first hops from configuration to
 * configuration by total length, the second steps through the descriptors of the one that matched.
 */
#include "usbip/DeviceDescriptors.h"

#include "payloads/ByteOrder.h"

namespace descriptors {

namespace {

constexpr size_t kDeviceDescriptorSize = 18;
constexpr size_t kConfigDescriptorSize = 9;
constexpr uint8_t kEndpointDescriptor = 5;

} // namespace

bool findEndpointType(const uint8_t* block, size_t length, uint32_t configuration, uint8_t endpointAddress,
                      uint8_t* type)
{
    // Find the configuration.
    size_t config = kDeviceDescriptorSize;
    size_t configEnd = 0;
    for (;;)
    {
        if (config + kConfigDescriptorSize > length)
            return false;
        // Zero would leave config where it is and loop forever.
        const size_t total = byteorder::le16(block + config + 2);
        if (total == 0)
            return false;
        if (block[config + 5] == configuration)
        {
            // A total length reaching past the block is cut to the block's end, so a shortened
            // block can still be searched as far as it goes.
            configEnd = config + total < length ? config + total : length;
            break;
        }
        config += total;
    }

    // Walk its descriptors.
    size_t pos = config + kConfigDescriptorSize;
    while (pos + 2 <= configEnd)
    {
        const size_t bLength = block[pos];
        if (bLength == 0 || pos + bLength > configEnd)
            return false;
        if (block[pos + 1] == kEndpointDescriptor && bLength >= 4 && block[pos + 2] == endpointAddress)
        {
            // The low two attribute bits hold the type: bytes 07 05 81 02 describe endpoint 0x81
            // with value 2, so *type becomes 3.
            switch (block[pos + 3] & 3)
            {
            case 1:
                *type = kTypeIsochronous;
                break;
            case 2:
                *type = kTypeBulk;
                break;
            default:
                *type = kTypeInterrupt;
                break;
            }
            return true;
        }
        pos += bLength;
    }
    return false;
}

} // namespace descriptors
