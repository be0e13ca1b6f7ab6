#pragma once

#include <wx/string.h>

#include <array>
#include <cstdint>

#include "connection/MsgHeader.h"

// The messages a connection exchanges itself, apart from the protocol
// handler: the login, the server's hub information and its acknowledgement,
// the pings both ways and the server debug-level switch.
namespace hubcodec {

constexpr uint32_t kHubLoginPayloadLength = 132;
constexpr uint32_t kHubInfoBaseLength = 187;
constexpr uint8_t kProtocolVersion = 8;
constexpr uint32_t kServerPingAckPayloadLength = 4;
constexpr uint32_t kSetDebugLevelPayloadLength = 33;

// The client id sent in the login. `setting` is /General/ClientId; when it
// is blank after trimming, the platform name "android" on that platform,
// else "user (login)" where both come from SUDO_USER when it is set and not
// empty, else the user's full name and login name.
wxString resolveClientId(const wxString& setting, bool androidPlatform, const wxString& sudoUser,
                         const wxString& fullUserName, const wxString& loginName);

// The three version bytes of a dotted version text: the leading digits of
// each of the first three parts, 0 when a part has none or is missing.
std::array<uint8_t, 3> versionBytes(const wxString& versionText);

// HubLogin (0): client id and host name, each cut to 63 UTF-8 bytes and
// zero-terminated, then the version bytes.
MsgPtr buildHubLogin(const wxString& clientId, const wxString& hostName, const std::array<uint8_t, 3>& version);

// HubInfoAck (9) and ClientPing (10): header only.
MsgPtr buildHubInfoAck();
MsgPtr buildClientPing();

// ServerPingAck (15): the low 32 bits of the time in seconds since 1970.
MsgPtr buildServerPingAck(uint64_t secondsSinceEpoch);

// SetDebugLevel (46): the switch byte, then the marker text in at most 32
// UTF-8 bytes (a marker of 32 bytes or more has no terminator).
MsgPtr buildSetDebugLevel(bool on, const wxString& marker);

// What a HubInfo (1) says. The optional parts are marked by their flags;
// fields of a part that is not there keep their default values.
struct HubInfo
{
    uint8_t protocolVersion = 0;
    wxString serverName; // empty when the field's first byte is 0
    wxString serverSerial;
    std::array<uint8_t, 16> uuid{};
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;

    bool hasRemoteAdmin = false;
    bool remoteAdmin = false; // true only for the byte value 1

    bool hasHostname = false;
    wxString hostname;

    bool hasInterfaceName = false;
    wxString interfaceName;

    bool hasRendalo = false;
    bool rendaloAvailable = false;
    bool rendaloEnabled = false;
    std::array<uint8_t, 16> rendaloId{};

    bool hasRendaloPin = false;
    std::array<uint8_t, 4> rendaloPin{};
    uint8_t rendaloAuthorized = 0;

    bool hasUasp = false;
    bool uaspSupported = false;
};

// Reads a HubInfo. False when the payload is shorter than the 187-byte base
// part (nothing is read then).
bool parseHubInfo(const MsgHeader* msg, HubInfo& out);

} // namespace hubcodec
