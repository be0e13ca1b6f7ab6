/*
 * Gathers what the client knows about one device into a single bus argument: descriptor values,
 * names, the connection that has it bound, and its place under a hub. It is plain data without
 * methods, and numbers, flags and byte arrays start at zero, so a field left unset reads as zero
 * or empty.
 */
#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>
#include <array>

// One USB device of one server as this client sees it (DeviceInfo).
class DeviceEvent : public wxObject
{
public:
    wxString vendor;
    wxString product;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    // Counts within one server only; together with connectionId it identifies the device among
    // several servers.
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0;
    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    wxString deviceSerial;
    // The empty braces zero the bytes; without them a new object's array could start with
    // indeterminate values.
    std::array<uint8_t, 16> connectionUUID{};
    std::array<uint8_t, 16> boundConnectionUUID{};
    std::array<uint8_t, 4> boundConnectionIp{};
    std::array<uint8_t, 16> boundConnectionIp6{};
    wxString boundClientHostname;
    wxString nickname;
    wxString clientId;
    uint8_t numConfigurations = 0;
    uint8_t numInterfacesInFirstConfiguration = 0;
    // This and the next two fields describe one interface, so the further interfaces of a
    // composite device do not show here.
    uint8_t firstInterfaceClass = 0;
    uint8_t firstInterfaceSubClass = 0;
    uint8_t firstInterfaceProtocol = 0;
    bool hideClientInfo = false;
    bool badSerial = false;
    uint8_t parentHubPort = 0;
    uint32_t parentHubAddress = 0;
    std::array<uint8_t, 16> parentHubContainerID{};
    uint8_t parentHubContainerIDPrefix = 0;
    std::array<uint8_t, 16> containerID{};
    uint8_t containerIDPrefix = 0;
    uint8_t numPorts = 0;
    wxString boundTime;
};
