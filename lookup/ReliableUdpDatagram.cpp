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
