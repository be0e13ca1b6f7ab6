// The framing check of datagrams from the peer, on hand-built datagrams: one
// row per way a datagram can be broken, and the well-formed kinds next to
// them.

#include <gtest/gtest.h>

#include "lookup/ReliableUdpDatagram.h"
#include "tests/rudp/EnetBytes.h"

using namespace enetbytes;
using rudp::DatagramFault;

namespace {

Bytes with(Bytes head, std::initializer_list<uint8_t> tail)
{
    head.insert(head.end(), tail);
    return head;
}

} // namespace

TEST(ReliableUdpDatagram, FramingTable)
{
    Bytes ping = header(0, 1, true, 7);
    commandHeader(ping, 0x85, 0xFF, 2);
    Bytes twoCommands = ping;
    acknowledge(twoCommands, 0, 4, 9);
    Bytes reliable = header(0, 1, true, 7);
    sendReliable(reliable, 0, 1, Bytes(872, 0xAB));
    Bytes fragment = header(0, 1, true, 7);
    sendFragment(fragment, 0, 2, 2, 2, 1, 873, 872, Bytes(1, 0xCD));
    Bytes connectRequest = header(0x0FFF, 0, true, 1);
    connect(connectRequest, {});
    Bytes unsequenced = with(header(0, 0, false), {0x49, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x61, 0x62});

    Bytes reliableShort = reliable;
    reliableShort.pop_back();
    Bytes connectShort = connectRequest;
    connectShort.resize(connectShort.size() - 1);
    Bytes fragmentLong = header(0, 1, true, 7);
    sendFragment(fragmentLong, 0, 2, 2, 2, 1, 873, 872, Bytes(1, 0xCD));
    fragmentLong[4 + 6] = 0xFF; // data length 65281
    fragmentLong[4 + 7] = 0x01;

    struct Row
    {
        const char* name;
        Bytes datagram;
        DatagramFault fault;
    };
    const Row rows[] = {
        {"ping with sent time", ping, DatagramFault::None},
        {"two commands", twoCommands, DatagramFault::None},
        {"reliable packet of 872 bytes", reliable, DatagramFault::None},
        {"last fragment", fragment, DatagramFault::None},
        {"connect", connectRequest, DatagramFault::None},
        {"unsequenced with data, no sent time", unsequenced, DatagramFault::None},
        {"empty", {}, DatagramFault::ShortHeader},
        {"one byte", {0x80}, DatagramFault::ShortHeader},
        {"sent-time flag without the time", {0x80, 0x00, 0x12}, DatagramFault::ShortHeader},
        {"compressed", {0x40, 0x00, 0x85, 0xFF, 0x00, 0x01}, DatagramFault::Compressed},
        {"header only", header(0, 1, true, 7), DatagramFault::NoCommand},
        {"command number 0", with(header(0, 0, false), {0x80, 0xFF, 0, 1}), DatagramFault::UnknownCommand},
        {"command number 13", with(header(0, 0, false), {0x8D, 0xFF, 0, 1}), DatagramFault::UnknownCommand},
        {"command number 15", with(ping, {0x0F, 0xFF, 0, 1}), DatagramFault::UnknownCommand},
        {"command header cut", with(header(0, 0, false), {0x85, 0xFF, 0}), DatagramFault::CommandPastEnd},
        {"connect one byte short", connectShort, DatagramFault::CommandPastEnd},
        {"acknowledge cut after a ping", with(ping, {0x01, 0, 0, 4, 0}), DatagramFault::CommandPastEnd},
        {"reliable data one byte short", reliableShort, DatagramFault::DataPastEnd},
        {"fragment data length past the end", fragmentLong, DatagramFault::DataPastEnd},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // An exactly sized heap copy: a read past the end is a sanitizer error.
        const Bytes copy(row.datagram);
        EXPECT_EQ(rudp::checkDatagram(copy.empty() ? nullptr : copy.data(), copy.size(), 33554432), row.fault);
    }
}

TEST(ReliableUdpDatagram, DataLongerThanThePacketLimit)
{
    Bytes reliable = header(0, 1, true, 7);
    sendReliable(reliable, 0, 1, Bytes(100, 1));
    EXPECT_EQ(rudp::checkDatagram(reliable.data(), reliable.size(), 100), DatagramFault::None);
    EXPECT_EQ(rudp::checkDatagram(reliable.data(), reliable.size(), 99), DatagramFault::DataTooLong);
}

TEST(ReliableUdpDatagram, CommandSizesOfTheProtocol)
{
    const size_t sizes[] = {0, 8, 48, 44, 8, 4, 6, 8, 24, 8, 12, 16, 24, 0, 0, 0};
    for (uint8_t number = 0; number < 16; ++number)
        EXPECT_EQ(rudp::commandSize(number), sizes[number]) << int(number);
}
