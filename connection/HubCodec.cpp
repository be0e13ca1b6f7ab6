/*
 * Builds the client's hub messages and reads the hub's description of itself. Each builder
 * allocates a message with a fixed payload length and writes any fields at fixed offsets; when the
 * allocation fails the result is null, so callers have to check it. resolveClientId and
 * versionBytes prepare values of the kind buildHubLogin takes. parseHubInfo goes the other way and
 * reads as many optional fields as the payload is long enough to hold.
 */
#include "connection/HubCodec.h"

#include <wx/tokenzr.h>

#include <cstring>

#include "connection/MsgText.h"
#include "payloads/ByteOrder.h"

namespace hubcodec {

// A setting that is blank after trimming counts as unset. A sudo user stands in for both names:
// "alice" gives "alice (alice)".
wxString resolveClientId(const wxString& setting, bool androidPlatform, const wxString& sudoUser,
                         const wxString& fullUserName, const wxString& loginName)
{
    wxString id = setting;
    id.Trim(true).Trim(false);
    if (!id.empty())
        return id;
    if (androidPlatform)
        return "android";
    const wxString user = sudoUser.empty() ? fullUserName : sudoUser;
    const wxString login = sudoUser.empty() ? loginName : sudoUser;
    return user + " (" + login + ")";
}

// Missing or empty parts become 0, and a part ends at its first non-digit: "4.2rc1" gives 4, 2, 0
// and "1..7" gives 1, 0, 7.
std::array<uint8_t, 3> versionBytes(const wxString& versionText)
{
    std::array<uint8_t, 3> bytes{};
    wxStringTokenizer parts(versionText, ".", wxTOKEN_RET_EMPTY_ALL);
    for (size_t i = 0; i < bytes.size() && parts.HasMoreTokens(); ++i)
    {
        const wxString part = parts.GetNextToken();
        unsigned long value = 0;
        for (wxUniChar c : part)
        {
            if (c < '0' || c > '9')
                break;
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        bytes[i] = static_cast<uint8_t>(value);
    }
    return bytes;
}

MsgPtr buildHubLogin(const wxString& clientId, const wxString& hostName, const std::array<uint8_t, 3>& version)
{
    MsgPtr msg = allocMsg(MsgType::HubLogin, kHubLoginPayloadLength);
    if (!msg)
        return nullptr;
    uint8_t* payload = msgPayload(msg);
    msgtext::writeUtf8(payload, 63, clientId);
    msgtext::writeUtf8(payload + 64, 63, hostName);
    std::memcpy(payload + 128, version.data(), version.size());
    return msg;
}

MsgPtr buildHubInfoAck() { return allocMsg(MsgType::HubInfoAck, 0); }

MsgPtr buildClientPing() { return allocMsg(MsgType::ClientPing, 0); }

MsgPtr buildServerPingAck(uint64_t secondsSinceEpoch)
{
    MsgPtr msg = allocMsg(MsgType::ServerPingAck, kServerPingAckPayloadLength);
    // The field holds 32 bits, so seconds past 4294967295 start again from 0.
    if (msg)
        byteorder::putLe32(msgPayload(msg), static_cast<uint32_t>(secondsSinceEpoch));
    return msg;
}

MsgPtr buildSetDebugLevel(bool on, const wxString& marker)
{
    MsgPtr msg = allocMsg(MsgType::SetDebugLevel, kSetDebugLevelPayloadLength);
    if (!msg)
        return nullptr;
    uint8_t* payload = msgPayload(msg);
    payload[0] = on ? 1 : 0;
    msgtext::writeUtf8(payload + 1, 32, marker);
    return msg;
}

// `out` is not cleared: a field the payload lacks keeps its earlier value, and the has flags are
// only ever set to true. Pass a fresh HubInfo for each message.
bool parseHubInfo(const MsgHeader* msg, HubInfo& out)
{
    const uint32_t length = msg->payloadLength;
    if (length < kHubInfoBaseLength)
        return false;
    const uint8_t* p = msgPayload(msg);

    out.protocolVersion = p[0];
    if (p[1] != 0)
        out.serverName = msgtext::readUtf8(p + 1, 128);
    out.serverSerial = msgtext::readUtf8(p + 129, 37);
    std::memcpy(out.uuid.data(), p + 168, 16);
    out.serverMajor = p[184];
    out.serverMinor = p[185];
    out.serverRevision = p[186];

    // This and the tests below ask whether the last byte of a group is there. The hostname takes
    // bytes 188 to 443, so it is read from a length of 444 on.
    if (length > 187)
    {
        out.hasRemoteAdmin = true;
        out.remoteAdmin = p[187] == 1;
    }
    if (length > 443)
    {
        out.hasHostname = true;
        out.hostname = msgtext::readUtf8(p + 188, 256);
    }
    if (length > 699)
    {
        out.hasInterfaceName = true;
        out.interfaceName = msgtext::readUtf8(p + 444, 256);
    }
    if (length > 717)
    {
        out.hasRendalo = true;
        out.rendaloAvailable = p[700] != 0;
        out.rendaloEnabled = p[701] != 0;
        std::memcpy(out.rendaloId.data(), p + 702, 16);
    }
    if (length > 722)
    {
        out.hasRendaloPin = true;
        std::memcpy(out.rendaloPin.data(), p + 718, 4);
        out.rendaloAuthorized = p[722];
    }
    if (length > 723)
    {
        out.hasUasp = true;
        out.uaspSupported = p[723] != 0;
    }
    return true;
}

} // namespace hubcodec
