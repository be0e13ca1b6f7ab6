/*
 * Decides whether a kernel event datagram can be believed, splits it into header and records, and
 * derives from the header what kind of device appeared and where it sits. The sender check comes
 * before parse in the natural order, since parse judges only the text. Classification, node name
 * and location each work on the header string alone and do not depend on each other's results. A
 * rejected input gives false, None or an empty name, without exceptions of their own.
 */
#include "usbip/Uevent.h"

#include <cstring>

namespace uevent {

namespace {

// Lets a check store its reason and return false in one statement; a caller that passed null for
// why just gets the result.
bool fail(std::string* why, const char* reason)
{
    if (why)
        *why = reason;
    return false;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool contains(const std::string& text, const char* fragment)
{
    return text.find(fragment) != std::string::npos;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isUtf8(const std::string& text)
{
    size_t i = 0;
    const size_t n = text.size();
    while (i < n)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        // The lead bytes C0 and C1 could only begin overlong forms, so the two-byte range starts
        // at C2 and needs no later check.
        if (c >= 0xC2 && c <= 0xDF)
        {
            extra = 1;
            cp = c & 0x1F;
        }
        else if (c >= 0xE0 && c <= 0xEF)
        {
            extra = 2;
            cp = c & 0x0F;
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            extra = 3;
            cp = c & 0x07;
        }
        else
        {
            return false;
        }
        // i is below n here, so the subtraction cannot wrap; a sequence cut off by the end of the
        // text is refused before its bytes are read.
        if (n - i - 1 < extra)
            return false;
        for (size_t k = 1; k <= extra; ++k)
        {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The lead byte alone does not settle longer forms: E0 80 AF decodes to 0x2F, which is
        // overlong, and ED A0 80 to the surrogate 0xD800.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

bool hasControlCharacter(const std::string& text)
{
    for (char c : text)
    {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without the cast.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return true;
    }
    return false;
}

// Splits at every "/", keeping empty pieces.
std::vector<std::string> splitPath(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;)
    {
        const size_t slash = text.find('/', start);
        if (slash == std::string::npos)
        {
            // The rest is added even when empty, so "a/" gives "a" and "" and the empty text gives
            // one empty piece.
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

} // namespace

// The first record with the key wins. The pointer leads into fields and becomes invalid when that
// vector changes or the message goes.
const std::string* Message::field(const std::string& key) const
{
    for (const auto& kv : fields)
        if (kv.first == key)
            return &kv.second;
    return nullptr;
}

// The result is cleared first and filled step by step, so after a failure it may hold a header and
// some records; use it only when true is returned.
bool parse(const uint8_t* data, size_t length, Message* out, std::string* why)
{
    *out = Message();
    if (!data || length == 0)
        return fail(why, "empty datagram");
    const char* text = reinterpret_cast<const char*>(data);
    // The search is bounded by length because the datagram may lack a terminator.
    const void* nul = std::memchr(text, 0, length);
    if (!nul)
        return fail(why, "no end of header");
    const size_t headerLength = static_cast<size_t>(static_cast<const char*>(nul) - text);
    out->header.assign(text, headerLength);
    if (hasControlCharacter(out->header))
        return fail(why, "control character in header");
    if (!isUtf8(out->header))
        return fail(why, "header is not UTF-8");
    // The first @ separates action and path, so a later one stays part of the device path.
    const size_t at = out->header.find('@');
    if (at == std::string::npos)
        return fail(why, "no @ in header");
    if (at == 0)
        return fail(why, "empty action");
    out->action = out->header.substr(0, at);
    out->devpath = out->header.substr(at + 1);
    if (out->devpath.empty() || out->devpath[0] != '/')
        return fail(why, "device path does not begin with /");

    // Records begin after the header's NUL. A datagram that ends there is valid and simply has no
    // fields.
    size_t pos = headerLength + 1;
    while (pos < length)
    {
        const void* end = std::memchr(text + pos, 0, length - pos);
        if (!end)
            return fail(why, "record without its end (cut datagram)");
        const size_t recordLength = static_cast<size_t>(static_cast<const char*>(end) - (text + pos));
        const std::string record(text + pos, recordLength);
        pos += recordLength + 1;
        // Splitting at the first = lets values contain more of them: "A=B=C" gives key "A" and
        // value "B=C".
        const size_t eq = record.find('=');
        if (eq == std::string::npos)
            return fail(why, "record without =");
        if (eq == 0)
            return fail(why, "record with an empty key");
        out->fields.emplace_back(record.substr(0, eq), record.substr(eq + 1));
    }

    // Both records are optional, but one that is present has to repeat the header's value exactly.
    const std::string* action = out->field("ACTION");
    if (action && *action != out->action)
        return fail(why, "ACTION differs from the header");
    const std::string* devpath = out->field("DEVPATH");
    if (devpath && *devpath != out->devpath)
        return fail(why, "DEVPATH differs from the header");
    return true;
}

bool isSoundCapturePath(const std::string& header)
{
    // No line breaks anywhere, as in a whole-text match of ".*".
    if (header.find_first_of("\r\n") != std::string::npos)
        return false;
    // The last letter tells capture from playback: "pcmC1D0c" passes this test, "pcmC1D0p" does
    // not.
    if (header.empty() || header.back() != 'c')
        return false;
    static const char kSound[] = "/sound/card";
    static const char kPcm[] = "/pcm";
    // A place that fails the digit or "/pcm" test does not end the search, because a later
    // "/sound/card" may still match.
    for (size_t at = header.find(kSound); at != std::string::npos; at = header.find(kSound, at + 1))
    {
        size_t i = at + std::strlen(kSound);
        const size_t digits = i;
        while (i < header.size() && isDigit(header[i]))
            ++i;
        if (i == digits)
            continue;
        if (header.compare(i, std::strlen(kPcm), kPcm) != 0)
            continue;
        // The final "c" comes after "/pcm".
        if (header.size() - 1 >= i + std::strlen(kPcm))
            return true;
    }
    return false;
}

// The fragments may stand anywhere in the header, in a parent directory's name as well as in the
// node's own.
OsDeviceKind classify(const std::string& header)
{
    if (header.compare(0, 4, "add@") != 0)
        return OsDeviceKind::None;
    if (!contains(header, "vhci_hcd."))
        return OsDeviceKind::None;
    if (contains(header, "video4linux"))
        return OsDeviceKind::Video;
    if (contains(header, "ttyACM"))
        return OsDeviceKind::Serial;
    if (isSoundCapturePath(header))
        return OsDeviceKind::SoundCapture;
    return OsDeviceKind::None;
}

// "add@/devices/x/ttyACM0" gives "ttyACM0", a trailing slash gives the empty text, and a header
// without a slash is returned whole.
std::string deviceNodeName(const std::string& header)
{
    const size_t slash = header.rfind('/');
    const std::string name = slash == std::string::npos ? header : header.substr(slash + 1);
    if (name == "." || name == "..")
        return std::string();
    return name;
}

bool locateVhciDevice(const std::string& header, VhciLocation* out)
{
    *out = VhciLocation();
    const std::vector<std::string> parts = splitPath(header);
    // add@ / devices / platform / vhci_hcd.N / usbB / bus id / ...
    if (parts.size() < 6 || parts[1] != "devices" || parts[2] != "platform")
        return false;
    const std::string& controller = parts[3];
    static const char kPrefix[] = "vhci_hcd.";
    const size_t prefixLength = std::strlen(kPrefix);
    if (controller.compare(0, prefixLength, kPrefix) != 0)
        return false;
    const size_t digits = controller.size() - prefixLength;
    // At most four digits keep the number at or below 9999, so the sum below cannot overflow.
    if (digits == 0 || digits > 4)
        return false;
    int index = 0;
    for (size_t i = prefixLength; i < controller.size(); ++i)
    {
        if (!isDigit(controller[i]))
            return false;
        index = index * 10 + (controller[i] - '0');
    }
    const std::string& busId = parts[5];
    if (busId.empty() || busId.find_first_of(" \t") != std::string::npos)
        return false;
    // Written only after every check has passed; on failure the caller sees the defaults, with
    // controller -1.
    out->controller = index;
    out->controllerName = controller;
    out->busId = busId;
    return true;
}

bool isKernelDatagram(const Sender& sender)
{
    // A cut that falls just after a record's NUL would look complete to parse, so the socket's own
    // report is needed.
    if (sender.truncated)
        return false;
    // The mask is compared for equality, so one that includes further groups is refused too.
    if (sender.portId != 0 || sender.groups != kKernelGroupMask)
        return false;
    if (sender.hasCredentials && sender.uid != 0)
        return false;
    return true;
}

} // namespace uevent
