/*
 * Checks, splits and formats the address texts that users type and replies show. isServerAddress
 * is the strict test, built on the port, host name and IPv6 checks above it, while splitHostPort
 * is lenient: it refuses nothing and reports an unreadable port as 0, so a successful split does
 * not prove the text valid. Rendezvous addresses take a separate path, a shape test followed by
 * Base58 decoding. The functions share no state.
 */
#include "payloads/AddressText.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "payloads/Base58.h"
#include "payloads/ServerText.h"

namespace {

int parsePort(const wxString& text)
{
    // Must outlive begin and end, which point into it.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const char* begin = utf8.data();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good port.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    // Where long has 64 bits, 4294967297 fits it but would become 1 in the cast, so the int limits
    // are checked first.
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return 0;
    return static_cast<int>(value);
}

// A port as the manual server list takes it: decimal digits only (leading
// zeros allowed), 1 to 65535.
bool isPortText(const std::string& text)
{
    if (text.empty())
        return false;
    long value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        // Checking after each digit keeps a long digit string from overflowing value; 65536 is
        // refused at its fifth digit.
        if (value > 65535)
            return false;
    }
    return value >= 1;
}

bool isDigitsAndDots(const std::string& text) { return text.find_first_not_of("0123456789.") == std::string::npos; }

// A host name (labels of letters, digits, "-" and "_" joined by single dots,
// a final dot allowed) or an IPv4 address in dotted-quad form.
bool isHostName(const std::string& text)
{
    if (text.empty() || text.size() > 254)
        return false;
    // Digits and dots alone must form a full IPv4 address, so 1.2.3 is refused here instead of
    // passing as three labels.
    if (isDigitsAndDots(text))
    {
        in_addr address;
        return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
    }
    size_t label = 0;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '.')
        {
            // Refuses a leading dot and two dots in a row. A final dot passes because label is not
            // tested after the loop.
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed || ++label > 63)
            return false;
    }
    return true;
}

// An IPv6 address, optionally followed by "%" and a zone (an interface name
// or number).
bool isIPv6Address(const std::string& text)
{
    const size_t percent = text.find('%');
    const std::string address = text.substr(0, percent);
    in6_addr parsed;
    if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1)
        return false;
    if (percent == std::string::npos)
        return true;
    const std::string zone = text.substr(percent + 1);
    // IF_NAMESIZE counts the terminating zero, so the zone must be shorter than it.
    return !zone.empty() && zone.size() < IF_NAMESIZE &&
           zone.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") ==
               std::string::npos;
}

wxString trimmed(const wxString& text)
{
    wxString copy = text;
    copy.Trim(true).Trim(false);
    return copy;
}

} // namespace

void splitHostPort(const wxString& text, wxString& host, int& port)
{
    const wxString address = trimmed(text);
    const int colon = address.Find(':', /*fromEnd=*/true);
    const int bracket = address.Find(']');

    bool split = false;
    // Without a bracket, a single colon marks a port: host:80 splits, but ::1 stays whole. With
    // one, the last colon must follow the bracket: [::1] stays whole, and [::1]:80 gives the host
    // [::1], brackets kept, and port 80.
    if (bracket == wxNOT_FOUND)
        split = colon != wxNOT_FOUND && address.Find(':') == colon; // exactly one colon
    else
        split = colon != wxNOT_FOUND && colon > bracket;

    if (!split)
    {
        host = address;
        port = kDefaultServerPort;
        return;
    }
    host = address.Left(colon);
    port = parsePort(address.Mid(colon + 1));
}

bool isServerAddress(const wxString& text)
{
    // Tested before the conversion, because ToAscii would replace other characters and the checks
    // would then see a different text.
    if (!text.IsAscii())
        return false;
    const std::string address(text.ToAscii());
    if (address.empty() || address.find_first_of(" \t\n\v\f\r") != std::string::npos)
        return false;
    if (address[0] == '[')
    {
        const size_t close = address.find(']');
        if (close == std::string::npos || !isIPv6Address(address.substr(1, close - 1)))
            return false;
        const std::string rest = address.substr(close + 1);
        return rest.empty() || (rest[0] == ':' && isPortText(rest.substr(1)));
    }
    const size_t colon = address.find(':');
    if (colon == std::string::npos)
        return isHostName(address);
    if (address.find(':', colon + 1) != std::string::npos)
        return isIPv6Address(address); // two or more colons: a bare IPv6 address
    // Exactly one colon is left here; :80 fails on its empty host and host: on its empty port.
    return isHostName(address.substr(0, colon)) && isPortText(address.substr(colon + 1));
}

wxString manualListHost(const wxString& numericAddress)
{
    if (numericAddress.Lower().StartsWith("::ffff:") && numericAddress.Find('.') != wxNOT_FOUND)
        return numericAddress.Mid(7);
    return numericAddress.Find(':') == wxNOT_FOUND ? numericAddress : "[" + numericAddress + "]";
}

bool isRendaloAddress(const wxString& text)
{
    const size_t length = text.length();
    return length >= 21 && length <= 29 && text.Find(':') == wxNOT_FOUND && text.Find('.') == wxNOT_FOUND &&
           text.Freq('-') == 1;
}

bool parseRendaloAddress(const wxString& text, uint8_t id[16], uint8_t pin[4])
{
    if (!isRendaloAddress(text))
        return false;
    const int dash = text.Find('-');
    // Both parts are decoded into local buffers, so a bad PIN cannot leave id already overwritten.
    uint8_t idBytes[16];
    uint8_t pinBytes[4];
    if (!base58DecodeNumber(std::string(text.Left(dash).utf8_str().data()), idBytes, sizeof idBytes) ||
        !base58DecodeNumber(std::string(text.Mid(dash + 1).utf8_str().data()), pinBytes, sizeof pinBytes))
        return false;
    std::memcpy(id, idBytes, sizeof idBytes);
    std::memcpy(pin, pinBytes, sizeof pinBytes);
    return true;
}

bool hostNameNamesDevices(const wxString& hostname)
{
    // A comma would end the address in a request; a parenthesis would end
    // it on the line of LIST that shows it.
    if (hostname.empty() || hostname.length() > 255 || servertext::forReply(hostname) != hostname)
        return false;
    // This limit counts UTF-8 bytes, not characters: 200 two-byte letters pass the length test
    // above but take 400 bytes.
    return hostname.utf8_str().length() <= 255;
}

wxString deviceAddressText(const wxString& hostname, uint16_t connectionId, uint32_t address)
{
    // The id is widened before the shift so that it lands above the 32 address bits; id 2 with
    // address 5 gives 8589934597.
    if (!hostNameNamesDevices(hostname))
        return wxString::Format("%llu", (static_cast<unsigned long long>(connectionId) << 32) | address);
    return wxString::Format("%s.%u", hostname, address);
}
