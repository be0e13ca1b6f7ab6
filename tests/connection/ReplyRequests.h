#pragma once

// What the connection tests send to have the client take a server's reply:
// the request each reply answers, posted the way the program's components
// post it; and a marker that tells when everything sent before it was
// handled.

#include <cstdint>

#include "connection/EncryptedRequest.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/Bus.h"
#include "payloads/DeviceEvent.h"
#include "payloads/PortPowerControlPayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/StringPayload.h"
#include "tests/connection/HubConnection.h"
#include "tests/testserver/HubMessages.h"

namespace zvtest {

// Posts the request that `replyType` answers (for the replies that name a
// device, for device `address`) and waits until the server has it: a reply
// the server sends after this answers a request of the client's.
inline bool askForReply(HubConnection& hub, uint8_t replyType, uint32_t address = 0)
{
    const uint16_t id = hub.options.connectionId;
    uint8_t request = 0;
    switch (replyType)
    {
    case 49:
    {
        PortPowerControlPayload power;
        power.address = address;
        power.connectionId = id;
        power.on = 1;
        bus::postPayload(EventId::PerformPortPowerControl, power);
        request = 48;
        break;
    }
    case 55:
        bus::postInt(EventId::PerformStartServerAdmin, id);
        request = 54;
        break;
    case 57:
    {
        EncryptedRequest encrypted;
        encrypted.data = {1};
        encrypted.size = 1;
        encrypted.connectionId = id;
        bus::postPayload(EventId::PerformEncryptedRequest, encrypted);
        request = 56;
        break;
    }
    case 65:
    {
        StringPayload serial;
        serial.string = wxString::FromUTF8(hub.options.script.hubInfo.serverSerial.c_str());
        bus::postPayload(EventId::PerformListReverseClients, serial);
        request = 64;
        break;
    }
    case 79:
    case 82:
    {
        AddressConnIdStringPayload text;
        text.address = address;
        text.connectionId = id;
        bus::postPayload(replyType == 79 ? EventId::PerformRequest78 : EventId::PerformAddressRequest81, text);
        request = replyType == 79 ? 78 : 81;
        break;
    }
    case 86:
    case 90:
    {
        QualifiedAddressPayload device;
        device.address = address;
        device.connectionId = id;
        bus::postPayload(replyType == 86 ? EventId::PerformAddressRequest85 : EventId::PerformListAvailableGadgets,
                         device);
        request = replyType == 86 ? 85 : 89;
        break;
    }
    default:
        return false;
    }
    auto received = [&] {
        size_t n = 0;
        for (const auto& entry : hub.server.log().messages())
            n += entry.message.type == request;
        return n;
    };
    const size_t before = received();
    return pumpUntil([&] { return received() > before; });
}

// A report of a device no test uses: sent behind other messages, once it
// is on the bus every message before it was handled.
constexpr uint32_t kMarkerDevice = 0x7FFFFFF0;

inline zvts::Message markerMessage() { return zvts::deviceInfoMessage(zvts::freeDevice(kMarkerDevice)); }

inline bool isMarker(const BusRecorder::Record& record)
{
    if (record.id != toInt(EventId::DeviceInfo))
        return false;
    DeviceEvent device;
    return bus::readPayload(*record.event, device) && device.address == kMarkerDevice;
}

inline size_t markers(const BusRecorder& events)
{
    size_t n = 0;
    for (const auto& record : events.records())
        n += isMarker(record);
    return n;
}

// Sends a marker behind everything sent so far and waits until it is on
// the bus (`events` must record EventId::DeviceInfo).
inline bool allHandled(HubConnection& hub, BusRecorder& events,
                       std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const size_t before = markers(events);
    hub.session()->send(markerMessage());
    return pumpUntil([&] { return markers(events) > before; }, limit);
}

} // namespace zvtest
