// Random request texts: every request gets its one answer (the channel
// thread returns) and no thread or waiter is left behind.
#include <gtest/gtest.h>

#include <random>

#include "ipc/ListenFor.h"
#include "ipc/SyncClass.h"
#include "payloads/BindAckEvent.h"
#include "payloads/Bus.h"
#include "payloads/DeviceEvent.h"
#include "payloads/ListReverseClientsAckPayload.h"
#include "tests/ipc/IpcTestSupport.h"
#include "tests/support/BusHarness.h"

namespace {

// Commands in full and in part, separators, numbers at and past their limits, format specifiers,
// XML and non-ASCII bytes. "pi.5" names the device both tests add, and so does 4294967301, which
// is 1 * 2^32 + 5: connection 1, address 5. 281474976710656 is 2^48, one more than a 16-bit
// connection id and a 32-bit address can hold together.
const char* const pieces[] = {
    "USE", "STOP USING", "STOP USING ALL", "LIST", "LIST REVERSE", "DEVICE INFO", "DEVICE RENAME", "CUSTOM EVENT",
    "CUSTOM COMMAND", "EVT", "AUTO USE", " HUB", " PORT", "MANUAL HUB ADD", "MANUAL HUB REMOVE ALL", "REVERSE",
    " ON", " OFF", "CONFIG_WRITE_STRING", "CONFIG_READ_LONG", "CONFIG_WRITE_INT", "HELP", "SERVER INFO",
    "SERVER RENAME", "ADD REVERSE", "GET_CONNECTION_IP_AS_STRING", "IS SERVICE", ",", ",", ",", " ", "\n", "\r\n",
    "\t", "pi.5", "pi.", ".5", "4294967301", "281474976710656", "-1", "+7", "/General/X", "%s", "%n", "%%", "\"",
    "<StringPayload eventId=\"62\" string=\"x\"/>", "<A eventId=\"47\"/>", "<", "]", "[fe80::1]:7574", ":",
    "abcdefghijklmnopqrst-1234", "\xc3\xa4", "\xe2\x82\xac", "\xff", "use", "Stop Using",
};

std::string randomRequest(std::mt19937& random)
{
    // Both bounds are inclusive, hence the -1 for the last index. A count of 0 makes an empty
    // request, which must be answered too.
    std::uniform_int_distribution<size_t> count(0, 6), pick(0, sizeof pieces / sizeof pieces[0] - 1);
    std::string text;
    for (size_t n = count(random); n > 0; --n)
        text += pieces[pick(random)];
    return text;
}

// Completes every waiter through the bus, the way outcomes arrive.
void answerWaiters(const std::vector<std::pair<uint32_t, uint16_t>>& devices, const std::vector<wxString>& serials)
{
    // Each pair gets both kinds of outcome, since the caller does not know which of them a waiter
    // is registered for.
    for (const auto& device : devices)
    {
        BindAckEvent ack;
        ack.address = device.first;
        ack.connectionId = device.second;
        ack.result = 1;
        bus::postPayload(EventId::BindAck, ack);
        DeviceEvent report;
        report.address = device.first;
        report.connectionId = device.second;
        bus::postPayload(EventId::DeviceInfo, report);
    }
    for (const wxString& serial : serials)
    {
        ListReverseClientsAckPayload list;
        list.serverSerial = serial;
        bus::postPayload(EventId::ListReverseClientsAck, list);
    }
}

} // namespace

TEST(IpcFuzz, RandomRequestsOnTheMainThread)
{
    ipctest::FakeHost host;
    host.addConnection(1, "pi");
    host.addDevice(1, 5, "Reader");
    ipctest::BareServer server(&host);
    // A fixed seed repeats the same requests on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20261214);
    for (int i = 0; i < 3000; ++i)
    {
        const std::string text = randomRequest(random);
        SyncClass sync;
        // FromUTF8 returns an empty string for invalid UTF-8, so a text holding the \xff piece
        // arrives as an empty request.
        server.executeRequest(wxString::FromUTF8(text), &sync);
        // A request that has to wait leaves its waiter in sync. No channel thread is there to wait
        // on it, so the test hands it back itself; otherwise the count below would not return to
        // 0.
        if (sync.listenFor)
            server.releaseListenFor(sync.listenFor);
        ASSERT_EQ(server.waiterCount(), 0u) << text;
    }
    zvtest::pumpIdle();
}

TEST(IpcFuzz, RandomRequestsFromChannelThreads)
{
    ipctest::FakeHost host;
    host.addConnection(1, "pi");
    host.addDevice(1, 5, "Reader");
    ipctest::BareServer server(&host);
    std::mt19937 random(4711);
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i)
        texts.push_back(randomRequest(random));

    // Held by pointer because the running thread keeps the address of its RequestThread, which
    // therefore must not move when the vector grows. Declared after server, so that on an early
    // return the threads are joined before the server is destroyed.
    std::vector<std::unique_ptr<ipctest::RequestThread>> threads;
    for (const std::string& text : texts)
        threads.push_back(std::make_unique<ipctest::RequestThread>(server, wxString::FromUTF8(text)));

    // The outcomes a waiter may wait for, for every address the pieces can form.
    std::vector<std::pair<uint32_t, uint16_t>> devices = {{5, 1}, {5, 0}, {4294967295u, 65535}, {7, 0}};
    // A random request can put any piece where the serial belongs, so each piece is offered as a
    // serial.
    std::vector<wxString> serials;
    for (const char* piece : pieces)
        serials.push_back(wxString::FromUTF8(piece));
    // Matches a request whose serial is empty.
    serials.push_back("");
    auto allDone = [&] {
        for (auto& t : threads)
            if (!t->finished())
                return false;
        return true;
    };
    // Outcomes go out until every request has its answer; a waiter whose
    // outcome never comes times out after 3 seconds.
    int round = 0;
    // The outcomes are posted on passes 0, 20, 40 and so on rather than once, because a thread may
    // register its waiter after an earlier batch has gone by. The passes in between leave the main
    // loop time to deliver them.
    ASSERT_TRUE(zvtest::pumpUntil([&] {
        if (round++ % 20 == 0)
            answerWaiters(devices, serials);
        return allDone();
    }, std::chrono::seconds(30)));
    // Destroying the objects joins their threads, so the counts below are read when no request is
    // running any more.
    threads.clear();
    EXPECT_EQ(server.waiterCount(), 0u);
    EXPECT_EQ(server.pendingCount(), 0u);
    zvtest::pumpIdle();
}
