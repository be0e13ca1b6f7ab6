/*
 * Copies server details with separate text buffers, and compares versions as single numbers.
 */
#include "connection/ServerInfo.h"

ServerInfo ServerInfo::clone() const
{
    ServerInfo copy(*this);
    copy.serverName = serverName.Clone();
    copy.serverSerial = serverSerial.Clone();
    copy.hostname = hostname.Clone();
    copy.interfaceName = interfaceName.Clone();
    return copy;
}

bool ServerInfo::versionAtLeast(uint8_t major, uint8_t minor, uint8_t revision) const
{
    // One byte per part keeps the order: 2.10.0 packs to 0x020A00, above 2.9.255 at 0x0209FF.
    const uint32_t have = (uint32_t{serverMajor} << 16) | (uint32_t{serverMinor} << 8) | serverRevision;
    const uint32_t want = (uint32_t{major} << 16) | (uint32_t{minor} << 8) | revision;
    return have >= want;
}
