// The "EVT" request: one XML element describing a payload is posted on the
// bus under its eventId, when that id carries that payload class.

#include "ipc/IPCServer.h"

#include <tinyxml2.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "ipc/RequestFields.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/Bus.h"
#include "payloads/HostPortPayload.h"
#include "payloads/IgnoreDevicePayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/RenameServerPayload.h"
#include "payloads/ReversePayload.h"
#include "payloads/SetDeviceNicknamePayload.h"
#include "payloads/StringPayload.h"
#include "payloads/ToggleAutoUsePayload.h"
#include "payloads/Utf8.h"

namespace {

bool contains(std::initializer_list<int> ids, int id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Builds the payload from the same XML text and posts it when the id is one
// that carries this class.
template <class Payload>
void postIfAllowed(const wxString& xml, int id, std::initializer_list<int> allowed)
{
    if (!contains(allowed, id))
        return;
    Payload payload;
    payload.fromXml(xml); // the text parsed already; unreadable fields stay at their defaults
    bus::postPayload(static_cast<EventId>(id), payload);
}

} // namespace

wxString IPCServer::parseXmlRequest(const wxString& xml)
{
    const std::string bytes = xml.utf8_string();
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(bytes.c_str(), bytes.size()) != tinyxml2::XML_SUCCESS)
        return "ERROR:XML load failed";
    const tinyxml2::XMLElement* root = document.FirstChildElement();
    if (!root)
        return "ERROR:XML load failed";
    const char* idText = root->Attribute("eventId");
    const int id = idText ? decimalPrefix(utf8::decode(idText)) : 0;
    const std::string name = root->Name();

    if (name == "QualifiedAddressPayload")
        postIfAllowed<QualifiedAddressPayload>(xml, id, {16, 17, 53, 54, 56, 57, 58, 71, 88, 110, 111, 145, 147, 148, 152});
    else if (name == "StringPayload")
        postIfAllowed<StringPayload>(xml, id, {23, 24, 62, 76, 86});
    else if (name == "IgnoreDevicePayload")
        postIfAllowed<IgnoreDevicePayload>(xml, id, {72, 73});
    else if (name == "AddressConnIdStringPayload")
        postIfAllowed<AddressConnIdStringPayload>(xml, id, {2, 3, 26, 80, 81, 83, 101, 103, 106});
    else if (name == "SetDeviceNicknamePayload")
        postIfAllowed<SetDeviceNicknamePayload>(xml, id, {25});
    else if (name == "ToggleAutoUsePayload")
        postIfAllowed<ToggleAutoUsePayload>(xml, id, {49, 50, 51, 52});
    else if (name == "RenameServerPayload")
        postIfAllowed<RenameServerPayload>(xml, id, {18});
    else if (name == "HostPortPayload")
        postIfAllowed<HostPortPayload>(xml, id, {21, 22});
    else if (name == "ReversePayload")
        postIfAllowed<ReversePayload>(xml, id, {74, 75});
    // Events without payload. The inner links of the exit chain (32, 33,
    // 34) are left out: posted alone they tear the program down half-way;
    // "EXIT" is the way to end it.
    else if (contains({4, 5, 10, 13, 35, 37, 42, 43, 47, 48, 59, 60, 61, 87, 89, 95, 108, 109, 151, 155}, id))
        bus::post(static_cast<EventId>(id));
    return "OK";
}
