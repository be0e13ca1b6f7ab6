#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "connection/MsgHeader.h"
#include "payloads/ServerConfigChangedEvent.h"

// Readers of the server's replies and notices. Every reader checks the
// payload length before it reads a field and never reads beyond
// 33 + payloadLength bytes; a message too short for its fields is reported
// as such (the caller drops it with one log line).
namespace servercodec {

// Payload bytes a successful BindAck must carry for the client driver to
// attach the device: status, speed byte and the 65,553-byte device block.
constexpr uint32_t kBindAckDeviceBlockEnd = 65558;
constexpr uint32_t kServerConfigChangedMinLength = 165;
constexpr uint32_t kSingleMessageTextOffset = 32;
constexpr uint32_t kGadgetEntrySize = 130;

// What the client keeps of a server's free texts and opaque replies, in
// bytes of the message. A text for the user (a message box, written to the
// log) is cut to kMaxUserTextBytes, a text that answers a request (the list
// of reverse clients, Text79) to kMaxReplyTextBytes; an opaque reply (server
// admin, remote exec) of more than kMaxOpaqueReplyBytes is dropped, since a
// part of it means nothing; a gadget list keeps its first kMaxGadgets
// entries.
constexpr size_t kMaxUserTextBytes = 4096;
constexpr size_t kMaxReplyTextBytes = 65536;
constexpr uint32_t kMaxOpaqueReplyBytes = 65536;
constexpr uint32_t kMaxGadgets = 256;
// The status a failed isochronous transfer is reported with (EPROTO).
constexpr int32_t kIsoFailedStatus = -71;

// The signed 32-bit status word at payload offset 0 (BindAck, UnbindAck,
// PortPowerControlAck, AddressTimeReply86); false when shorter than 4 bytes.
bool readStatus(const MsgHeader* msg, int32_t& status);

// The 64-bit value of AddressTimeReply82; false when shorter than 8 bytes.
bool readTime64(const MsgHeader* msg, int64_t& value);

// What a BindAck status means.
struct BindDecision
{
    bool pending = false; // -6: BindPending instead of a bind result
    int32_t result = 0;   // the bind result otherwise (0 bound, 1, 4, 6, 7, 8)
};
BindDecision mapBindStatus(int32_t status);

// ServerConfigChanged (41): false when shorter than 165 bytes. The
// connection id is left to the caller.
bool parseServerConfigChanged(const MsgHeader* msg, ServerConfigChangedEvent& out);

// The zero-terminated text at a payload offset, read up to the end of the
// payload and at most `maxBytes` bytes of it (a longer text is cut at a
// character's start and `cut` set); false when the payload is shorter than
// the offset. Reads no byte of the text beyond the limit.
bool readTextAt(const MsgHeader* msg, uint32_t offset, wxString& out, bool localeEncoding, size_t maxBytes,
                bool* cut);

// The payload bytes an AvailableGadgets message (90) needs for the entries
// it announces: 4 + count × 130 (4 when it holds no count).
uint64_t gadgetBytesNeeded(const MsgHeader* msg);

// AvailableGadgets (90): the entry count and the entries, at most
// `maxEntries` of them (the first ones; `count` is the number kept); false
// when the payload does not hold all the count × 130 bytes it announces
// (computed in 64 bits).
bool parseAvailableGadgets(const MsgHeader* msg, uint32_t& count, std::vector<uint8_t>& entries,
                           uint32_t maxEntries = kMaxGadgets);

// The isochronous reply conversion: turns an IsoTransferV2Ack (76) into the
// IsoTransferAck (37) the client driver reads, moving every packet's bytes to
// the start of its slot. A negative result is only re-typed, and so is the
// answer to an OUT transfer: result 0, descriptors with their actual lengths
// and no data region. When the counts are inconsistent (result beyond the
// payload, no packet or more than 65535, actual lengths not adding up to the
// result or longer than their slot, or a converted size beyond the frame
// limit) the message becomes a failed IsoTransferAck with status -71 and
// false is returned (a message shorter than the 12 fixed bytes that cannot
// grow to them is only re-typed). `msg` may be reallocated. When it cannot
// grow to its spread size (out of memory, or a received message's receive
// budget has no room for the growth now: resizeMsg) it becomes that failed
// IsoTransferAck too, false is returned and `noRoom` is set.
bool convertIsoReply(MsgPtr& msg, bool* noRoom = nullptr);

// The UAS rewrite of a configuration-descriptor reply (CtrlTransferAck) for
// servers that cannot carry UAS devices: every interface descriptor of the
// mass-storage class with the UAS protocol (0x62) becomes bulk-only (0x50).
// `applies` tells whether the rewrite is wanted for the message's device; it
// is asked only for a successful GET_DESCRIPTOR(configuration) reply.
// Returns the number of descriptors rewritten.
int rewriteUasDescriptors(MsgHeader* msg, const std::function<bool(uint32_t address)>& applies);

} // namespace servercodec
