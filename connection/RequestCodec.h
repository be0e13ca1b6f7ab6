#pragma once

#include <wx/string.h>

#include <cstdint>
#include <string>

#include "connection/MsgHeader.h"

// Builders of the requests the client sends to a server on behalf of the
// bus. Every message is one zero-filled block; only type, the header address
// where a request names a device, and payloadLength are set. Texts are sized
// by their UTF-8 bytes. A null result means out of memory.
namespace requestcodec {

// A header-only request carrying a device address in the header (0 when the
// request names no device): UseDevice, StopUsingDevice, StartServerAdmin,
// ListReverseClients, Request78, AddressRequest81, ClaimPort, ReleasePort,
// AddressRequest85, AutoprobeOff/On (always 0), ListAvailableGadgets.
MsgPtr buildHeaderOnly(MsgType type, uint32_t address = 0);

// RenameServer (40): the UTF-8 bytes of the name, no terminator.
MsgPtr buildRenameServer(const wxString& serverName);

// SetDeviceNickname (42): ids, address, nickname cut to 63 bytes and the
// device serial cut to 127 bytes, each in a zero-padded field.
MsgPtr buildSetDeviceNickname(uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                  const wxString& nickname, const wxString& deviceSerial);

// CustomDeviceEvent (47), Request80 (80), AddReverseClient (62) and
// RemoveReverseClient (63): the UTF-8 bytes of the text and one zero byte.
MsgPtr buildTextWithTerminator(MsgType type, const wxString& text);

// AddReverseClient / RemoveReverseClient: "host:port".
MsgPtr buildReverseClient(MsgType type, const wxString& clientHost, uint32_t clientPort);

// PortPowerControl (48): 1 for on, 0 for off, for the device in the header.
MsgPtr buildPortPowerControl(uint32_t address, bool on);

// EncryptedRequest (56) or EncryptedRequestAlt (69): the bytes unchanged.
MsgPtr buildOpaque(MsgType type, const uint8_t* data, uint32_t size);

// IgnoreDevice (61): ids, the serial flag and, only with that flag, the
// serial in the whole 128-byte field.
MsgPtr buildIgnoreDevice(uint16_t idVendor, uint16_t idProduct, bool qualifyBySerial,
                             const wxString& deviceSerial);

// DevicePassword (66): "user\password" or "password". The 32 lower-case hex
// digits of the MD5 digest of the password's UTF-8 bytes, then the bytes of
// the text before the first backslash (none without one).
MsgPtr buildDevicePassword(uint32_t address, const wxString& text);

// ToggleRendalo (75): one byte, 1 or 0.
MsgPtr buildToggleRendalo(bool on);

// SendToGadget (91): the target connection id, for the device in the header.
MsgPtr buildSendToGadget(uint32_t address, uint16_t targetConnectionId);

// The 32 lower-case hexadecimal digits of the MD5 digest of the bytes.
std::string md5Hex(const std::string& bytes);

} // namespace requestcodec
