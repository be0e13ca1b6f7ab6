/*
 * Walks the commands of one received datagram, first to test its framing and then to decide
 * whether the library may act on it. checkDatagram and judgeDatagram step through the buffer
 * alike, taking each command's fixed size and data length from the same two helpers, but the first
 * reports broken framing while the second just stops there. judgeDatagram collects edits whose
 * offsets refer to the bytes it read, so applyEdits has to run on that same unchanged buffer.
 * Nothing is kept between calls: the caller carries lastSystemSequence from one judgement into the
 * next view.
 */
#include "lookup/ReliableUdpDatagram.h"

#include <algorithm>
#include <cstring>

#include "payloads/ByteOrder.h"

namespace rudp {

size_t commandSize(uint8_t commandNumber)
{
    // Indexed by command number, so the order must match the Command enum. The 0 for number 0
    // doubles as the "unknown" answer that both walks test before they advance.
    static constexpr size_t sizes[CommandCount] = {0, 8, 48, 44, 8, 4, 6, 8, 24, 8, 12, 16, 24};
    return commandNumber < CommandCount ? sizes[commandNumber] : 0;
}

namespace {

// Offset of the 16-bit data length within commands that carry data; 0 for
// commands without data.
size_t dataLengthOffset(uint8_t commandNumber)
{
    // SendReliable has its length right after the 4-byte command header; the other four have a
    // 2-byte field in between. 0 can mean "no data" because offset 0 is inside the command header.
    switch (commandNumber)
    {
    case SendReliable:
        return 4;
    case SendUnreliable:
    case SendFragment:
    case SendUnsequenced:
    case SendUnreliableFragment:
        return 6;
    default:
        return 0;
    }
}

} // namespace

DatagramFault checkDatagram(const uint8_t* data, size_t size, size_t maximumPacketSize)
{
    if (size < 2)
        return DatagramFault::ShortHeader;
    const uint16_t header = byteorder::be16(data);
    const size_t headerSize = (header & kHeaderFlagSentTime) ? 4 : 2;
    if (size < headerSize)
        return DatagramFault::ShortHeader;
    if (header & kHeaderFlagCompressed)
        return DatagramFault::Compressed;
    if (size == headerSize)
        return DatagramFault::NoCommand;

    // `at` never exceeds `size`, so `size - at` cannot wrap. With a 4-byte header and a
    // SendReliable carrying 10 bytes, `at` goes 4, 10, 20, and a 20-byte datagram ends the loop
    // exactly.
    size_t at = headerSize;
    while (at < size)
    {
        if (size - at < kCommandHeaderSize)
            return DatagramFault::CommandPastEnd;
        const uint8_t number = data[at] & kCommandMask;
        const size_t length = commandSize(number);
        if (length == 0)
            return DatagramFault::UnknownCommand;
        if (size - at < length)
            return DatagramFault::CommandPastEnd;
        const size_t lengthOffset = dataLengthOffset(number);
        size_t dataLength = 0;
        if (lengthOffset != 0)
        {
            dataLength = byteorder::be16(data + at + lengthOffset);
            // Tested before the remaining size, so a length that breaks both limits is reported as
            // DataTooLong.
            if (dataLength > maximumPacketSize)
                return DatagramFault::DataTooLong;
        }
        at += length;
        if (size - at < dataLength)
            return DatagramFault::DataPastEnd;
        at += dataLength;
    }
    return DatagramFault::None;
}

namespace {

bool inResetWindow(uint16_t sequence, uint16_t last)
{
    // The cast to 16 bits makes the distance survive wrap-around: from 65530 to 4 is 10 ahead,
    // inside the window. An equal number gives 0 and is outside.
    const uint16_t ahead = static_cast<uint16_t>(sequence - last);
    return ahead >= 1 && ahead <= kResetWindow;
}

// The half of the sequence numbers at and behind `last`.
bool atOrBehind(uint16_t sequence, uint16_t last)
{
    // A distance of 0x8000 or more counts as behind: with `last` 5, sequence 65533 gives 65528.
    // The numbers 1 to 0x7FFF ahead are neither behind nor, beyond kResetWindow, acceptable.
    const uint16_t ahead = static_cast<uint16_t>(sequence - last);
    return ahead == 0 || ahead >= 0x8000;
}

// Offsets within the commands.
constexpr size_t kConnectIdOffset = 40;       // CONNECT and VERIFY_CONNECT
constexpr size_t kAcknowledgedOffset = 4;     // ACKNOWLEDGE: the sequence number it acknowledges
constexpr size_t kAcknowledgedTimeOffset = 6; // ACKNOWLEDGE: the echoed sent time

} // namespace

Judgement judgeDatagram(const uint8_t* data, size_t size, const SessionView& view)
{
    Judgement judgement;
    // Set first, so that every early return hands the caller its old number back unchanged.
    judgement.lastSystemSequence = view.lastSystemSequence;
    // Header lengths are tested again here because the host judges a datagram before it calls
    // checkDatagram.
    if (size < 2)
        return judgement;
    const uint16_t header = byteorder::be16(data);
    const bool sentTime = (header & kHeaderFlagSentTime) != 0;
    const size_t headerSize = sentTime ? 4 : 2;
    // The library reads no command of a short or compressed datagram.
    if (size < headerSize || (header & kHeaderFlagCompressed))
        return judgement;
    const uint16_t peerId = header & kHeaderPeerIdMask;
    const bool toNoPeer = peerId == kNoPeerId;
    if (!toNoPeer)
    {
        // Datagrams the library drops before it reads a command.
        const uint8_t session = static_cast<uint8_t>((header & kHeaderSessionMask) >> kHeaderSessionShift);
        // Returned as not forged and without edits, since the library discards it by itself. The
        // session id counts only once it is agreed.
        if (peerId != view.peerId || !view.active || (view.sessionKnown && session != view.sessionId))
            return judgement;
    }

    const uint16_t base = view.lastSystemSequence;
    // Starts from a fresh Judgement, so edits, counts and the ping flag gathered from earlier
    // commands of the datagram are discarded.
    auto forged = [base](Forgery why) {
        Judgement out;
        out.forged = why;
        out.lastSystemSequence = base;
        return out;
    };
    // `last` moves along with the commands while `base` stays put. A DISCONNECT is measured from
    // `base`, so a ping earlier in the same datagram cannot bring it into the window: with base
    // 100, a ping at 110 does not make a DISCONNECT at 120 acceptable.
    uint16_t last = base;
    size_t at = headerSize;
    while (size - at >= kCommandHeaderSize)
    {
        const uint8_t commandByte = data[at];
        const uint8_t number = commandByte & kCommandMask;
        const size_t length = commandSize(number);
        // Ends the walk but keeps what was judged so far, since the commands before the broken one
        // still reach the library.
        if (length == 0 || size - at < length)
            break;
        const bool reliable = (commandByte & kCommandFlagAcknowledge) != 0;
        const bool unsequenced = (commandByte & kCommandFlagUnsequenced) != 0;
        const uint8_t channel = data[at + 1];
        const bool systemChannel = channel == 0xFF;
        const uint16_t sequence = byteorder::be16(data + at + 2);
        const size_t lengthOffset = dataLengthOffset(number);
        const size_t dataLength = lengthOffset != 0 ? byteorder::be16(data + at + lengthOffset) : 0;

        // Addressed to no peer yet, the library reads nothing but a first
        // CONNECT; on a connected link that would be a second session.
        if (toNoPeer)
        {
            if (number != Connect)
                break;
            if (view.connected)
                return forged(Forgery::Reset);
        }
        else
            switch (number)
            {
            case Connect:
                if (view.connected)
                    return forged(Forgery::Reset);
                break;
            case VerifyConnect:
                // The library gives the connect attempt up on any other id.
                if (view.connecting && byteorder::be32(data + at + kConnectIdOffset) != view.connectId)
                    return forged(Forgery::Reset);
                break;
            case Disconnect:
                if (!reliable || unsequenced || !systemChannel || !inResetWindow(sequence, base))
                    return forged(Forgery::Reset);
                break;
            case BandwidthLimit:
            case ThrottleConfigure:
                if (!reliable || unsequenced || !systemChannel)
                    return forged(Forgery::Setting);
                // With base 100, a setting numbered 100 or just below becomes a PING, 101 to 116
                // pass unchanged, and 117 is forged. The PING made here does not set
                // `judgement.ping`.
                if (atOrBehind(sequence, base))
                {
                    // The peer resends until it has our acknowledgement.
                    judgement.edits.push_back({at, length, true});
                    ++judgement.repeatedSettings;
                }
                else if (!inResetWindow(sequence, base))
                    return forged(Forgery::Setting);
                break;
            case Acknowledge:
            {
                const std::vector<uint16_t>* times = nullptr;
                if (view.sent != nullptr)
                {
                    const auto found =
                        view.sent->find(sentKey(channel, byteorder::be16(data + at + kAcknowledgedOffset)));
                    if (found != view.sent->end())
                        times = &found->second;
                }
                // A null `view.sent` ends up here too, so without that table every acknowledgement
                // is cut out.
                if (times == nullptr)
                {
                    judgement.edits.push_back({at, length, false});
                    ++judgement.staleAcknowledgements;
                }
                else if (std::find(times->begin(), times->end(),
                                   byteorder::be16(data + at + kAcknowledgedTimeOffset)) == times->end())
                    return forged(Forgery::Acknowledgement);
                break;
            }
            case Ping:
                judgement.ping = true;
                break;
            default:
                break;
            }
        // (A repeated setting lies behind `last` as well.)
        if (reliable && !unsequenced && systemChannel && number != Disconnect && inResetWindow(sequence, last))
            last = sequence;

        at += length;
        // Comes after the command was judged, so a command whose data is cut short still counts
        // for the sequence number.
        if (size - at < dataLength)
            break;
        at += dataLength;
        // Without its sent time the library stops after the first command
        // that asks for an acknowledgement; a CONNECT to no peer ends the
        // datagram too (what follows belongs to the new peer or is dropped).
        if ((reliable && !sentTime) || toNoPeer)
            break;
    }
    judgement.lastSystemSequence = last;
    return judgement;
}

size_t applyEdits(uint8_t* data, size_t size, const std::vector<Edit>& edits)
{
    // `from` is the next byte to read and `to` the next to write; `to` never passes `from`, so
    // copying forward within the buffer loses nothing. Edits must be in ascending order and must
    // not overlap, or `edit.offset - from` would wrap. Example: a 4-byte header, an 8-byte
    // acknowledgement to cut and a 16-byte throttle setting to turn into a PING shrink from 28
    // bytes to 8.
    size_t to = 0;
    size_t from = 0;
    for (const Edit& edit : edits)
    {
        std::memmove(data + to, data + from, edit.offset - from);
        to += edit.offset - from;
        if (edit.toPing)
        {
            // The command header alone is a complete PING, so the setting's remaining bytes are
            // skipped. Its channel and sequence number are copied along, which lets the
            // acknowledgement match what the peer sent.
            std::memmove(data + to, data + edit.offset, kCommandHeaderSize);
            // Replaces just the low four bits and keeps the flags: 0x8B becomes 0x85, still asking
            // for an acknowledgement.
            data[to] = static_cast<uint8_t>((data[to] & ~kCommandMask) | Ping);
            to += kCommandHeaderSize;
        }
        from = edit.offset + edit.length;
    }
    // Moves the tail behind the last edit; without edits this is the whole datagram onto itself,
    // and the size stays the same.
    std::memmove(data + to, data + from, size - from);
    return to + size - from;
}

const char* faultText(DatagramFault fault)
{
    // There is no default case, so a compiler that checks enum switches can point out a new fault
    // without a text. The results are string literals and need no freeing.
    switch (fault)
    {
    case DatagramFault::None:
        return "well-formed";
    case DatagramFault::ShortHeader:
        return "shorter than its header";
    case DatagramFault::Compressed:
        return "marked compressed";
    case DatagramFault::NoCommand:
        return "without commands";
    case DatagramFault::UnknownCommand:
        return "unknown command";
    case DatagramFault::CommandPastEnd:
        return "command past the end";
    case DatagramFault::DataPastEnd:
        return "data past the end";
    case DatagramFault::DataTooLong:
        return "data longer than a packet may be";
    }
    return "?";
}

} // namespace rudp
