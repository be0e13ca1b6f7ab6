#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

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

// Our reliable commands that the peer may still acknowledge (sent at least
// once and not acknowledged yet), keyed by sentKey(channel, sequence
// number): the low 16 bits of the time of each of their sends, oldest
// first. A datagram carries the time of its send in its header, and the
// peer's acknowledgement of a command echoes the time of the datagram that
// brought it, so a genuine acknowledgement names a command in here and one
// of its sends.
using SentCommands = std::unordered_map<uint32_t, std::vector<uint16_t>>;
inline uint32_t sentKey(uint8_t channel, uint16_t sequence)
{
    return (static_cast<uint32_t>(channel) << 16) | sequence;
}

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
    bool connecting = false;         // our CONNECT is out and its VERIFY_CONNECT not yet in
    uint32_t connectId = 0;          // of our CONNECT: its four bytes on the wire, read big-endian
    const SentCommands* sent = nullptr; // none when null
};

// Why a datagram was judged forged.
enum class Forgery
{
    None,
    Reset,           // would end or reset the link (DISCONNECT, CONNECT, VERIFY_CONNECT)
    Acknowledgement, // acknowledges a command of ours with a time at which it was not sent
    Setting,         // a BANDWIDTH_LIMIT or THROTTLE_CONFIGURE out of sequence
};

// A change to make to the datagram before the library reads it.
struct Edit
{
    size_t offset = 0; // of the command
    size_t length = 0; // of the command
    // false: the command is cut out. true: it becomes a PING with the same
    // header, which the library acknowledges like the original and does
    // nothing else with.
    bool toPing = false;
};

struct Judgement
{
    // Drop the whole datagram: a command in it shows that it does not
    // belong to the session.
    Forgery forged = Forgery::None;
    // The last reliable system-channel command seen, this datagram included
    // (unchanged for a forged one).
    uint16_t lastSystemSequence = 0;
    // It carries a ping that the library will answer.
    bool ping = false;
    // In the order of their offsets; empty for a forged datagram.
    std::vector<Edit> edits;
    size_t staleAcknowledgements = 0; // cut out: they acknowledge nothing outstanding
    size_t repeatedSettings = 0;      // made PINGs: a setting seen before, again
};

// Judges a datagram from the peer's address as the library would read it
// (the same header checks, the commands up to the first broken one), in the
// way TCP guards against blind resets and blind data:
// - A DISCONNECT is honoured only when it was sent reliably on the system
//   channel with a sequence number just ahead of the last one seen (1 to
//   kResetWindow ahead); an unsequenced one, one without the acknowledge
//   flag or one outside that window is forged. So is a CONNECT on a
//   connected link, and while connecting a VERIFY_CONNECT that does not
//   carry our connect id.
// - A BANDWIDTH_LIMIT or THROTTLE_CONFIGURE (they set how fast we send)
//   counts under the same rule as a DISCONNECT, except that one numbered at
//   or behind the last one seen is taken as the peer's resend of a setting
//   already applied: it is acknowledged, not applied again.
// - An acknowledgement of a command in `sent` must echo the time of one of
//   its sends, else it is forged; one of a command not in `sent` (a late
//   duplicate, or forged) is cut out, as the library would find nothing to
//   remove and would only take a round-trip sample from it.
// Only reliable system-channel commands inside the window move the last
// number seen, so that forged pings cannot move it either.
Judgement judgeDatagram(const uint8_t* data, size_t size, const SessionView& view);

// Applies a judgement's edits to the datagram in place; its new size.
size_t applyEdits(uint8_t* data, size_t size, const std::vector<Edit>& edits);

} // namespace rudp
