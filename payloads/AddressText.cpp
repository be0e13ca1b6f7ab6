#include "payloads/AddressText.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "payloads/Base58.h"

namespace {

int parsePort(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const char* begin = utf8.data();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return 0;
    return static_cast<int>(value);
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
    uint8_t idBytes[16];
    uint8_t pinBytes[4];
    if (!base58DecodeNumber(std::string(text.Left(dash).utf8_str().data()), idBytes, sizeof idBytes) ||
        !base58DecodeNumber(std::string(text.Mid(dash + 1).utf8_str().data()), pinBytes, sizeof pinBytes))
        return false;
    std::memcpy(id, idBytes, sizeof idBytes);
    std::memcpy(pin, pinBytes, sizeof pinBytes);
    return true;
}
