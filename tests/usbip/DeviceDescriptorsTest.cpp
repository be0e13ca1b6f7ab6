// Endpoint types from a device block: the right configuration, and never a
// byte outside the block or the chosen configuration.
#include <gtest/gtest.h>

#include <vector>

#include "usbip/DeviceDescriptors.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes deviceBlock()
{
    Bytes b(18, 0);
    b[0] = 18;
    b[1] = 1;
    const Bytes config1 = {9, 2, 39, 0, 1, 1, 0, 0x80, 50, // 39 bytes
                           9, 4, 0, 0, 3, 0xff, 0, 0, 0,
                           7, 5, 0x81, 0x02, 0, 2, 0,  // bulk
                           7, 5, 0x83, 0x03, 8, 0, 4,  // interrupt
                           7, 5, 0x04, 0x05, 0, 4, 1}; // isochronous
    const Bytes config2 = {9, 2, 25, 0, 1, 2, 0, 0x80, 50, // 25 bytes
                           9, 4, 0, 0, 1, 0xff, 0, 0, 0,
                           7, 5, 0x81, 0x03, 8, 0, 4}; // interrupt this time
    b.insert(b.end(), config1.begin(), config1.end());
    b.insert(b.end(), config2.begin(), config2.end());
    return b;
}

TEST(DeviceDescriptors, FindsEndpointTypesInTheCurrentConfiguration)
{
    const Bytes b = deviceBlock();
    const struct
    {
        uint32_t configuration;
        uint8_t endpoint;
        bool found;
        uint8_t type;
    } rows[] = {
        {1, 0x81, true, descriptors::kTypeBulk},
        {1, 0x83, true, descriptors::kTypeInterrupt},
        {1, 0x04, true, descriptors::kTypeIsochronous},
        {2, 0x81, true, descriptors::kTypeInterrupt},
        {1, 0x01, false, 0}, // OUT 1 is not IN 1
        {2, 0x83, false, 0}, // only in configuration 1
        {3, 0x81, false, 0}, // no such configuration
    };
    for (const auto& row : rows)
    {
        uint8_t type = 0xee;
        EXPECT_EQ(descriptors::findEndpointType(b.data(), b.size(), row.configuration, row.endpoint, &type),
                  row.found)
            << row.configuration << "/" << int(row.endpoint);
        if (row.found)
        {
            EXPECT_EQ(type, row.type);
        }
    }
}

TEST(DeviceDescriptors, WalksStayInsideBlockAndConfiguration)
{
    Bytes b = deviceBlock();
    uint8_t type = 0;
    // Configuration 1 claims to end before its last endpoint: not found,
    // even though the bytes are there.
    Bytes shortConfig = b;
    shortConfig[18 + 2] = 32;
    EXPECT_FALSE(descriptors::findEndpointType(shortConfig.data(), shortConfig.size(), 1, 0x04, &type));
    EXPECT_TRUE(descriptors::findEndpointType(shortConfig.data(), shortConfig.size(), 1, 0x83, &type));

    // A zero wTotalLength ends the search for later configurations.
    Bytes zeroTotal = b;
    zeroTotal[18 + 2] = 0;
    EXPECT_FALSE(descriptors::findEndpointType(zeroTotal.data(), zeroTotal.size(), 2, 0x81, &type));

    // A zero bLength ends the walk.
    Bytes zeroLength = b;
    zeroLength[18 + 18] = 0;
    EXPECT_FALSE(descriptors::findEndpointType(zeroLength.data(), zeroLength.size(), 1, 0x83, &type));

    // A descriptor running past the end of the configuration.
    Bytes longDescriptor = b;
    longDescriptor[18 + 32] = 40;
    EXPECT_FALSE(descriptors::findEndpointType(longDescriptor.data(), longDescriptor.size(), 1, 0x04, &type));

    // The block ends in the middle of configuration 2.
    const size_t cut = 18 + 39 + 20;
    EXPECT_FALSE(descriptors::findEndpointType(b.data(), cut, 2, 0x81, &type));
    // ... or before any configuration.
    EXPECT_FALSE(descriptors::findEndpointType(b.data(), 20, 1, 0x81, &type));
    EXPECT_FALSE(descriptors::findEndpointType(b.data(), 0, 1, 0x81, &type));
}

} // namespace
