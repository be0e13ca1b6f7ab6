// Datagrams forged to come from the peer's own address, sent through a raw
// socket: DISCONNECTs for every session id with and without the acknowledge
// flag and numbered behind or far ahead, CONNECTs and VERIFY_CONNECTs on the
// connected link, a VERIFY_CONNECT with another connect id while this side
// connects, bandwidth and throttle settings that are unreliable or out of
// sequence, acknowledgements of long-gone sends. The link keeps carrying
// data both ways after each, and sends as fast as before. A real disconnect
// from a plain libenet peer still ends the link at once, also when some of
// the peer's pings were lost just before; its new settings are still
// obeyed, also when it has to send them again.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/rudp/EnetBytes.h"
#include "tests/rudp/ForgingSocket.h"
#include "tests/rudp/LinkEnds.h"
#include "tests/rudp/UdpSockets.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LossyUdpRelay.h"

using namespace rudptest;

namespace {

using Forge = enetbytes::Bytes (*)(uint8_t session, uint16_t nextSequence);

enetbytes::Bytes disconnect(uint8_t session, uint8_t commandByte, uint16_t sequence)
{
    // Ten bytes: the header with its sent time, the command header and the
    // data word.
    enetbytes::Bytes d = enetbytes::header(0, session, true, 0x4321);
    enetbytes::commandHeader(d, commandByte, 0xFF, sequence);
    enetbytes::put32(d, 0xDEAD);
    return d;
}

enetbytes::Bytes bandwidthLimit(uint8_t session, uint8_t commandByte, uint16_t sequence)
{
    // 16 bytes: what a stranger needs to slow this side's sending to 56 KB/s.
    enetbytes::Bytes d = enetbytes::header(0, session, true, 0x4321);
    enetbytes::commandHeader(d, commandByte, 0xFF, sequence);
    enetbytes::put32(d, 56000);
    enetbytes::put32(d, 56000);
    return d;
}

using Counter = uint64_t ReliableUdpHost::Counters::*;
constexpr const char* kResetLine = "would end or reset the link without belonging to it dropped";
constexpr const char* kSettingLine = "with a bandwidth or throttle setting out of sequence dropped";

struct Case
{
    const char* name;
    Forge forge;
    // What the link's host counts it as (none: the library ignores it by
    // itself), and the log line that says so (none: it is not logged).
    Counter counter;
    const char* line;
};

const Case kCases[] = {
    {"reliable DISCONNECT behind the last command seen",
     [](uint8_t s, uint16_t next) { return disconnect(s, 0x84, static_cast<uint16_t>(next - 3)); },
     &ReliableUdpHost::Counters::forgedDatagrams, kResetLine},
    {"reliable DISCONNECT far ahead",
     [](uint8_t s, uint16_t next) { return disconnect(s, 0x84, static_cast<uint16_t>(next + 0x4000)); },
     &ReliableUdpHost::Counters::forgedDatagrams, kResetLine},
    {"DISCONNECT without the acknowledge flag, with the next number",
     [](uint8_t s, uint16_t next) { return disconnect(s, 0x04, next); }, &ReliableUdpHost::Counters::forgedDatagrams,
     kResetLine},
    {"unsequenced DISCONNECT with the next number", [](uint8_t s, uint16_t next) { return disconnect(s, 0x44, next); },
     &ReliableUdpHost::Counters::forgedDatagrams, kResetLine},
    {"reliable DISCONNECT with the next number on a data channel",
     [](uint8_t s, uint16_t next) {
         enetbytes::Bytes d = enetbytes::header(0, s, true, 0x4321);
         enetbytes::commandHeader(d, 0x84, 0, next);
         enetbytes::put32(d, 0);
         return d;
     },
     &ReliableUdpHost::Counters::forgedDatagrams, kResetLine},
    {"CONNECT to the connected peer",
     [](uint8_t s, uint16_t next) {
         enetbytes::Bytes d = enetbytes::header(0, s, true, 0x4321);
         enetbytes::connect(d, {3, 0xFF, 0xFF, 900, 65536, 1, 0x12345678, next});
         return d;
     },
     &ReliableUdpHost::Counters::forgedDatagrams, kResetLine},
    {"CONNECT as a new peer",
     [](uint8_t s, uint16_t) {
         enetbytes::Bytes d = enetbytes::header(0x0FFF, s, true, 0x4321);
         enetbytes::connect(d, {3, 0xFF, 0xFF, 900, 65536, 1, 0x12345678, 1});
         return d;
     },
     &ReliableUdpHost::Counters::forgedDatagrams, kResetLine},
    {"VERIFY_CONNECT with another connect id",
     [](uint8_t s, uint16_t next) {
         enetbytes::Bytes d = enetbytes::header(0, s, true, 0x4321);
         enetbytes::verifyConnect(d, {3, 0, 0, 900, 65536, 1, 0x12345678, next});
         return d;
     },
     nullptr, nullptr},
    {"unreliable BANDWIDTH_LIMIT of 56 KB/s with the next number",
     [](uint8_t s, uint16_t next) { return bandwidthLimit(s, 0x0A, next); }, &ReliableUdpHost::Counters::forgedSettings,
     kSettingLine},
    {"reliable BANDWIDTH_LIMIT of 56 KB/s far ahead",
     [](uint8_t s, uint16_t next) { return bandwidthLimit(s, 0x8A, static_cast<uint16_t>(next + 0x100)); },
     &ReliableUdpHost::Counters::forgedSettings, kSettingLine},
    {"reliable BANDWIDTH_LIMIT of 56 KB/s behind, as if resent",
     [](uint8_t s, uint16_t next) { return bandwidthLimit(s, 0x8A, static_cast<uint16_t>(next - 2)); },
     &ReliableUdpHost::Counters::repeatedSettings, nullptr},
    {"unreliable THROTTLE_CONFIGURE with the next number",
     [](uint8_t s, uint16_t next) {
         enetbytes::Bytes d = enetbytes::header(0, s, true, 0x4321);
         enetbytes::throttleConfigure(d, next, 100, 1, 32);
         d[4] = 0x0B;
         return d;
     },
     &ReliableUdpHost::Counters::forgedSettings, kSettingLine},
    {"acknowledgements of the first 32 data commands, sent 30 s ago",
     [](uint8_t s, uint16_t) {
         // The attacker's clock and this side's tell the same time.
         const auto echoed = static_cast<uint16_t>(enet_time_get() - 30000);
         enetbytes::Bytes d = enetbytes::header(0, s, true, 0x4321);
         for (uint16_t sequence = 1; sequence <= 32; ++sequence)
             enetbytes::acknowledge(d, 0, sequence, echoed);
         return d;
     },
     &ReliableUdpHost::Counters::staleAcknowledgements, nullptr},
};

// What the peer's settings made of this side's sending.
std::array<uint32_t, 6> sendingSettings(ReliableUdpHost& host)
{
    const ReliableUdpHost::Counters c = host.counters();
    return {c.peerIncomingBandwidth, c.peerOutgoingBandwidth, c.windowSize,
            c.throttleInterval,      c.throttleAcceleration,  c.throttleDeceleration};
}

constexpr size_t kMessages = 20;

} // namespace

TEST(ReliableUdpForgedReset, ForgedDatagramsFromThePeersAddressLeaveTheLinkCarryingData)
{
    ForgingSocket forger;
    ASSERT_TRUE(forger.ok()) << "a raw socket needs root: " << forger.error();
    for (const Case& c : kCases)
        for (const bool connecting : {false, true})
        {
            SCOPED_TRACE(std::string(c.name) + (connecting ? ", connecting side" : ", waiting side"));
            zvtest::LogCapture log;
            PlainEnd plain;
            AdapterEnd adapter(plain.address());
            adapter.start(connecting, 0, kMessages);
            plain.start(connecting ? std::nullopt : std::optional<sockaddr_in>(adapter.address()), 1, kMessages);
            ASSERT_TRUE(adapter.waitConnected()) << adapter.error();
            ASSERT_TRUE(plain.waitReceived(kMessages)) << plain.error();
            ASSERT_TRUE(adapter.waitReceived(kMessages)) << adapter.error();
            const std::array<uint32_t, 6> settings = sendingSettings(adapter.host());

            // The attacker knows the address and the peer slot, not the
            // session: one datagram for each of the four session ids.
            for (uint8_t session = 0; session < 4; ++session)
                forger.send(plain.address(), adapter.address(), c.forge(session, plain.nextSystemSequence()));

            // Data still goes both ways, behind the forged datagrams.
            adapter.sendMore(kMessages);
            plain.sendMore(kMessages);
            // (Ends early when the link ended.)
            if (!adapter.waitReceived(2 * kMessages))
            {
                ADD_FAILURE() << "the link ended: " << adapter.error();
                continue;
            }
            EXPECT_TRUE(plain.waitReceived(2 * kMessages)) << plain.error();
            EXPECT_FALSE(adapter.waitDisconnected(std::chrono::milliseconds(0)).has_value());
            EXPECT_FALSE(plain.waitDisconnected(std::chrono::milliseconds(0)).has_value());
            // This side sends as fast as before, and no round trip of the
            // forger's counts.
            EXPECT_EQ(sendingSettings(adapter.host()), settings);
            EXPECT_LT(adapter.host().counters().roundTripTime, 5000u);
            if (c.counter != nullptr)
            {
                EXPECT_GE(adapter.host().counters().*c.counter, 1u);
            }
            if (c.line != nullptr)
            {
                EXPECT_EQ(log.count(c.line), 1u);
            }
        }
}

TEST(ReliableUdpForgedReset, ARealDisconnectStillEndsTheLinkAtOnce)
{
    struct Row
    {
        const char* name;
        int pingsLost; // of the peer's, just before it disconnects
    };
    for (const Row& row : {Row{"nothing lost", 0}, Row{"pings lost", 3}})
        for (const bool connecting : {false, true})
        {
            SCOPED_TRACE(std::string(row.name) + (connecting ? ", connecting side" : ", waiting side"));
            std::atomic<int> lost{0};
            zvtest::LossyUdpRelay relay{zvtest::ImpairmentSettings{}};
            PlainEnd plain;
            AdapterEnd adapter(relay.facingA());
            relay.start(adapter.address(), plain.address());
            adapter.start(connecting, 0, kMessages);
            plain.start(connecting ? std::nullopt : std::optional<sockaddr_in>(relay.facingB()), 1, kMessages);
            ASSERT_TRUE(adapter.waitConnected()) << adapter.error();
            ASSERT_TRUE(plain.waitReceived(kMessages)) << plain.error();
            ASSERT_TRUE(adapter.waitReceived(kMessages)) << adapter.error();

            // The peer's pings go astray; its resends of the one in flight
            // too, so the adapter never sees its number.
            relay.setFilter([&](int lane, const uint8_t* data, size_t size) {
                const enetbytes::Datagram d = enetbytes::read(enetbytes::Bytes(data, data + size));
                for (const auto& command : d.commands)
                    if (lane == 1 && command.number == 5)
                    {
                        ++lost;
                        return true;
                    }
                return false;
            });
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (lost < row.pingsLost && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_GE(lost, row.pingsLost);

            const auto disconnected = Clock::now();
            plain.disconnect(42);
            // The data word shows the peer's own disconnect; a time-out
            // would carry 0 and take 5 s at least.
            EXPECT_EQ(adapter.waitDisconnected(std::chrono::seconds(10)), std::optional<uint32_t>(42));
            EXPECT_LT(Clock::now() - disconnected, std::chrono::seconds(3));
            EXPECT_EQ(adapter.host().counters().forgedDatagrams, 0u);
            relay.setFilter({});
        }
}

TEST(ReliableUdpForgedReset, AVerifyWithAnotherConnectIdLeavesTheConnectAttempt)
{
    ForgingSocket forger;
    ASSERT_TRUE(forger.ok()) << "a raw socket needs root: " << forger.error();
    zvtest::LogCapture log;
    PlainEnd plain;
    // The peer reads nothing yet: this side's CONNECT waits unanswered.
    plain.pause(true);
    AdapterEnd adapter(plain.address());
    plain.start(std::nullopt, 1, kMessages);
    adapter.start(true, 0, kMessages);

    // While connecting the library checks no session id; the stranger
    // does not know the connect id.
    enetbytes::Bytes verify = enetbytes::header(0, 0, true, 0x4321);
    enetbytes::verifyConnect(verify, {3, 0, 0, 900, 65536, 1, 0x12345678, 1});
    forger.send(plain.address(), adapter.address(), verify);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (adapter.host().counters().forgedDatagrams == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(adapter.host().counters().forgedDatagrams, 1u);

    // The peer's own verify still completes the connect.
    plain.pause(false);
    ASSERT_TRUE(adapter.waitConnected()) << adapter.error();
    EXPECT_TRUE(adapter.waitReceived(kMessages)) << adapter.error();
    EXPECT_TRUE(plain.waitReceived(kMessages)) << plain.error();
    EXPECT_FALSE(adapter.waitDisconnected(std::chrono::milliseconds(0)).has_value());
    EXPECT_EQ(log.count(kResetLine), 1u);
}

// A plain libenet peer that sets its bandwidths or its throttle is obeyed,
// also when the acknowledgement of its first send was lost and it sends the
// setting again: this side acknowledges the repeat, and the link carries
// data on.
TEST(ReliableUdpForgedReset, ARealPeersNewSettingsAreObeyedAlsoWhenResent)
{
    struct Row
    {
        const char* name;
        bool bandwidth; // else the throttle
        bool loseFirstAcknowledgement;
    };
    const Row rows[] = {
        {"bandwidths", true, false},
        {"bandwidths, first acknowledgement lost", true, true},
        {"throttle", false, false},
        {"throttle, first acknowledgement lost", false, true},
    };
    constexpr uint32_t kIncoming = 1000000;
    constexpr uint32_t kOutgoing = 2000000;
    constexpr uint32_t kInterval = 2000;
    for (const Row& row : rows)
        for (const bool connecting : {false, true})
        {
            SCOPED_TRACE(std::string(row.name) + (connecting ? ", connecting side" : ", waiting side"));
            zvtest::LossyUdpRelay relay{zvtest::ImpairmentSettings{}};
            PlainEnd plain;
            AdapterEnd adapter(relay.facingA());
            relay.start(adapter.address(), plain.address());
            adapter.start(connecting, 0, kMessages);
            plain.start(connecting ? std::nullopt : std::optional<sockaddr_in>(relay.facingB()), 1, kMessages);
            ASSERT_TRUE(adapter.waitConnected()) << adapter.error();
            ASSERT_TRUE(plain.waitReceived(kMessages)) << plain.error();
            ASSERT_TRUE(adapter.waitReceived(kMessages)) << adapter.error();

            // The new setting is told by its values; this side's
            // acknowledgements of it are lost until the peer sent it twice.
            std::mutex mutex;
            std::optional<uint16_t> settingSequence;
            int copies = 0;
            relay.setFilter([&](int lane, const uint8_t* data, size_t size) {
                const enetbytes::Datagram d = enetbytes::read(enetbytes::Bytes(data, data + size));
                std::lock_guard<std::mutex> lock(mutex);
                for (const auto& command : d.commands)
                {
                    const uint8_t* bytes = command.bytes.data();
                    const bool isSetting = row.bandwidth
                                               ? command.number == 10 && enetbytes::get32(bytes + 8) == kOutgoing
                                               : command.number == 11 && enetbytes::get32(bytes + 4) == kInterval;
                    if (lane == 1 && isSetting)
                    {
                        settingSequence = enetbytes::get16(bytes + 2);
                        ++copies;
                    }
                    if (lane == 0 && row.loseFirstAcknowledgement && command.number == 1 && bytes[1] == 0xFF &&
                        settingSequence && enetbytes::get16(bytes + 4) == *settingSequence && copies < 2)
                        return true;
                }
                return false;
            });
            // (The library tells a peer that sends without a limit of its
            // own only the outgoing bandwidth.)
            if (row.bandwidth)
                plain.limitBandwidth(kIncoming, kOutgoing);
            else
                plain.configureThrottle(kInterval, 3, 4);

            const auto deadline = Clock::now() + std::chrono::seconds(30);
            auto applied = [&] {
                const ReliableUdpHost::Counters c = adapter.host().counters();
                return row.bandwidth ? c.peerOutgoingBandwidth == kOutgoing
                                     : c.throttleInterval == kInterval && c.throttleAcceleration == 3 &&
                                           c.throttleDeceleration == 4;
            };
            while (!applied() && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_TRUE(applied());
            if (row.loseFirstAcknowledgement)
            {
                while (adapter.host().counters().repeatedSettings == 0 && Clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // (Under load the peer may send it again before any
                // acknowledgement came: a repeat all the same.)
                EXPECT_GE(adapter.host().counters().repeatedSettings, 1u);
            }

            // The link goes on.
            adapter.sendMore(kMessages);
            plain.sendMore(kMessages);
            EXPECT_TRUE(adapter.waitReceived(2 * kMessages)) << adapter.error();
            EXPECT_TRUE(plain.waitReceived(2 * kMessages)) << plain.error();
            EXPECT_FALSE(adapter.waitDisconnected(std::chrono::milliseconds(0)).has_value());
            EXPECT_FALSE(plain.waitDisconnected(std::chrono::milliseconds(0)).has_value());
            const ReliableUdpHost::Counters c = adapter.host().counters();
            EXPECT_EQ(c.forgedSettings, 0u);
            EXPECT_EQ(c.forgedAcknowledgements, 0u);
            relay.setFilter({});
        }
}
