#include "lookup/ReliableUdpDatagram.h"

#include "payloads/ByteOrder.h"

namespace rudp {

size_t commandSize(uint8_t commandNumber)
{
    static constexpr size_t sizes[CommandCount] = {0, 8, 48, 44, 8, 4, 6, 8, 24, 8, 12, 16, 24};
    return commandNumber < CommandCount ? sizes[commandNumber] : 0;
}

namespace {

// Offset of the 16-bit data length within commands that carry data; 0 for
// commands without data.
size_t dataLengthOffset(uint8_t commandNumber)
{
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
    const uint16_t ahead = static_cast<uint16_t>(sequence - last);
    return ahead >= 1 && ahead <= kResetWindow;
}

} // namespace

Judgement judgeDatagram(const uint8_t* data, size_t size, const SessionView& view)
{
    Judgement judgement;
    judgement.lastSystemSequence = view.lastSystemSequence;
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
        if (peerId != view.peerId || !view.active || (view.sessionKnown && session != view.sessionId))
            return judgement;
    }

    const uint16_t base = view.lastSystemSequence;
    uint16_t last = base;
    size_t at = headerSize;
    while (size - at >= kCommandHeaderSize)
    {
        const uint8_t commandByte = data[at];
        const uint8_t number = commandByte & kCommandMask;
        const size_t length = commandSize(number);
        if (length == 0 || size - at < length)
            break;
        const bool reliable = (commandByte & kCommandFlagAcknowledge) != 0;
        const bool unsequenced = (commandByte & kCommandFlagUnsequenced) != 0;
        const bool systemChannel = data[at + 1] == 0xFF;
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
            {
                judgement.forged = true;
                return judgement;
            }
        }
        else if (number == Connect && view.connected)
        {
            judgement.forged = true;
            return judgement;
        }
        if (number == Disconnect &&
            (!reliable || unsequenced || !systemChannel || !inResetWindow(sequence, base)))
        {
            judgement.forged = true;
            return judgement;
        }
        if (reliable && !unsequenced && systemChannel && number != Disconnect && inResetWindow(sequence, last))
            last = sequence;
        if (number == Ping && !toNoPeer)
            judgement.ping = true;

        at += length;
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

const char* faultText(DatagramFault fault)
{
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
