#pragma once

#include <cstdint>

// The type byte of every server message. Numbers not listed are not used by
// this client; a received message of such a type is dropped.
enum class MsgType : uint8_t
{
    HubLogin = 0,
    HubInfo = 1,
    HubLoginAck = 4,
    StopDriver = 5,
    DriverNotice6 = 6,
    UnbindAck = 7,
    HubInfoAck = 9,
    ClientPing = 10,
    ClientPingAck = 11,
    ServerPing = 12,
    CtrlTransfer = 13,
    CtrlTransferAck = 14,
    ServerPingAck = 15,
    DeviceInfo = 16,
    BulkIntTransfer = 18,
    BulkIntTransferAck = 19,
    DriverRequest20 = 20,
    DriverReply21 = 21,
    DriverRequest22 = 22,
    DriverReply23 = 23,
    CoalescableMessage = 24,
    UseDevice = 25,
    ClearHalt = 26,
    ClearHaltAck = 27,
    DriverRequest28 = 28,
    DriverReply29 = 29,
    UnlinkTransfer = 30,
    UnlinkTransferAck = 31,
    DriverReply32 = 32,
    DriverRequest33 = 33,
    DriverReply34 = 34,
    StopUsingDevice = 35,
    IsoTransfer = 36,
    IsoTransferAck = 37,
    ConnectionClosed = 38,
    BindAck = 39,
    RenameServer = 40,
    ServerConfigChanged = 41,
    SetDeviceNickname = 42,
    SingleMessage = 45,
    SetDebugLevel = 46,
    CustomDeviceEvent = 47,
    PortPowerControl = 48,
    PortPowerControlAck = 49,
    DriverRequest50 = 50,
    DriverRequest51 = 51,
    DriverRequest53 = 53,
    StartServerAdmin = 54,
    StartServerAdminReply = 55,
    EncryptedRequest = 56,
    RemoteExecResponse = 57,
    DriverRequest59 = 59,
    CallbackReply = 60,
    IgnoreDevice = 61,
    AddReverseClient = 62,
    RemoveReverseClient = 63,
    ListReverseClients = 64,
    ListReverseClientsAck = 65,
    DevicePassword = 66,
    RequestUseDevice = 67,
    EncryptedRequestAlt = 69,
    DriverRequest70 = 70,
    DriverReply71 = 71,
    DriverRequest72 = 72,
    DriverReply73 = 73,
    DriverRequest74 = 74,
    ToggleRendalo = 75,
    IsoTransferV2Ack = 76,
    IsoTransferV2 = 77,
    Request78 = 78,
    Text79 = 79,
    Request80 = 80,
    AddressRequest81 = 81,
    AddressTimeReply82 = 82,
    ClaimPort = 83,
    ReleasePort = 84,
    AddressRequest85 = 85,
    AddressTimeReply86 = 86,
    AutoprobeOff = 87,
    AutoprobeOn = 88,
    ListAvailableGadgets = 89,
    AvailableGadgets = 90,
    SendToGadget = 91,
};

inline uint8_t toByte(MsgType type) { return static_cast<uint8_t>(type); }

// The server's answers to the bridge's transfer requests (the isochronous
// one in both forms): the bulk of the data path, which the protocol handler
// passes to the client driver without a bus event.
inline bool isTransferReply(uint8_t type)
{
    switch (static_cast<MsgType>(type))
    {
    case MsgType::CtrlTransferAck:
    case MsgType::BulkIntTransferAck:
    case MsgType::ClearHaltAck:
    case MsgType::UnlinkTransferAck:
    case MsgType::IsoTransferAck:
    case MsgType::IsoTransferV2Ack:
        return true;
    default:
        return false;
    }
}
