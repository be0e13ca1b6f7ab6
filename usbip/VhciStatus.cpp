/*
 * Reads and writes the text of the vhci_hcd sysfs files without opening them. The kernel version
 * decides the layout flag, which selects the paths and the column order of the port search. Both
 * status searches split lines with tokens() and convert columns with decimal(), whose -1 marks a
 * column that is not a number.
 */
#include "usbip/VhciStatus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vhci {

namespace {

// Splits one line at runs of blanks.
std::vector<std::string> tokens(const char* begin, const char* end)
{
    std::vector<std::string> out;
    const char* p = begin;
    while (p < end)
    {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r'))
            ++p;
        const char* start = p;
        while (p < end && *p != ' ' && *p != '\t' && *p != '\r')
            ++p;
        // Blanks at the end of a line leave start equal to p; without this check they would add an
        // empty column.
        if (p > start)
            out.emplace_back(start, p);
    }
    return out;
}

// A decimal number made of digits only; -1 otherwise.
long decimal(const std::string& text)
{
    // Nine digits fit a 32-bit long, so the sum cannot overflow. "004" gives 4, while "", "-1" and
    // "4x" give -1.
    if (text.empty() || text.size() > 9)
        return -1;
    long value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

constexpr long kPortFree = 4;

} // namespace

KernelVersion parseKernelRelease(const char* release)
{
    KernelVersion version;
    // Room for the one character that %1s stores and its NUL.
    char rest[2];
    // Like "%d.%d.%s": a field that does not parse leaves its value 0.
    std::sscanf(release, "%d.%d.%1s", &version.major, &version.minor, rest);
    return version;
}

bool usesNewSysfsLayout(const KernelVersion& version)
{
    // 4.12 gives false; 4.13 and 5.0 give true.
    return version.major > 4 || (version.major == 4 && version.minor > 12);
}

int kernelSpeedFromBindAck(uint8_t speedCode)
{
    // Codes 0, 1 and 2 become 1, 2 and 3; from 3 on the result jumps to 5, skipping 4.
    return speedCode <= 2 ? speedCode + 1 : kSpeedSuper;
}

int findFreePort(const char* statusText, bool newLayout, int kernelSpeed)
{
    const char* wantedHub = kernelSpeed == kSpeedSuper ? "ss" : "hs";
    // Starting at the first newline skips the heading; a text without one has no port lines and
    // gives -1.
    const char* p = std::strchr(statusText, '\n');
    while (p)
    {
        const char* line = p + 1;
        const char* end = std::strchr(line, '\n');
        if (!end)
            end = line + std::strlen(line);
        const std::vector<std::string> t = tokens(line, end);
        if (newLayout)
        {
            // For "hs 0003 004" and a high speed device, the hub and status match and the result
            // is port 3.
            if (t.size() >= 3 && t[0] == wantedHub && decimal(t[2]) == kPortFree)
            {
                const long port = decimal(t[1]);
                if (port >= 0)
                    return static_cast<int>(port);
            }
        }
        else if (t.size() >= 2 && decimal(t[1]) == kPortFree)
        {
            // Without the hub column, the port and status each stand one column further left than
            // in the newer layout.
            const long port = decimal(t[0]);
            if (port >= 0)
                return static_cast<int>(port);
        }
        p = *end ? end : nullptr;
    }
    return -1;
}

uint16_t portOfBusId(const std::string& statusText, const std::string& busId)
{
    if (busId.empty())
        return 0;
    const char* text = statusText.c_str(); // up to a NUL byte
    const char* end = text + std::strlen(text);
    for (const char* line = text; line < end;)
    {
        const char* lineEnd = std::find(line, end, '\n');
        const std::vector<std::string> t = tokens(line, lineEnd);
        // Moves on before the checks below, so that `continue` cannot see the same line again.
        line = lineEnd + (lineEnd < end ? 1 : 0);
        if (t.size() < 3 || t.back() != busId)
            continue;
        const long port = decimal(t[1]);
        // Adding one keeps 0 free to mean "none". Port 65534 gives 65535, the largest value that
        // fits; 65535 would wrap to 0.
        return port >= 0 && port < 0xFFFF ? static_cast<uint16_t>(port + 1) : 0;
    }
    return 0;
}

std::string formatAttachLine(int port, int socketFd, uint32_t devid, int speed)
{
    char line[64];
    // Four numbers of at most 11 characters, three spaces and the NUL stay within 64 bytes.
    std::snprintf(line, sizeof(line), "%d %d %u %d", port, socketFd, devid, speed);
    return line;
}

std::string formatDetachLine(int port)
{
    char line[16];
    std::snprintf(line, sizeof(line), "%d", port);
    return line;
}

std::string attachPath(bool newLayout)
{
    return newLayout ? "/sys/devices/platform/vhci_hcd.0/attach" : "/sys/devices/platform/vhci_hcd/attach";
}

std::string detachPath(bool newLayout)
{
    return newLayout ? "/sys/devices/platform/vhci_hcd.0/detach" : "/sys/devices/platform/vhci_hcd/detach";
}

std::string statusPath(bool newLayout, int index)
{
    if (!newLayout)
        return "/sys/devices/platform/vhci_hcd/status";
    if (index == 0)
        return "/sys/devices/platform/vhci_hcd.0/status";
    // Only controllers after the first have a suffix: index 1 reads "status.1".
    return "/sys/devices/platform/vhci_hcd.0/status." + std::to_string(index);
}

} // namespace vhci
