#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

// What the bridge keeps of a device attached to vhci_hcd.
struct DeviceRecord
{
    int port = -1;                  // the vhci_hcd port
    uint32_t attachToken = 0;       // names the device's USB/IP connection (see LinuxClientDriver)
    std::vector<uint8_t> deviceBlock; // device descriptor, then the configurations (as the BindAck held them)
    uint32_t currentConfiguration = 1;
    // Endpoint address to transfer type (0 isochronous, 1 interrupt, 3 bulk),
    // filled as endpoints are first used.
    std::unordered_map<uint32_t, uint8_t> endpointTypes;
};
