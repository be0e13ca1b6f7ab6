// TEMPORARY: stand-ins for foundation code that is not on main yet (payload
// XML forms, address helpers, display name). Deleted when it lands.
#include <tinyxml2.h>

#include "ipc/FoundationShim.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/HostPortPayload.h"
#include "payloads/IgnoreDevicePayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/RenameServerPayload.h"
#include "payloads/ReversePayload.h"
#include "payloads/SetDeviceNicknamePayload.h"
#include "payloads/StringPayload.h"
#include "payloads/ToggleAutoUsePayload.h"

namespace {
// The returned element is owned by doc, so the caller keeps doc alive for as long as it reads
// attributes. Null stands both for text that does not parse and for a document without an element.
const tinyxml2::XMLElement* rootOf(tinyxml2::XMLDocument& doc, const wxString& xml)
{
    // Parse copies the bytes into the document, so this local may go away when the function
    // returns.
    std::string bytes = xml.utf8_string();
    if (doc.Parse(bytes.c_str(), bytes.size()) != tinyxml2::XML_SUCCESS)
        return nullptr;
    return doc.FirstChildElement();
}
} // namespace

// The integer argument is ignored and the text is empty, so no field of these classes is carried
// through toXml.
#define STUB(Class) \
    wxString Class::toXml(int) const { return wxString(); }
STUB(QualifiedAddressPayload)
STUB(StringPayload)
STUB(IgnoreDevicePayload)
STUB(AddressConnIdStringPayload)
STUB(SetDeviceNicknamePayload)
STUB(ToggleAutoUsePayload)
STUB(RenameServerPayload)
STUB(HostPortPayload)
STUB(ReversePayload)
bool IgnoreDevicePayload::fromXml(const wxString&) { return true; }
// From here down to ReversePayload the text is accepted unread and the fields keep the values they
// had.
bool AddressConnIdStringPayload::fromXml(const wxString&) { return true; }
bool SetDeviceNicknamePayload::fromXml(const wxString&) { return true; }
bool ToggleAutoUsePayload::fromXml(const wxString&) { return true; }
bool RenameServerPayload::fromXml(const wxString&) { return true; }
bool HostPortPayload::fromXml(const wxString&) { return true; }
bool ReversePayload::fromXml(const wxString&) { return true; }
bool QualifiedAddressPayload::fromXml(const wxString& xml)
{
    tinyxml2::XMLDocument doc;
    auto* root = rootOf(doc, xml);
    if (!root)
        return false;
    // A missing or non-numeric attribute reads as 0 and still counts as success. The name of the
    // root element is not checked.
    address = root->UnsignedAttribute("address");
    // The cast keeps the low 16 bits: 65541 would become 5.
    connectionId = static_cast<uint16_t>(root->UnsignedAttribute("connectionId"));
    return true;
}
bool StringPayload::fromXml(const wxString& xml)
{
    tinyxml2::XMLDocument doc;
    auto* root = rootOf(doc, xml);
    if (!root)
        return false;
    const char* text = root->Attribute("string");
    string = text ? wxString::FromUTF8(text) : wxString();
    return true;
}

wxString getAppDisplayName() { return "Zorvane Client"; }

bool isRendaloAddress(const wxString& text)
{
    // Tells by shape alone: "abcdefghijklmnopqrst-1234" has 25 characters, one dash, no colon and
    // no dot, so it passes.
    return text.length() >= 21 && text.length() <= 29 && text.Find(':') == wxNOT_FOUND &&
           text.Find('.') == wxNOT_FOUND && text.Freq('-') == 1;
}

void splitHostPort(const wxString& text, wxString& host, int& port)
{
    wxString t = text;
    t.Trim(true).Trim(false);
    host = t;
    // The port that stays when the text names none.
    port = 7575;
    int bracket = t.Find(']');
    // Brackets mark an IPv6 host, and a colon counts as the port separator when it follows the
    // bracket. "[fe80::1]:7574" gives host "[fe80::1]", brackets kept, and port 7574; "[fe80::1]"
    // keeps the default.
    if (bracket != wxNOT_FOUND)
    {
        int colon = t.Find(':', true);
        if (colon > bracket)
        {
            host = t.Left(colon);
            port = wxAtoi(t.Mid(colon + 1));
        }
        return;
    }
    // Two or more colons without brackets are taken as a bare IPv6 address, so "fe80::1" stays
    // whole with port 7575.
    if (t.Freq(':') == 1)
    {
        int colon = t.Find(':');
        host = t.Left(colon);
        port = wxAtoi(t.Mid(colon + 1));
    }
}
