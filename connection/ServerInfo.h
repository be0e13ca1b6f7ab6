#pragma once

#include <wx/string.h>
#include <array>
#include <cstdint>

// What a connection knows of its server: its hub information, the updates
// of its configuration and when the session started. The connection keeps
// one under its lock and hands out copies.
struct ServerInfo
{
    wxString serverName;
    wxString serverSerial;
    wxString hostname;
    wxString interfaceName;
    bool rendaloAvailable = false;
    bool rendaloEnabled = false;
    std::array<uint8_t, 16> rendaloId{};
    std::array<uint8_t, 4> rendaloPin{};
    uint8_t rendaloAuthorized = 0;
    std::array<uint8_t, 16> uuid{};
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool uaspSupported = false;
    bool remoteAdmin = false;
    uint8_t protocolVersion = 0;
    int64_t connectedTime = 0;

    // A copy that shares no text with this one, to hand to another thread.
    ServerInfo clone() const;

    // True when the server's version is at least major.minor.revision.
    bool versionAtLeast(uint8_t major, uint8_t minor, uint8_t revision) const;
};
