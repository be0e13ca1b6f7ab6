#pragma once

#include <cstddef>
#include <cstdint>

// The ENet 1.3 datagram layout as far as the reliable-UDP host needs to judge
// a datagram from its peer before the library reads it: the header and the
// framing of the commands (their sizes and the data that follows some of
// them). Pure functions over a byte buffer; every length is checked before
// it is read. Multi-byte fields are big-endian.
namespace rudp {

constexpr uint16_t kHeaderPeerIdMask = 0x0FFF;
constexpr uint16_t kHeaderSessionMask = 0x3000;
constexpr unsigned kHeaderSessionShift = 12;
constexpr uint16_t kHeaderFlagCompressed = 0x4000;
constexpr uint16_t kHeaderFlagSentTime = 0x8000;
constexpr uint16_t kNoPeerId = 0x0FFF;

constexpr uint8_t kCommandMask = 0x0F;
constexpr uint8_t kCommandFlagAcknowledge = 0x80;
constexpr uint8_t kCommandFlagUnsequenced = 0x40;
constexpr size_t kCommandHeaderSize = 4;
constexpr size_t kMaximumDatagramSize = 4096;

enum Command : uint8_t
{
    None = 0,
    Acknowledge = 1,
    Connect = 2,
    VerifyConnect = 3,
    Disconnect = 4,
    Ping = 5,
    SendReliable = 6,
    SendUnreliable = 7,
    SendFragment = 8,
    SendUnsequenced = 9,
    BandwidthLimit = 10,
    ThrottleConfigure = 11,
    SendUnreliableFragment = 12,
    CommandCount = 13,
};

// Size of a command including its 4-byte header, without the data that
// follows it; 0 for "none" and for numbers the protocol does not define.
size_t commandSize(uint8_t commandNumber);

enum class DatagramFault
{
    None,
    ShortHeader,    // fewer bytes than the header (2, or 4 with the sent time)
    Compressed,     // the compressed flag: this layer never compresses
    NoCommand,      // nothing after the header
    UnknownCommand, // command number 0 or above 12
    CommandPastEnd, // a command runs past the end of the datagram
    DataPastEnd,    // a command's data runs past the end of the datagram
    DataTooLong,    // a command's data length is above the maximum packet size
};

// Whether the datagram is framed as the protocol defines it. A datagram the
// library would read only in part (it stops at the first broken command) is
// a fault here.
DatagramFault checkDatagram(const uint8_t* data, size_t size, size_t maximumPacketSize);

const char* faultText(DatagramFault fault);

// How far ahead of the last reliable system-channel command seen from the
// peer a DISCONNECT may lie and still be honoured. The peer numbers its
// connection-level commands (its connect or verify, pings, bandwidth and
// throttle settings, its disconnect) in one series; only those still in
// flight when it disconnects can be missing here, and it keeps at most a
// few in flight (a new ping waits until the last one is acknowledged).
constexpr uint16_t kResetWindow = 16;

// What the host knows of the session when it judges a datagram that comes
// from the peer's address.
struct SessionView
{
    uint16_t peerId = 0;       // the peer slot's number: what the peer puts in its header
    bool active = false;       // the slot holds a peer (connecting, connected, ...)
    bool connected = false;    // the handshake is complete
    bool sessionKnown = false; // the peer's session id is agreed: the library checks it
    uint8_t sessionId = 0;     // the session id the peer's datagrams must carry then
    uint16_t lastSystemSequence = 0; // of the last reliable system-channel command seen
};

struct Judgement
{
    // A command in it would end or reset the link without showing that it
    // belongs to the session: drop the whole datagram.
    bool forged = false;
    // The last reliable system-channel command seen, this datagram included
    // (unchanged for a forged one).
    uint16_t lastSystemSequence = 0;
    // It carries a ping that the library will answer.
    bool ping = false;
};

// Judges a datagram from the peer's address as the library would read it
// (the same header checks, the commands up to the first broken one), in the
// way TCP guards against blind resets: a DISCONNECT is honoured only when
// it was sent reliably on the system channel with a sequence number just
// ahead of the last one seen (1 to kResetWindow ahead); an unsequenced one,
// one without the acknowledge flag or one outside that window is forged. So
// is a CONNECT on a connected link. Only reliable system-channel commands
// inside the window move the last number seen, so that forged pings cannot
// move it either.
Judgement judgeDatagram(const uint8_t* data, size_t size, const SessionView& view);

} // namespace rudp
