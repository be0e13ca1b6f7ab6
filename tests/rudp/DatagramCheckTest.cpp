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

// Which datagrams from the peer's address may end or reset the link: a
// session whose peer takes session 1 and whose last connection-level
// command seen was number 20.
TEST(ReliableUdpDatagram, ResetJudgementTable)
{
    rudp::SessionView connected;
    connected.peerId = 0;
    connected.active = true;
    connected.connected = true;
    connected.sessionKnown = true;
    connected.sessionId = 1;
    connected.lastSystemSequence = 20;

    auto command = [](uint8_t commandByte, uint8_t channel, uint16_t sequence, uint8_t session = 1,
                      bool sentTime = true, uint16_t peerId = 0) {
        Bytes d = header(peerId, session, sentTime, 0x0777);
        commandHeader(d, commandByte, channel, sequence);
        if ((commandByte & 0x0F) == 4)
            put32(d, 9); // DISCONNECT's data word
        return d;
    };
    Bytes pingThenDisconnect = command(0x85, 0xFF, 21);
    commandHeader(pingThenDisconnect, 0x84, 0xFF, 22);
    put32(pingThenDisconnect, 0);
    Bytes pingThenForged = command(0x85, 0xFF, 21);
    commandHeader(pingThenForged, 0x84, 0xFF, 40);
    put32(pingThenForged, 0);
    Bytes brokenThenDisconnect = with(header(0, 1, true, 1), {0x8D, 0xFF, 0, 1});
    commandHeader(brokenThenDisconnect, 0x04, 0xFF, 0);
    Bytes dataThenPing = header(0, 1, true, 7);
    sendReliable(dataThenPing, 0, 300, Bytes(10, 1));
    commandHeader(dataThenPing, 0x85, 0xFF, 23);
    Bytes pingsWithoutSentTime = command(0x85, 0xFF, 21, 1, false);
    commandHeader(pingsWithoutSentTime, 0x85, 0xFF, 22);
    Bytes connectAsNewPeer = header(0x0FFF, 0, true, 1);
    connect(connectAsNewPeer, {});
    Bytes connectToThePeer = header(0, 1, true, 1);
    connect(connectToThePeer, {3, 0xFF, 0xFF, 900, 65536, 1, 7, 21});
    Bytes verify = header(0, 1, true, 1);
    verifyConnect(verify, {3, 1, 1, 900, 65536, 1, 7, 21});

    rudp::SessionView waiting; // client mode before the peer's connect
    rudp::SessionView connecting = waiting;
    connecting.active = true; // this side's CONNECT is out; the peer's session is not known yet
    connecting.peerId = 0;

    struct Row
    {
        const char* name;
        Bytes datagram;
        rudp::SessionView view;
        bool forged;
        uint16_t last;
    };
    const Row rows[] = {
        {"reliable DISCONNECT, next number", command(0x84, 0xFF, 21), connected, false, 20},
        {"reliable DISCONNECT, 16 ahead", command(0x84, 0xFF, 36), connected, false, 20},
        {"reliable DISCONNECT, 17 ahead", command(0x84, 0xFF, 37), connected, true, 20},
        {"reliable DISCONNECT, the last number again", command(0x84, 0xFF, 20), connected, true, 20},
        {"reliable DISCONNECT, behind", command(0x84, 0xFF, 3), connected, true, 20},
        {"reliable DISCONNECT, half the numbers ahead", command(0x84, 0xFF, 20 + 0x8000), connected, true, 20},
        {"DISCONNECT without the acknowledge flag", command(0x04, 0xFF, 21), connected, true, 20},
        {"unsequenced DISCONNECT", command(0x44, 0xFF, 21), connected, true, 20},
        {"reliable unsequenced DISCONNECT", command(0xC4, 0xFF, 21), connected, true, 20},
        {"reliable DISCONNECT on channel 0", command(0x84, 0, 21), connected, true, 20},
        {"DISCONNECT of another session", command(0x04, 0xFF, 0, 2), connected, false, 20},
        {"DISCONNECT to another peer slot", command(0x04, 0xFF, 0, 1, true, 1), connected, false, 20},
        {"DISCONNECT to no peer", command(0x04, 0xFF, 0, 1, true, 0x0FFF), connected, false, 20},
        {"DISCONNECT after a broken command", brokenThenDisconnect, connected, false, 20},
        {"reliable DISCONNECT while connecting, first number", command(0x84, 0xFF, 1, 3), connecting, false, 0},
        {"DISCONNECT while connecting, unsequenced", command(0x44, 0xFF, 1, 3), connecting, true, 0},
        {"ping, next number", command(0x85, 0xFF, 21), connected, false, 21},
        {"ping, 16 ahead", command(0x85, 0xFF, 36), connected, false, 36},
        {"ping, far ahead, moves nothing", command(0x85, 0xFF, 900), connected, false, 20},
        {"ping resent, moves nothing", command(0x85, 0xFF, 19), connected, false, 20},
        {"ping of another session, moves nothing", command(0x85, 0xFF, 21, 3), connected, false, 20},
        {"ping then the next DISCONNECT", pingThenDisconnect, connected, false, 21},
        {"ping then a DISCONNECT outside the window", pingThenForged, connected, true, 20},
        {"data then a ping", dataThenPing, connected, false, 23},
        {"without sent time the first reliable command ends it", pingsWithoutSentTime, connected, false, 21},
        {"CONNECT as a new peer on a connected link", connectAsNewPeer, connected, true, 20},
        {"CONNECT to the connected peer", connectToThePeer, connected, true, 20},
        {"CONNECT as a new peer, slot free", connectAsNewPeer, waiting, false, 1},
        {"VERIFY_CONNECT on a connected link", verify, connected, false, 21},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const Bytes copy(row.datagram);
        const rudp::Judgement judgement = rudp::judgeDatagram(copy.data(), copy.size(), row.view);
        EXPECT_EQ(judgement.forged, row.forged);
        EXPECT_EQ(judgement.lastSystemSequence, row.last);
    }
}
