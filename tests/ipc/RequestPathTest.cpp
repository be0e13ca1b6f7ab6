// The request path: a request posted from a channel thread, answered on the
// main thread, and the waiters that replace the answer with an outcome the
// bus reports later.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "ipc/IPCRequestPayload.h"
#include "ipc/ListenFor.h"
#include "ipc/SyncClass.h"
#include "payloads/BindAckEvent.h"
#include "payloads/Bus.h"
#include "payloads/DeviceEvent.h"
#include "payloads/ListReverseClientsAckPayload.h"
#include "payloads/StringPayload.h"
#include "tests/ipc/IpcTestSupport.h"
#include "tests/support/BusHarness.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/WrittenOut.h"

using ipctest::BareServer;
using ipctest::FakeHost;
using ipctest::RequestThread;

namespace {

const std::array<uint8_t, 16> ourUuid{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
const std::array<uint8_t, 16> otherUuid{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
const wxString timeoutText = "FAILED: API Timeout 3 sec";

// Number form of device `address` on connection 1.
wxString dev(uint32_t address)
{
    return wxString::Format("%llu", (1ULL << 32) + address);
}

void postReport(uint32_t address, uint8_t state, const std::array<uint8_t, 16>& bound, uint16_t connectionId = 1)
{
    DeviceEvent device;
    device.address = address;
    device.connectionId = connectionId;
    device.state = state;
    device.connectionUUID = ourUuid;
    device.boundConnectionUUID = bound;
    bus::postPayload(EventId::DeviceInfo, device);
}

void postBindAck(uint32_t address, int32_t result)
{
    BindAckEvent ack;
    ack.address = address;
    ack.connectionId = 1;
    ack.result = result;
    bus::postPayload(EventId::BindAck, ack);
}

void postReverseList(const wxString& serial, const wxString& list)
{
    ListReverseClientsAckPayload ack;
    ack.serverSerial = serial;
    ack.reverseClients = list;
    bus::postPayload(EventId::ListReverseClientsAck, ack);
}

// A list holding every character the replies write out, each between two
// entries, and the one line it becomes.
std::pair<wxString, wxString> everyControl()
{
    std::string sent = "a:1", written = "a:1";
    for (unsigned code : zvtest::writtenOutCharacters())
    {
        sent += zvtest::utf8Of(code) + "b:2";
        written += zvtest::writtenForm(code) + "b:2";
    }
    return {wxString::FromUTF8(sent), wxString::FromUTF8(written)};
}

struct WaiterCase
{
    const char* name;
    std::vector<wxString> requests;     // started one after the other, in registration order
    std::function<void()> outcome;      // what the bus reports afterwards
    std::vector<wxString> answers;      // one per request
};

} // namespace

// Every case runs at the same time (each on its own device), so the cases
// that must time out share one 3-second wait.
TEST(IpcRequestPath, WaiterOutcomes)
{
    FakeHost host;
    BareServer server(&host);
    const std::vector<WaiterCase> cases = {
        {"use bound by this client", {"USE," + dev(10)}, [] { postReport(10, 3, ourUuid); }, {"OK"}},
        {"use bound by another client", {"USE," + dev(11)}, [] { postReport(11, 3, otherUuid); }, {timeoutText}},
        {"use, report of another connection", {"USE," + dev(12)}, [] { postReport(12, 3, ourUuid, 2); },
         {timeoutText}},
        {"use refused with error", {"USE," + dev(13)}, [] { postBindAck(13, 1); }, {"FAILED: Error"}},
        {"use unauthorised", {"USE," + dev(14)}, [] { postBindAck(14, 4); }, {"FAILED: Unauthorized"}},
        {"use already in use", {"USE," + dev(15)}, [] { postBindAck(15, 8); }, {"FAILED: Already in use"}},
        {"use other failure", {"USE," + dev(16)}, [] { postBindAck(16, 9); }, {"FAILED"}},
        {"use result left to the application", {"USE," + dev(17)}, [] { postBindAck(17, 5); }, {timeoutText}},
        {"use success waits for the report", {"USE," + dev(18)}, [] { postBindAck(18, 0); }, {timeoutText}},
        {"stop using released", {"STOP USING," + dev(20)}, [] { postReport(20, 1, otherUuid); }, {"OK"}},
        {"stop using still in use", {"STOP USING," + dev(21)}, [] { postReport(21, 3, ourUuid); }, {timeoutText}},
        {"stop using never takes a bind failure", {"STOP USING," + dev(22)}, [] { postBindAck(22, 1); },
         {timeoutText}},
        {"stop using without report", {"STOP USING," + dev(23)}, [] {}, {timeoutText}},
        {"two uses, one report", {"USE," + dev(30), "USE," + dev(30)}, [] { postReport(30, 3, ourUuid); },
         {"OK", "OK"}},
        {"two uses, one failed bind", {"USE," + dev(31), "USE," + dev(31)}, [] { postBindAck(31, 4); },
         {"FAILED: Unauthorized", timeoutText}},
        {"two uses, two failed binds", {"USE," + dev(32), "USE," + dev(32)},
         [] { postBindAck(32, 1); postBindAck(32, 8); }, {"FAILED: Error", "FAILED: Already in use"}},
        {"use and stop using of one device, failed bind", {"STOP USING," + dev(33), "USE," + dev(33)},
         [] { postBindAck(33, 1); }, {timeoutText, "FAILED: Error"}},
        // The server's list is one line after the client's own words,
        // whatever it holds: it never chooses the reply's first word.
        {"list reverse answered", {"LIST REVERSE,SER-A"},
         [] { postReverseList("SER-A", "10.0.0.1:7573,[fe80::1]:7573"); },
         {"REVERSE CLIENTS: 10.0.0.1:7573,[fe80::1]:7573"}},
        {"list reverse with every control character", {"LIST REVERSE,SER-E"},
         [] { postReverseList("SER-E", everyControl().first); }, {"REVERSE CLIENTS: " + everyControl().second}},
        {"list reverse answered empty", {"LIST REVERSE,SER-B"}, [] { postReverseList("SER-B", ""); },
         {"REVERSE CLIENTS: "}},
        {"two list reverse, one answer", {"LIST REVERSE,SER-C", "LIST REVERSE,SER-C"},
         [] { postReverseList("SER-C", "x"); }, {"REVERSE CLIENTS: x", "REVERSE CLIENTS: x"}},
        {"list reverse of another serial", {"LIST REVERSE,SER-D"}, [] { postReverseList("ser-d", "x"); },
         {timeoutText}},
    };

    // Each registration is followed by the request's own event, so those
    // events count the registered waiters even after some have completed.
    zvtest::BusRecorder requests({EventId::UseDevice, EventId::StopUsingDevice, EventId::PerformListReverseClients});
    std::vector<std::vector<std::unique_ptr<RequestThread>>> threads(cases.size());
    size_t registered = 0;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        for (const wxString& request : cases[i].requests)
        {
            threads[i].push_back(std::make_unique<RequestThread>(server, request));
            ++registered;
            ASSERT_TRUE(zvtest::pumpUntil([&] { return requests.records().size() == registered; })) << cases[i].name;
        }
        cases[i].outcome();
    }
    for (size_t i = 0; i < cases.size(); ++i)
        for (size_t j = 0; j < threads[i].size(); ++j)
        {
            ASSERT_TRUE(threads[i][j]->waitDone()) << cases[i].name;
            EXPECT_EQ(threads[i][j]->answer(), cases[i].answers[j]) << cases[i].name << ", request " << j;
        }
    EXPECT_EQ(server.waiterCount(), 0u);
}

TEST(IpcRequestPath, OutcomeBeforeTheWaitBeginsIsNotLost)
{
    FakeHost host;
    BareServer server(&host);
    // The report is queued behind the request, so it is handled right after
    // the answer, before the channel thread starts waiting.
    RequestThread request(server, "USE," + dev(40));
    ASSERT_TRUE(zvtest::waitUntil([&] { return server.pendingCount() == 1 && wxTheApp->HasPendingEvents(); }));
    postReport(40, 3, ourUuid);
    ASSERT_TRUE(request.waitDone());
    EXPECT_EQ(request.answer(), "OK");
}

TEST(IpcRequestPath, StopAnswersPendingAndWaitingRequests)
{
    FakeHost host;
    auto server = std::make_unique<BareServer>(&host);
    // One request waits for its outcome, one for the main thread.
    RequestThread waiting(*server, "USE," + dev(50));
    ASSERT_TRUE(zvtest::pumpUntil([&] { return server->waiterCount() == 1; }));
    RequestThread pending(*server, "VERSION");
    ASSERT_TRUE(zvtest::waitUntil([&] { return server->pendingCount() == 1; }, std::chrono::seconds(10)));

    server->stop();
    // Without running the main thread: the stop alone releases both.
    ASSERT_TRUE(zvtest::waitUntil([&] { return pending.finished() && waiting.finished(); }));
    EXPECT_EQ(pending.answer(), "ERROR: IPC server is stopping");
    EXPECT_EQ(waiting.answer(), "ERROR: IPC server is stopping");
    EXPECT_EQ(server->processRequest("VERSION"), "ERROR: IPC server is stopping");
    server.reset();

    // The request event of the answered request is still queued; a server
    // created after it must not take it for one of its own.
    BareServer next(&host);
    zvtest::pumpIdle();
    EXPECT_EQ(next.pendingCount(), 0u);
}

TEST(IpcRequestPath, RequestEventWithoutItsPayloadIsIgnored)
{
    FakeHost host;
    BareServer server(&host);
    bus::post(EventId::IPCRequest);
    StringPayload other;
    other.string = "LIST";
    bus::postPayload(EventId::IPCRequest, other);
    // A forged request naming a SyncClass no channel thread waits on.
    SyncClass stray;
    bus::postPayload(EventId::IPCRequest, IPCRequestPayload(&stray, "VERSION", 987654321));
    zvtest::pumpIdle();
    EXPECT_FALSE(stray.done);
}

TEST(IpcRequestPath, ParseQualifiedAddress)
{
    FakeHost host;
    host.addConnection(3, "pi");
    host.addConnection(4, "pi.lan");
    host.addConnection(9, ""); // a server that reported no host name
    BareServer server(&host);

    struct Case
    {
        const char* text;
        bool ok;
        uint16_t connectionId;
        uint32_t address;
    };
    const Case cases[] = {
        {"4294967301", true, 1, 5},
        {" 4294967301", true, 1, 5},
        {"5", true, 0, 5},
        {"281474976710655", true, 65535, 0xFFFFFFFFu}, // 2^48 - 1
        {"281474976710656", false, 0, 0},              // 2^48 would name connection 0 after truncation
        {"18446744073709551616", false, 0, 0},         // beyond 64 bits
        {"+4294967301", false, 0, 0},
        {"-1", false, 0, 0},
        {"", false, 0, 0},
        {"12a", false, 0, 0},
        {"4294967301 ", false, 0, 0},
        {"pi.114", true, 3, 114},
        {"pi.lan.7", true, 4, 7},
        {"pi.4294967295", true, 3, 0xFFFFFFFFu},
        {"pi.4294967296", false, 0, 0},
        {"pi.-1", false, 0, 0},
        {"pi.+1", false, 0, 0},
        {"pi.x", false, 0, 0},
        {"pi.", false, 0, 0},
        {".5", false, 0, 0}, // an empty server part must not pick the server without host name
        {"PI.5", false, 0, 0},
        {" pi.5", false, 0, 0},
        {"unknown.5", false, 0, 0},
    };
    for (const Case& c : cases)
    {
        uint32_t address = 0;
        uint16_t connectionId = 0;
        bool ok = server.parseQualifiedAddress(c.text, &address, &connectionId);
        EXPECT_EQ(ok, c.ok) << "\"" << c.text << "\"";
        if (ok && c.ok)
        {
            EXPECT_EQ(connectionId, c.connectionId) << c.text;
            EXPECT_EQ(address, c.address) << c.text;
        }
    }
}
