/*
 * Looks up a connection's devices and port names by address, giving null when the address is
 * unknown or the device carries another connection id.
 */
#include "app/ConnectionState.h"

DeviceEvent* ConnectionState::findDevice(uint32_t address, uint16_t connectionId)
{
    DeviceEvent* device = devices.find(address);
    return device && device->connectionId == connectionId ? device : nullptr;
}

const DeviceEvent* ConnectionState::findDevice(uint32_t address, uint16_t connectionId) const
{
    return const_cast<ConnectionState*>(this)->findDevice(address, connectionId);
}

const wxString* ConnectionState::comPortOf(uint32_t address) const
{
    auto it = comPortName.find(address);
    // Points into the map, so it lasts only while the entry does.
    return it == comPortName.end() ? nullptr : &it->second;
}
