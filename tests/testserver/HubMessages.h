#pragma once

// The test server's own builders of the messages a server sends about
// itself and its devices, written from the protocol tables: the hub
// information (answer to the login) and the device report. Each builder
// writes the full record and then cuts (or pads with zeros) the payload to
// the length asked for, so that tests can send every shorter form.

#include <array>
#include <cstdint>
#include <string>

#include "tests/testserver/WireCodec.h"

namespace zvts {

constexpr uint8_t kHubLogin = 0;
constexpr uint8_t kHubInfo = 1;
constexpr uint8_t kUnbindAck = 7;
constexpr uint8_t kHubInfoAck = 9;
constexpr uint8_t kClientPing = 10;
constexpr uint8_t kClientPingAck = 11;
constexpr uint8_t kServerPing = 12;
constexpr uint8_t kServerPingAck = 15;
constexpr uint8_t kDeviceInfo = 16;
constexpr uint8_t kUseDevice = 25;
constexpr uint8_t kStopUsingDevice = 35;
constexpr uint8_t kBindAck = 39;
constexpr uint8_t kRenameServer = 40;
constexpr uint8_t kServerConfigChanged = 41;
constexpr uint8_t kAddReverseClient = 62;
constexpr uint8_t kRemoveReverseClient = 63;
constexpr uint8_t kListReverseClients = 64;
constexpr uint8_t kListReverseClientsAck = 65;

struct HubInfoFields
{
    uint8_t protocolVersion = 8;
    std::string serverName = "Test Hub";
    std::string serverSerial = "TS-0001";
    std::array<uint8_t, 16> uuid{{0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xC1}};
    std::array<uint8_t, 3> version{{6, 1, 0}};
    uint8_t remoteAdmin = 1;
    std::string hostname = "testhub";
    std::string interfaceName = "eth0";
    uint8_t rendaloAvailable = 1;
    uint8_t rendaloEnabled = 1;
    std::array<uint8_t, 16> rendaloId{{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC,
                                       0xAD, 0xAE, 0xAF}};
    std::array<uint8_t, 4> rendaloPin{{0x11, 0x22, 0x33, 0x44}};
    uint8_t rendaloAuthorized = 5;
    uint8_t uaspSupported = 1;
    uint32_t payloadLength = 724; // the whole record
};

// The HubInfo payload: version byte, name[128], serial[37], 2 unused bytes,
// uuid[16], version[3], remoteAdmin, hostname[256], interface[256],
// rendezvous available, enabled, id[16], pin[4], authorized, UAS support.
Bytes hubInfoPayload(const HubInfoFields& fields);
Message hubInfoMessage(const HubInfoFields& fields);

struct DeviceInfoFields
{
    uint16_t idVendor = 0x1234;
    uint16_t idProduct = 0x5678;
    std::string vendor = "Acme";
    std::string product = "Widget";
    uint32_t address = 7;
    uint8_t flags = 1;
    std::array<uint8_t, 16> boundConnectionUUID{};
    std::array<uint8_t, 4> boundConnectionIp{{192, 0, 2, 1}};
    std::string nickname = "nick";
    uint8_t numConfigurations = 1;
    uint8_t numInterfaces = 2;
    uint8_t interfaceClass = 8;
    uint8_t interfaceSubClass = 6;
    uint8_t interfaceProtocol = 0x50;
    std::string clientId = "someone (someone)";
    std::array<uint8_t, 16> boundConnectionIp6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    std::string deviceSerial = "SN-42";
    std::string boundClientHostname = "otherbox";
    uint8_t hideClientInfo = 2;
    uint8_t parentHubPort = 3;
    uint32_t parentHubAddress = 0x01020304;
    std::array<uint8_t, 16> parentHubContainerID{{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
    uint8_t parentHubContainerIDPrefix = 9;
    std::array<uint8_t, 16> containerID{{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}};
    uint8_t containerIDPrefix = 10;
    uint8_t numPorts = 4;
    std::string boundTime = "2024-01-02 03:04:05";
    uint32_t payloadLength = 571; // the whole record
};

// The DeviceInfo payload as the device report table lays it out.
Bytes deviceInfoPayload(const DeviceInfoFields& fields);
Message deviceInfoMessage(const DeviceInfoFields& fields);

// The server's new identity after a rename: name[128], serial[37] and four
// bytes the client does not use (no rendezvous fields).
Message serverConfigChangedMessage(const std::string& serverName, const std::string& serverSerial);

// A text in a fixed field: its bytes (cut to the width) then zeros.
void putField(Bytes& out, const std::string& text, size_t width);

} // namespace zvts
