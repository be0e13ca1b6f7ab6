#pragma once

#include "connection/MsgHeader.h"
#include "payloads/DeviceEvent.h"

// The server's report of one USB device (DeviceInfo, 16).
namespace deviceinfocodec {

constexpr uint32_t kDeviceInfoBaseLength = 226;

// Reads the message's fields into `out` (a default DeviceEvent): the base
// part, then each optional part that the payload is long enough to carry.
// The fields the connection supplies (id, server texts, connection UUID) are
// left to the caller. False when the payload is shorter than the 226-byte
// base part; nothing is read then.
bool parseDeviceInfo(const MsgHeader* msg, DeviceEvent& out);

} // namespace deviceinfocodec
