#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>
#include <array>

#include "payloads/ConnectionStatus.h"

// One connection to one server, posted on every change of its state (ConnectionStateChanged).
class ConnectionEvent : public wxObject
{
public:
    wxString serverName;
    wxString interfaceName;
    wxString hostname;
    wxString host;
    wxString serverSerial;
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    int32_t port = 0;
    bool error = false;
    bool secure = false;
    uint16_t connectionId = 0;
    int32_t state = 0;
    int64_t connectedTime = 0;
    std::array<uint8_t, 16> uuid{};
    std::array<uint8_t, 16> transportId{};
    bool rendaloAvailable = false;
    bool rendaloEnabled = false;
    std::array<uint8_t, 16> rendaloId{};
    std::array<uint8_t, 4> rendaloPin{};
    uint8_t rendaloAuthorized = 0;
    // The user chose this server (the manual list, a rendezvous address),
    // rather than it being found by multicast DNS or connecting in. Not part
    // of the written form: a report read from text is a stranger's.
    bool chosenByUser = false;
};
