// The framing check of datagrams from the peer, on hand-built datagrams: one
// row per way a datagram can be broken, and the well-formed kinds next to
// them.

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "lookup/ReliableUdpDatagram.h"
#include "tests/rudp/EnetBytes.h"

using namespace enetbytes;
using rudp::DatagramFault;

namespace {

// Runs the datagram functions of the rudp namespace over tables of byte sequences built with the
// enetbytes helpers. The first three tests cover framing: which fault checkDatagram reports, how
// its length limit works, and the size commandSize gives each command number. The last test hands
// judgeDatagram a datagram together with a SessionView, compares the verdict and the resulting
// sequence number, and for datagrams not judged forged runs applyEdits and compares the remaining
// bytes. The tests share no state, and each row is judged on its own copy of the bytes.
Bytes with(Bytes head, std::initializer_list<uint8_t> tail)
{
    // The head was taken by value, so a call such as with(ping, ...) extends a copy and leaves
    // ping intact for the other rows.
    head.insert(head.end(), tail);
    return head;
}

} // namespace

// Each broken row differs from a well-formed one in a single respect, so the expected fault can
// have only one cause. The well-formed rows show that the check does not reject too much.
TEST(ReliableUdpDatagram, FramingTable)
{
    // The header takes 4 bytes here, the flag word and the time, and the ping is a bare 4-byte
    // command header, 8 bytes in all. The twoCommands datagram adds an 8-byte acknowledgement to
    // it, so the check has to step from one command to the next.
    Bytes ping = header(0, 1, true, 7);
    commandHeader(ping, 0x85, 0xFF, 2);
    Bytes twoCommands = ping;
    acknowledge(twoCommands, 0, 4, 9);
    Bytes reliable = header(0, 1, true, 7);
    // The 4-byte header, 6 command bytes and 872 data bytes make 882. Taking one byte off for
    // reliableShort leaves the command itself whole but its stated data length one byte too long,
    // which is DataPastEnd and not CommandPastEnd.
    sendReliable(reliable, 0, 1, Bytes(872, 0xAB));
    Bytes fragment = header(0, 1, true, 7);
    // The second of two fragments: one byte at offset 872 completes a total of 873.
    sendFragment(fragment, 0, 2, 2, 2, 1, 873, 872, Bytes(1, 0xCD));
    Bytes connectRequest = header(0x0FFF, 0, true, 1);
    connect(connectRequest, {});
    // Written out by hand because there is no helper for command 9. After the 2-byte header come
    // the command byte, channel and sequence number, then two 16-bit words, the second of which is
    // the data length 2, and the two data bytes.
    Bytes unsequenced = with(header(0, 0, false), {0x49, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x61, 0x62});

    Bytes reliableShort = reliable;
    reliableShort.pop_back();
    Bytes connectShort = connectRequest;
    // A CONNECT has no data part, so losing its last byte cuts the command itself: 51 bytes remain
    // of 52, and the expected fault is CommandPastEnd.
    connectShort.resize(connectShort.size() - 1);
    Bytes fragmentLong = header(0, 1, true, 7);
    sendFragment(fragmentLong, 0, 2, 2, 2, 1, 873, 872, Bytes(1, 0xCD));
    // The first 4 skips the datagram header. The 6 skips the command header and the start sequence
    // number to reach the data length, high byte first. Only one data byte really follows.
    fragmentLong[4 + 6] = 0xFF; // data length 65281
    fragmentLong[4 + 7] = 0x01;

    struct Row
    {
        const char* name;
        Bytes datagram;
        DatagramFault fault;
    };
    // Where a fault could be reported in more than one way, the rows fix which one applies: a
    // header without its flagged time is ShortHeader even though 3 bytes are there, and a bad
    // command after a good ping still condemns the whole datagram.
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
        // The limit of 33554432 is far above any length in the table, so DataTooLong cannot hide
        // the fault a row is about. The empty row passes a null pointer with size 0, which the
        // check must accept without reading.
        EXPECT_EQ(rudp::checkDatagram(copy.empty() ? nullptr : copy.data(), copy.size(), 33554432), row.fault);
    }
}

// The limit is inclusive: 100 data bytes pass with a limit of 100 and fail with 99. It counts the
// data only, since the whole datagram is 110 bytes and still passes at 100.
TEST(ReliableUdpDatagram, DataLongerThanThePacketLimit)
{
    Bytes reliable = header(0, 1, true, 7);
    sendReliable(reliable, 0, 1, Bytes(100, 1));
    EXPECT_EQ(rudp::checkDatagram(reliable.data(), reliable.size(), 100), DatagramFault::None);
    EXPECT_EQ(rudp::checkDatagram(reliable.data(), reliable.size(), 99), DatagramFault::DataTooLong);
}

TEST(ReliableUdpDatagram, CommandSizesOfTheProtocol)
{
    // Indexed by command number. The sizes include the 4-byte command header but not any data that
    // follows, so command 6 is 6 whatever it carries. Numbers 0 and 13 to 15 are no commands and
    // must give 0.
    const size_t sizes[] = {0, 8, 48, 44, 8, 4, 6, 8, 24, 8, 12, 16, 24, 0, 0, 0};
    for (uint8_t number = 0; number < 16; ++number)
        EXPECT_EQ(rudp::commandSize(number), sizes[number]) << int(number);
}

// Which datagrams from the peer's address may end or reset the link, set
// this side's sending or feed its round-trip time: a session whose peer
// takes session 1 and whose last connection-level command seen was number
// 20. Some datagrams are read only after a change: the datagram as the
// library then gets it.
TEST(ReliableUdpDatagram, ResetJudgementTable)
{
    // Our commands the peer may acknowledge: number 5 on channel 0 sent at
    // 0x1000 and resent at 0x1400, number 6 sent at a time whose low 16 bits
    // are 0xFFFF, our ping number 21.
    const rudp::SentCommands sent = {
        {rudp::sentKey(0, 5), {0x1000, 0x1400}},
        {rudp::sentKey(0, 6), {0xFFFF}},
        {rudp::sentKey(0xFF, 21), {0x2000}},
    };
    // With 20 as the last number seen, the window for the next connection-level command is 21 to
    // 36. The view only points to the sent commands, so that table has to outlive every view that
    // uses it.
    rudp::SessionView connected;
    connected.peerId = 0;
    connected.active = true;
    connected.connected = true;
    connected.sessionKnown = true;
    connected.sessionId = 1;
    connected.lastSystemSequence = 20;
    connected.sent = &sent;
    rudp::SessionView nothingSent = connected;
    nothingSent.sent = nullptr;

    // Builds a datagram with one command. The low four bits of the command byte choose the body,
    // so that the command has its full size in the protocol's table; the high bits stay free for
    // the acknowledge (0x80) and unsequenced (0x40) flags the rows vary.
    auto command = [](uint8_t commandByte, uint8_t channel, uint16_t sequence, uint8_t session = 1,
                      bool sentTime = true, uint16_t peerId = 0) {
        Bytes d = header(peerId, session, sentTime, 0x0777);
        commandHeader(d, commandByte, channel, sequence);
        if ((commandByte & 0x0F) == 4)
            put32(d, 9); // DISCONNECT's data word
        if ((commandByte & 0x0F) == 10)
            put32(d, 56000), put32(d, 56000); // BANDWIDTH_LIMIT's bandwidths
        if ((commandByte & 0x0F) == 11)
            put32(d, 100), put32(d, 1), put32(d, 32); // THROTTLE_CONFIGURE's settings
        return d;
    };
    // Each triple is channel, sequence number and echoed time. A datagram may hold several, which
    // lets a row mix genuine and wrong ones.
    auto acks = [](std::initializer_list<std::array<uint16_t, 3>> list, uint8_t session = 1) {
        Bytes d = header(0, session, true, 0x0777);
        for (const auto& a : list)
            acknowledge(d, static_cast<uint8_t>(a[0]), a[1], a[2]);
        return d;
    };
    // Commands are judged in order, each against the number the one before it left. The ping moves
    // 20 to 21, so DISCONNECT 22 is the next number. In the second datagram 40 is 19 past the
    // ping, outside the window, and the ping's own step is then discarded too: the row expects 20.
    Bytes pingThenDisconnect = command(0x85, 0xFF, 21);
    commandHeader(pingThenDisconnect, 0x84, 0xFF, 22);
    put32(pingThenDisconnect, 0);
    Bytes pingThenForged = command(0x85, 0xFF, 21);
    commandHeader(pingThenForged, 0x84, 0xFF, 40);
    put32(pingThenForged, 0);
    // Number 13 is no command. A DISCONNECT without the acknowledge flag is a reset when it stands
    // alone, but behind a broken command it is expected to count for nothing.
    Bytes brokenThenDisconnect = with(header(0, 1, true, 1), {0x8D, 0xFF, 0, 1});
    commandHeader(brokenThenDisconnect, 0x04, 0xFF, 0);
    // Number 300 belongs to channel 0 and must not be measured against the connection-level 20;
    // only the ping on channel 0xFF moves the number, to 23.
    Bytes dataThenPing = header(0, 1, true, 7);
    sendReliable(dataThenPing, 0, 300, Bytes(10, 1));
    commandHeader(dataThenPing, 0x85, 0xFF, 23);
    Bytes pingsWithoutSentTime = command(0x85, 0xFF, 21, 1, false);
    commandHeader(pingsWithoutSentTime, 0x85, 0xFF, 22);
    Bytes connectAsNewPeer = header(0x0FFF, 0, true, 1);
    connect(connectAsNewPeer, {});
    Bytes connectToThePeer = header(0, 1, true, 1);
    // Sequence number 21 would be in the window, so the expected reset comes from the CONNECT
    // itself and not from its number.
    connect(connectToThePeer, {3, 0xFF, 0xFF, 900, 65536, 1, 7, 21});
    Bytes verify = header(0, 1, true, 1);
    verifyConnect(verify, {3, 1, 1, 900, 65536, 1, 7, 21});
    // Both datagrams acknowledge our CONNECT with the time it was really sent, 0x3000, and differ
    // only in the last digit of the connect id. The different verdicts therefore rest on that id
    // alone.
    Bytes verifyOurs = header(0, 0, true, 1);
    acknowledge(verifyOurs, 0xFF, 1, 0x3000);
    verifyConnect(verifyOurs, {3, 1, 1, 900, 65536, 1, 0x12345678, 1});
    Bytes verifyOther = header(0, 0, true, 1);
    acknowledge(verifyOther, 0xFF, 1, 0x3000);
    verifyConnect(verifyOther, {3, 1, 1, 900, 65536, 1, 0x12345679, 1});

    // Acknowledgements packed with data, as the library packs them.
    Bytes staleThenGenuine = acks({{0, 9, 0x1000}, {0, 5, 0x1400}});
    sendReliable(staleThenGenuine, 0, 300, Bytes(10, 1));
    Bytes genuineWithData = acks({{0, 5, 0x1400}});
    sendReliable(genuineWithData, 0, 300, Bytes(10, 1));
    Bytes dataThenRepeatedLimit = header(0, 1, true, 0x0777);
    sendReliable(dataThenRepeatedLimit, 0, 300, Bytes(10, 1));
    // Number 12 lies behind 20, so this is a repeat. It is expected to become a ping of the same
    // number, shrinking from 12 bytes to 4; the acknowledge flag stays, so the peer still gets its
    // answer without the limits being applied again.
    bandwidthLimit(dataThenRepeatedLimit, 12, 56000, 56000);
    Bytes dataThenPingTwelve = header(0, 1, true, 0x0777);
    sendReliable(dataThenPingTwelve, 0, 300, Bytes(10, 1));
    commandHeader(dataThenPingTwelve, 0x85, 0xFF, 12);
    Bytes limitThenStale = command(0x8A, 0xFF, 21);
    acknowledge(limitThenStale, 0, 9, 0x1000);

    // Three stages of setting up a link, each copied from the one before, so a field set on an
    // earlier view must be set before the copy is made.
    rudp::SessionView waiting; // client mode before the peer's connect
    rudp::SessionView connecting = waiting;
    connecting.active = true; // this side's CONNECT is out; the peer's session is not known yet
    connecting.peerId = 0;
    rudp::SessionView awaitingVerify = connecting;
    awaitingVerify.connecting = true;
    awaitingVerify.connectId = 0x12345678;
    const rudp::SentCommands connectSent = {{rudp::sentKey(0xFF, 1), {0x3000}}};
    awaitingVerify.sent = &connectSent;

    using rudp::Forgery;
    const auto none = Forgery::None;
    const auto reset = Forgery::Reset;
    const auto ack = Forgery::Acknowledgement;
    const auto setting = Forgery::Setting;
    struct Row
    {
        const char* name;
        Bytes datagram;
        rudp::SessionView view;
        Forgery forged;
        // Expected last connection-level number after the judgement. In every row judged forged it
        // equals the number the view began with.
        uint16_t last;
        // What the library gets when it is not the datagram itself.
        std::optional<Bytes> read = std::nullopt;
    };
    // The window is counted from 20: 36 is 16 ahead and passes, 37 is 17 ahead and fails. Outside
    // it the outcome depends on the command: a DISCONNECT is a reset, a ping is harmless but moves
    // nothing, and a setting is forged when ahead but turned into a ping when it repeats an old
    // number. An accepted DISCONNECT leaves the number alone, unlike an accepted ping or setting.
    // For acknowledgements the echoed time must match one send exactly, so 0x1000 and 0x1400 pass
    // and 0x1200 between them does not.
    const Row rows[] = {
        {"reliable DISCONNECT, next number", command(0x84, 0xFF, 21), connected, none, 20},
        {"reliable DISCONNECT, 16 ahead", command(0x84, 0xFF, 36), connected, none, 20},
        {"reliable DISCONNECT, 17 ahead", command(0x84, 0xFF, 37), connected, reset, 20},
        {"reliable DISCONNECT, the last number again", command(0x84, 0xFF, 20), connected, reset, 20},
        {"reliable DISCONNECT, behind", command(0x84, 0xFF, 3), connected, reset, 20},
        {"reliable DISCONNECT, half the numbers ahead", command(0x84, 0xFF, 20 + 0x8000), connected, reset, 20},
        {"DISCONNECT without the acknowledge flag", command(0x04, 0xFF, 21), connected, reset, 20},
        {"unsequenced DISCONNECT", command(0x44, 0xFF, 21), connected, reset, 20},
        {"reliable unsequenced DISCONNECT", command(0xC4, 0xFF, 21), connected, reset, 20},
        {"reliable DISCONNECT on channel 0", command(0x84, 0, 21), connected, reset, 20},
        {"DISCONNECT of another session", command(0x04, 0xFF, 0, 2), connected, none, 20},
        {"DISCONNECT to another peer slot", command(0x04, 0xFF, 0, 1, true, 1), connected, none, 20},
        {"DISCONNECT to no peer", command(0x04, 0xFF, 0, 1, true, 0x0FFF), connected, none, 20},
        {"DISCONNECT after a broken command", brokenThenDisconnect, connected, none, 20},
        {"reliable DISCONNECT while connecting, first number", command(0x84, 0xFF, 1, 3), connecting, none, 0},
        {"DISCONNECT while connecting, unsequenced", command(0x44, 0xFF, 1, 3), connecting, reset, 0},
        {"ping, next number", command(0x85, 0xFF, 21), connected, none, 21},
        {"ping, 16 ahead", command(0x85, 0xFF, 36), connected, none, 36},
        {"ping, far ahead, moves nothing", command(0x85, 0xFF, 900), connected, none, 20},
        {"ping resent, moves nothing", command(0x85, 0xFF, 19), connected, none, 20},
        {"ping of another session, moves nothing", command(0x85, 0xFF, 21, 3), connected, none, 20},
        {"ping then the next DISCONNECT", pingThenDisconnect, connected, none, 21},
        {"ping then a DISCONNECT outside the window", pingThenForged, connected, reset, 20},
        {"data then a ping", dataThenPing, connected, none, 23},
        {"without sent time the first reliable command ends it", pingsWithoutSentTime, connected, none, 21},
        {"CONNECT as a new peer on a connected link", connectAsNewPeer, connected, reset, 20},
        {"CONNECT to the connected peer", connectToThePeer, connected, reset, 20},
        {"CONNECT as a new peer, slot free", connectAsNewPeer, waiting, none, 1},
        {"VERIFY_CONNECT on a connected link", verify, connected, none, 21},
        {"VERIFY_CONNECT with our connect id while connecting", verifyOurs, awaitingVerify, none, 1},
        {"VERIFY_CONNECT with another connect id while connecting", verifyOther, awaitingVerify, reset, 0},

        {"BANDWIDTH_LIMIT, next number", command(0x8A, 0xFF, 21), connected, none, 21},
        {"BANDWIDTH_LIMIT, 16 ahead", command(0x8A, 0xFF, 36), connected, none, 36},
        {"BANDWIDTH_LIMIT, 17 ahead", command(0x8A, 0xFF, 37), connected, setting, 20},
        {"BANDWIDTH_LIMIT without the acknowledge flag", command(0x0A, 0xFF, 21), connected, setting, 20},
        {"unsequenced BANDWIDTH_LIMIT", command(0x4A, 0xFF, 21), connected, setting, 20},
        {"reliable unsequenced BANDWIDTH_LIMIT", command(0xCA, 0xFF, 21), connected, setting, 20},
        {"BANDWIDTH_LIMIT on channel 0", command(0x8A, 0, 21), connected, setting, 20},
        {"BANDWIDTH_LIMIT resent with the last number: acknowledged, not applied", command(0x8A, 0xFF, 20), connected,
         none, 20, with(header(0, 1, true, 0x0777), {0x85, 0xFF, 0, 20})},
        {"BANDWIDTH_LIMIT resent after data", dataThenRepeatedLimit, connected, none, 20, dataThenPingTwelve},
        {"BANDWIDTH_LIMIT of another session", command(0x0A, 0xFF, 0, 2), connected, none, 20},
        {"BANDWIDTH_LIMIT then a stale acknowledgement", limitThenStale, connected, none, 21, command(0x8A, 0xFF, 21)},
        {"THROTTLE_CONFIGURE, next number", command(0x8B, 0xFF, 21), connected, none, 21},
        {"THROTTLE_CONFIGURE without the acknowledge flag", command(0x0B, 0xFF, 21), connected, setting, 20},
        {"THROTTLE_CONFIGURE, far ahead", command(0x8B, 0xFF, 20 + 0x7FFF), connected, setting, 20},
        {"THROTTLE_CONFIGURE resent from behind", command(0x8B, 0xFF, 3), connected, none, 20,
         with(header(0, 1, true, 0x0777), {0x85, 0xFF, 0, 3})},

        {"acknowledgement of a command's first send (a late old copy)", acks({{0, 5, 0x1000}}), connected, none, 20},
        {"acknowledgement of its resend", acks({{0, 5, 0x1400}}), connected, none, 20},
        {"acknowledgement later than the newest send", acks({{0, 5, 0x1401}}), connected, ack, 20},
        {"acknowledgement between two sends", acks({{0, 5, 0x1200}}), connected, ack, 20},
        {"acknowledgement before the first send", acks({{0, 5, 0x0FFF}}), connected, ack, 20},
        {"acknowledgement of a send at 0xFFFF", acks({{0, 6, 0xFFFF}}), connected, none, 20},
        {"acknowledgement just past 0xFFFF", acks({{0, 6, 0x0000}}), connected, ack, 20},
        {"acknowledgement of our ping", acks({{0xFF, 21, 0x2000}}), connected, none, 20},
        {"acknowledgement of the number on the other channel: cut", acks({{0xFF, 5, 0x1000}}), connected, none, 20,
         header(0, 1, true, 0x0777)},
        {"acknowledgement of nothing outstanding, packed with data: cut", staleThenGenuine, connected, none, 20,
         genuineWithData},
        {"acknowledgement when nothing was sent: cut", acks({{0, 5, 0x1000}}), nothingSent, none, 20,
         header(0, 1, true, 0x0777)},
        {"a genuine acknowledgement, then a forged one", acks({{0, 5, 0x1000}, {0, 6, 0x1234}}), connected, ack, 20},
        {"acknowledgement of another session", acks({{0, 5, 0x1234}}, 2), connected, none, 20},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Not const, unlike the copy in the framing test, because applyEdits works on this buffer;
        // row.datagram keeps the original for the comparison.
        Bytes copy(row.datagram);
        const rudp::Judgement judgement = rudp::judgeDatagram(copy.data(), copy.size(), row.view);
        EXPECT_EQ(judgement.forged, row.forged);
        EXPECT_EQ(judgement.lastSystemSequence, row.last);
        // For a datagram judged forged only the verdict and the number are compared, and no edits
        // are applied.
        if (row.forged != none)
            continue;
        // The edits run first, as the argument, and return the new length; the resize then drops
        // the leftover tail so that the vectors can be compared whole.
        copy.resize(rudp::applyEdits(copy.data(), copy.size(), judgement.edits));
        // A row without its own expected bytes demands that the datagram comes through unchanged,
        // which also catches an edit nobody asked for.
        EXPECT_EQ(copy, row.read.value_or(row.datagram));
    }
}
