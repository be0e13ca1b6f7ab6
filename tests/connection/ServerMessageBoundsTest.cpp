// What each message type a server can send makes the client keep, copy or
// pass on, against a stranger's messages of 1 MiB (far past every bound the
// client has for what it keeps): replies nobody asked for are dropped where
// they are read with a line, free texts are cut, fixed fields stay within
// their widths. Then the replies to the client's own requests at their
// limits: a reply of the largest size kept passes whole, one byte more is
// cut or dropped.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "connection/AvailableGadgetsPayload.h"
#include "connection/EventCredit.h"
#include "connection/QuafliedAddressTimePayload.h"
#include "connection/RemoteExecResponse.h"
#include "connection/StartServerAdminPayload.h"
#include "payloads/DeviceEvent.h"
#include "payloads/ListReverseClientsAckPayload.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/PortPowerControlAckPayload.h"
#include "payloads/ServerConfigChangedEvent.h"
#include "tests/connection/MsgBytes.h"
#include "tests/connection/ReplyRequests.h"
#include "tests/support/LogCapture.h"

using namespace zvtest;
using msgbytes::Bytes;

namespace {

constexpr size_t kLarge = 1 << 20;

const std::vector<EventId> kServerEventIds = {
    EventId::BindAck,
    EventId::BindPending,
    EventId::UnbindAck,
    EventId::DeviceInfo,
    EventId::DisplayCoalescableMessageBox,
    EventId::DisplaySingleMessageBox,
    EventId::ServerConfigChanged,
    EventId::PortPowerControlAck,
    EventId::StartServerAdminReply,
    EventId::RemoteExecResponse,
    EventId::ListReverseClientsAck,
    EventId::UseDevice,
    EventId::Text79,
    EventId::AddressTimeReply82,
    EventId::AddressTimeReply86,
    EventId::AvailableGadgets,
};

Bytes le32(uint32_t v)
{
    Bytes out;
    msgbytes::putLe(out, v, 4);
    return out;
}

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A gadget list of `count` entries.
Bytes gadgets(uint32_t count) { return concat(le32(count), Bytes(size_t{count} * 130, 0xEE)); }

// A text of `length` bytes with its terminator.
Bytes text(size_t length, uint8_t byte = 'a')
{
    Bytes out(length, byte);
    out.push_back(0);
    return out;
}

std::string repeat(const std::string& piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

using Check = std::function<void(const BusRecorder::Record&)>;

template <class T>
T payloadOf(const BusRecorder::Record& record)
{
    T payload;
    EXPECT_TRUE(bus::readPayload(*record.event, payload));
    return payload;
}

// What one message must come to.
struct Outcome
{
    std::vector<std::pair<EventId, Check>> events; // on the bus, in order
    int driverType = -1;                           // the type the driver gets, -1 for nothing
    bool pingAnswer = false;                       // a ServerPingAck goes back
    std::string line;                              // a log line holding this ("" for none looked for)
};

struct Row
{
    const char* what;
    uint8_t type;
    uint32_t address;
    Bytes payload;
    Outcome outcome;
};

size_t pingAnswers(HubConnection& hub)
{
    size_t n = 0;
    for (const auto& entry : hub.server.log().messages())
        n += entry.message.type == 15;
    return n;
}

// Sends each row's message, waits until it is handled and checks what it
// came to.
void runRows(HubConnection& hub, const std::vector<Row>& rows)
{
    BusRecorder events(kServerEventIds);
    LogCapture log;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        events.clear();
        const size_t linesBefore = row.outcome.line.empty() ? 0 : log.count(row.outcome.line);
        const size_t driverBefore = hub.driver.work().size();
        const size_t pingsBefore = pingAnswers(hub);
        hub.session()->send(zvts::makeMessage(row.type, row.payload, row.address));
        ASSERT_TRUE(allHandled(hub, events, std::chrono::seconds(60)));

        std::vector<BusRecorder::Record> got;
        for (const auto& record : events.records())
            if (!isMarker(record))
                got.push_back(record);
        ASSERT_EQ(got.size(), row.outcome.events.size());
        for (size_t i = 0; i < got.size(); ++i)
        {
            EXPECT_EQ(got[i].id, toInt(row.outcome.events[i].first));
            row.outcome.events[i].second(got[i]);
        }
        const auto work = hub.driver.work();
        if (row.outcome.driverType < 0)
        {
            EXPECT_EQ(work.size(), driverBefore);
        }
        else
        {
            ASSERT_EQ(work.size(), driverBefore + 1);
            EXPECT_EQ(work.back().bytes[0], row.outcome.driverType);
        }
        if (row.outcome.pingAnswer)
        {
            EXPECT_TRUE(pumpUntil([&] { return pingAnswers(hub) > pingsBefore; }));
        }
        if (!row.outcome.line.empty())
        {
            EXPECT_GT(log.count(row.outcome.line), linesBefore) << row.outcome.line;
        }
    }
}

const std::string kUnasked = "answers no request of this client, dropped";

Outcome unasked() { return {{}, -1, false, kUnasked}; }
Outcome driver(int type) { return {{}, type, false, ""}; }
Outcome nothing() { return {}; }

} // namespace

// One row for every message type a server can send (and types no part of
// the client reads), each with 1 MiB of payload from a stranger.
TEST(ServerMessageBounds, EveryTypeFromAStrangerKeepsItsBound)
{
    HubConnection::Options options;
    options.origin = ServerOrigin::Announced;
    options.script.answerUse = false;
    options.script.answerStopUsing = false;
    HubConnection hub(options);
    ASSERT_TRUE(hub.waitBound());
    const std::string hostPort = " (127.0.0.1:" + std::to_string(hub.server.port()) + ")";
    const Bytes large(kLarge, 0x01);

    // Texts: cut to 4096 bytes, each control character written out.
    const std::string shownText = repeat("\\x01", 4096);
    auto box = [](EventId id, std::string shown) {
        return std::make_pair(id, Check([shown](const BusRecorder::Record& r) {
                                  EXPECT_EQ(payloadOf<MessageBoxEvent>(r).message.utf8_string(), shown);
                              }));
    };
    const Check deviceWithinFields = [](const BusRecorder::Record& r) {
        const DeviceEvent device = payloadOf<DeviceEvent>(r);
        EXPECT_EQ(device.vendor.length(), 64u);
        EXPECT_EQ(device.boundTime.length(), 32u);
        EXPECT_LE(eventShare(device), 8192u);
    };
    const Check configWithinFields = [](const BusRecorder::Record& r) {
        const ServerConfigChangedEvent update = payloadOf<ServerConfigChangedEvent>(r);
        EXPECT_EQ(update.serverName.length(), 128u);
        EXPECT_EQ(update.serverSerial.length(), 37u);
    };

    std::vector<Row> rows = {
        {"hub information again", 1, 0, large, nothing()},
        {"unbind answer", 7, 5, large, {{}, -1, false, "answers no request of this client and releases no device"}},
        {"client ping answer", 11, 0, large, nothing()},
        {"server ping", 12, 0, large, {{}, -1, true, ""}},
        {"device report", 16, 0, large, {{{EventId::DeviceInfo, deviceWithinFields}}, -1, false, ""}},
        {"coalescable message",
         24,
         0,
         large,
         {{box(EventId::DisplayCoalescableMessageBox, shownText + hostPort)}, -1, false, "longer than 4096 bytes"}},
        {"bind answer", 39, 5, large, {{}, -1, false, "answers no request of this client, ignored"}},
        {"configuration update", 41, 0, large, {{{EventId::ServerConfigChanged, configWithinFields}}, -1, false, ""}},
        {"single message",
         45,
         0,
         large,
         {{box(EventId::DisplaySingleMessageBox, shownText)}, -1, false, "longer than 4096 bytes"}},
        {"port power answer", 49, 5, large, unasked()},
        {"server admin reply", 55, 0, large, unasked()},
        {"remote exec response", 57, 0, large, unasked()},
        {"callback reply", 60, 0, large, nothing()},
        {"list of reverse clients", 65, 0, large, unasked()},
        {"request to use a device", 67, 5, large, nothing()},
        {"text 79", 79, 0, large, unasked()},
        {"address time 82", 82, 5, large, unasked()},
        {"address time 86", 86, 5, large, unasked()},
        {"gadget list", 90, 5, gadgets((kLarge - 4) / 130), unasked()},
        {"send to gadget", 91, 5, large, nothing()},
        {"isochronous reply", 76, 5, large, driver(37)},
        {"no handler: 2", 2, 0, large, nothing()},
        {"no handler: 100", 100, 0, large, nothing()},
        {"no handler: 255", 255, 0, large, nothing()},
    };
    // Transfer and driver replies: on to the client driver, which keeps
    // only what a transfer of an attached device waits for.
    for (uint8_t type : {14, 19, 21, 23, 27, 29, 31, 32, 34, 37, 71, 73})
        rows.push_back({"transfer or driver reply", type, 5, large, driver(type)});
    runRows(hub, rows);
    // Nothing was sent back but the ping answer: no release, no request.
    for (const auto& entry : hub.server.log().messages())
        EXPECT_TRUE(entry.message.type == 0 || entry.message.type == 9 || entry.message.type == 10 ||
                    entry.message.type == 15)
            << static_cast<int>(entry.message.type);
}

// The replies to the client's own requests, at and past their bounds: a
// request opens one reply, the largest reply kept passes whole.
TEST(ServerMessageBounds, AnswersToTheClientsRequestsUpToTheirBounds)
{
    HubConnection hub;
    ASSERT_TRUE(hub.waitBound());
    const std::string whole(65536, 'a');
    auto listed = [](std::string want) {
        return std::make_pair(EventId::ListReverseClientsAck, Check([want](const BusRecorder::Record& r) {
                                  const auto list = payloadOf<ListReverseClientsAckPayload>(r);
                                  EXPECT_EQ(list.reverseClients.length(), want.size());
                                  EXPECT_EQ(list.reverseClients.utf8_string(), want);
                                  EXPECT_EQ(list.serverSerial, "TS-0001");
                              }));
    };
    auto text79 = [](std::string want) {
        return std::make_pair(EventId::Text79,
                              Check([want](const BusRecorder::Record& r) { EXPECT_EQ(r.text.utf8_string(), want); }));
    };
    auto opaque = [](EventId id, size_t size) {
        return std::make_pair(id, Check([id, size](const BusRecorder::Record& r) {
                                  const Bytes data = id == EventId::StartServerAdminReply
                                                         ? payloadOf<StartServerAdminPayload>(r).data
                                                         : payloadOf<RemoteExecResponse>(r).data;
                                  EXPECT_EQ(data, Bytes(size, 0xA5));
                              }));
    };
    auto gadgetList = [](uint32_t count) {
        return std::make_pair(EventId::AvailableGadgets, Check([count](const BusRecorder::Record& r) {
                                  const auto list = payloadOf<AvailableGadgetsPayload>(r);
                                  EXPECT_EQ(list.size, static_cast<int32_t>(count));
                                  EXPECT_EQ(list.data, Bytes(size_t{count} * 130, 0xEE));
                                  EXPECT_EQ(list.address, 62u);
                              }));
    };
    auto time = [](EventId id) {
        return std::make_pair(id, Check([](const BusRecorder::Record& r) {
                                  EXPECT_EQ(payloadOf<QuafliedAddressTimePayload>(r).address, 60u);
                              }));
    };
    const Check power = [](const BusRecorder::Record& r) {
        EXPECT_EQ(payloadOf<PortPowerControlAckPayload>(r).result, -2);
    };

    struct Asked
    {
        uint8_t reply;
        uint32_t address;
        Row row;
    };
    const std::vector<Asked> asked = {
        {65, 0, {"list at the bound", 65, 0, text(65536), {{listed(whole)}, -1, false, ""}}},
        {65, 0, {"list a byte past it", 65, 0, text(65537), {{listed(whole)}, -1, false, "longer than 65536 bytes"}}},
        // A character that crosses the bound goes as a whole.
        {65,
         0,
         {"list with a character across the bound",
          65,
          0,
          concat(Bytes(65535, 'a'), {0xC3, 0xA9, 0}),
          {{listed(std::string(65535, 'a'))}, -1, false, ""}}},
        {79, 0, {"text at the bound", 79, 0, text(65536), {{text79(whole)}, -1, false, ""}}},
        {79, 0, {"text a byte past it", 79, 0, text(65537), {{text79(whole)}, -1, false, ""}}},
        {55,
         0,
         {"admin reply at the bound",
          55,
          0,
          Bytes(65536, 0xA5),
          {{opaque(EventId::StartServerAdminReply, 65536)}, -1, false, ""}}},
        {55,
         0,
         {"admin reply a byte past it",
          55,
          0,
          Bytes(65537, 0xA5),
          {{}, -1, false, "larger than the 65536 bytes the client takes, dropped"}}},
        {57,
         0,
         {"exec response at the bound",
          57,
          0,
          Bytes(65536, 0xA5),
          {{opaque(EventId::RemoteExecResponse, 65536)}, -1, false, ""}}},
        {57,
         0,
         {"exec response a byte past it",
          57,
          0,
          Bytes(65537, 0xA5),
          {{}, -1, false, "larger than the 65536 bytes the client takes, dropped"}}},
        {90, 62, {"gadgets at the bound", 90, 62, gadgets(256), {{gadgetList(256)}, -1, false, ""}}},
        {90,
         62,
         {"gadgets past it", 90, 62, gadgets(300), {{gadgetList(256)}, -1, false, "lists 300 gadgets for device 62"}}},
        {82, 60, {"address time 82", 82, 60, Bytes(8, 1), {{time(EventId::AddressTimeReply82)}, -1, false, ""}}},
        {86, 60, {"address time 86", 86, 60, Bytes(4, 1), {{time(EventId::AddressTimeReply86)}, -1, false, ""}}},
        {49,
         5,
         {"port power answer",
          49,
          5,
          le32(static_cast<uint32_t>(-2)),
          {{{EventId::PortPowerControlAck, power}}, -1, false, ""}}},
    };
    for (const Asked& a : asked)
    {
        ASSERT_TRUE(askForReply(hub, a.reply, a.address)) << a.row.what;
        runRows(hub, {a.row});
        // One request, one reply: the same again answers nothing (its line
        // may be this second's second of its kind, left out).
        runRows(hub, {{"the same reply again", a.row.type, a.row.address, a.row.payload, nothing()}});
    }
    // A reply for another device than the one asked for answers nothing.
    ASSERT_TRUE(askForReply(hub, 82, 60));
    runRows(hub, {{"address time 82 of another device", 82, 61, Bytes(8, 1), nothing()}});
}

// The texts for the user at their bound, each on a connection of its own:
// one box of a kind a second.
TEST(ServerMessageBounds, TextsForTheUserUpToTheirBound)
{
    for (uint8_t type : {24, 45})
    {
        SCOPED_TRACE(static_cast<int>(type));
        HubConnection hub;
        ASSERT_TRUE(hub.waitBound());
        const std::string hostPort = " (127.0.0.1:" + std::to_string(hub.server.port()) + ")";
        const Bytes head = type == 45 ? Bytes(32, 'x') : Bytes();
        const std::string shown = std::string(4096, 'b') + (type == 24 ? hostPort : "");
        const EventId id = type == 24 ? EventId::DisplayCoalescableMessageBox : EventId::DisplaySingleMessageBox;
        const Check whole = [shown](const BusRecorder::Record& r) {
            EXPECT_EQ(payloadOf<MessageBoxEvent>(r).message.utf8_string(), shown);
        };
        runRows(hub, {{"a text at the bound", type, 0, concat(head, text(4096, 'b')), {{{id, whole}}, -1, false, ""}}});
    }
}
