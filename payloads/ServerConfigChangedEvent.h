/*
 * Reports one server's name, serial and rendalo settings with the connection id they belong to,
 * all zero, false or empty until filled in.
 */
#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>
#include <array>

// A server's changed configuration (id 38).
class ServerConfigChangedEvent : public wxObject
{
public:
    uint16_t connectionId = 0;
    wxString serverName;
    wxString serverSerial;
    bool rendaloAvailable = false;
    bool rendaloEnabled = false;
    std::array<uint8_t, 16> rendaloId{};
    std::array<uint8_t, 4> rendaloPin{};
    uint8_t rendaloAuthorized = 0;
};
