/*
 * Checks the event bus on top of the wxWidgets event queue: handler order, payload type checks,
 * payload lifetime and posting without an application object. Posting only queues an event;
 * handlers run when the test pumps the queue, so each expectation about them follows pumpIdle() or
 * waitFor(). The bus is shared by all tests in the process, so handlers bound to local objects are
 * unbound before the test ends. Failures that the bus reports as assertions are collected by an
 * AssertCapture for as long as it is in scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "payloads/Bus.h"
#include "payloads/BindAckEvent.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/StringPayload.h"
#include "tests/support/AssertCapture.h"
#include "tests/support/BusHarness.h"

namespace {

// Records the order in which handlers of one id ran.
struct Handler
{
    Handler(std::vector<std::string>* order, std::string handlerName, bool skipToo)
        : log(order), name(std::move(handlerName)), skip(skipToo) {}
    void handle(wxThreadEvent& event)
    {
        log->push_back(name);
        // Skip() tells wxWidgets to go on looking for a handler; without it the event counts as
        // handled and stops here.
        if (skip)
            event.Skip();
    }
    std::vector<std::string>* log;
    std::string name;
    bool skip;
};

TEST(Bus, NewestHandlerRunsFirstAndSkipPassesOn)
{
    std::vector<std::string> log;
    Handler older(&log, "older", false), newer(&log, "newer", true);
    bus::bind(EventId::CloseConnection, &Handler::handle, &older);
    bus::bind(EventId::CloseConnection, &Handler::handle, &newer);
    // The return value only says that the event was queued. No handler has run before the pump
    // below.
    ASSERT_TRUE(bus::postInt(EventId::CloseConnection, -1));
    zvtest::pumpIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"newer", "older"}));

    // Without Skip the older handler is not reached.
    log.clear();
    // The flag is read when the handler runs, so it can be changed without binding again.
    newer.skip = false;
    bus::postInt(EventId::CloseConnection, 1);
    zvtest::pumpIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"newer"}));
    // Both handlers live on this stack frame, and a binding that outlived them would call a
    // destroyed object.
    bus::unbind(EventId::CloseConnection, &Handler::handle, &older);
    bus::unbind(EventId::CloseConnection, &Handler::handle, &newer);
}

TEST(Bus, WrongOrMissingPayloadIsReportedAndIgnored)
{
    int handled = 0;
    int seen = 0;
    struct UseHandler
    {
        int* handled;
        int* seen;
        void handle(wxThreadEvent& event)
        {
            // Counted before the payload is read, so delivery and acceptance can be told apart.
            ++*seen;
            QualifiedAddressPayload payload;
            if (bus::readPayload(event, payload))
                ++*handled;
        }
    } handler{&handled, &seen};
    bus::bind(EventId::UseDevice, &UseHandler::handle, &handler);
    {
        zvtest::AssertCapture capture;
        StringPayload wrong;
        wrong.string = "x";
        bus::postPayload(EventId::UseDevice, wrong);
        bus::postPayload(EventId::UseDevice, MessageBoxEvent("x", 0));
        bus::post(EventId::UseDevice); // no payload at all
        zvtest::pumpIdle();
        // A payload mismatch is noticed by the reader, not by the poster: all three events reach
        // the handler, and each failed read adds one report.
        EXPECT_EQ(seen, 3);
        EXPECT_EQ(handled, 0);
        EXPECT_EQ(capture.count(), 3u);
        EXPECT_TRUE(capture.contains("Incorrect or non-convertible data type"));
    }
    // The right class still gets through.
    bus::postPayload(EventId::UseDevice, QualifiedAddressPayload());
    zvtest::pumpIdle();
    EXPECT_EQ(handled, 1);
    bus::unbind(EventId::UseDevice, &UseHandler::handle, &handler);
}

TEST(Bus, PayloadCopyOutlivesPoster)
{
    zvtest::BusRecorder recorder({EventId::UseDevice});
    std::thread poster([] {
        BindAckEvent payload;
        payload.address = 7;
        payload.connectionId = 3;
        bus::postPayload(EventId::UseDevice, payload);
        payload.address = 99; // changed after posting: the event keeps its copy
    });
    // After the join the poster's payload no longer exists, so what is read below can only be the
    // copy held by the event.
    poster.join();
    // The first record may be accessed only once this wait has succeeded.
    ASSERT_TRUE(recorder.waitFor(EventId::UseDevice));
    BindAckEvent got;
    ASSERT_TRUE(bus::readPayload(*recorder.records()[0].event, got));
    EXPECT_EQ(got.address, 7u);
    EXPECT_EQ(got.connectionId, 3);
}

// A connection's handler of CloseConnection: acts on its own id and on -1,
// and passes every event on.
struct ConnectionHandler
{
    int id;
    std::vector<std::string>* log;
    void handleCloseConnection(wxThreadEvent& event)
    {
        // The target travels as the event's integer. With id 2, a target of 1 logs "2:pass", while
        // 2 or -1 logs "2:close".
        const int target = event.GetInt();
        log->push_back(std::to_string(id) + (target == -1 || target == id ? ":close" : ":pass"));
        event.Skip();
    }
};

TEST(Bus, MinusOneReachesEveryConnectionNewestFirst)
{
    std::vector<std::string> log;
    ConnectionHandler first{1, &log}, second{2, &log};
    bus::bind(EventId::CloseConnection, &ConnectionHandler::handleCloseConnection, &first);
    bus::bind(EventId::CloseConnection, &ConnectionHandler::handleCloseConnection, &second);

    bus::postInt(EventId::CloseConnection, -1);
    zvtest::pumpIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"2:close", "1:close"}));

    log.clear();
    bus::postInt(EventId::CloseConnection, 1); // the older connection's id
    zvtest::pumpIdle();
    // The newer connection sees the event first though it is not the target. The older one is
    // reached only because the newer one skips.
    EXPECT_EQ(log, (std::vector<std::string>{"2:pass", "1:close"}));

    log.clear();
    EXPECT_TRUE(bus::unbind(EventId::CloseConnection, &ConnectionHandler::handleCloseConnection, &second));
    // The second attempt finds no such binding and reports that by returning false.
    EXPECT_FALSE(bus::unbind(EventId::CloseConnection, &ConnectionHandler::handleCloseConnection, &second));
    bus::postInt(EventId::CloseConnection, -1);
    zvtest::pumpIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"1:close"}));
    bus::unbind(EventId::CloseConnection, &ConnectionHandler::handleCloseConnection, &first);
}

// A payload that counts its live copies.
class CountedPayload : public wxObject
{
public:
    // Counts constructions minus destructions. It is atomic so that copies may be made or
    // destroyed on any thread.
    static std::atomic<int> live;
    CountedPayload() { ++live; }
    CountedPayload(const CountedPayload& other) : wxObject(), value(other.value) { ++live; }
    // Assignment creates no object, so the count must stay as it is.
    CountedPayload& operator=(const CountedPayload&) = default;
    ~CountedPayload() override { --live; }
    int value = 0;
};
std::atomic<int> CountedPayload::live{0};

TEST(Bus, EventOfAnUnboundIdIsDeletedWithoutEffect)
{
    // Listens to two other ids to show that the unbound event is not delivered under one of them.
    zvtest::BusRecorder others({EventId::UseDevice, EventId::AppExitRequest});
    {
        // The inner scope destroys the poster's own object, leaving just the copy in the queued
        // event to be counted.
        CountedPayload payload;
        bus::postPayload(EventId::ShowUserInterface, payload);
    }
    EXPECT_EQ(CountedPayload::live.load(), 1); // the event's copy
    EXPECT_TRUE(wxTheApp->HasPendingEvents());
    zvtest::pumpIdle();
    EXPECT_FALSE(wxTheApp->HasPendingEvents());
    EXPECT_EQ(CountedPayload::live.load(), 0); // deleted with its event
    EXPECT_TRUE(others.records().empty());
}

TEST(Bus, PostWithoutApplicationObjectIsReportedAndDropped)
{
    zvtest::BusRecorder recorder({EventId::UseDevice});
    // Kept so that the application object can be put back; the later pump and posts depend on it.
    wxAppConsole* app = wxTheApp;
    {
        zvtest::AssertCapture capture;
        wxApp::SetInstance(nullptr);
        CountedPayload payload;
        const bool queued = bus::postPayload(EventId::UseDevice, payload);
        const bool queuedPlain = bus::post(EventId::UseDevice);
        // Restored before the results are checked, so that the expectations run with the
        // application object in place again.
        wxApp::SetInstance(app);
        EXPECT_FALSE(queued);
        EXPECT_FALSE(queuedPlain);
        EXPECT_EQ(capture.count(), 2u);
        EXPECT_TRUE(capture.contains("need an object to queue event for"));
    }
    EXPECT_EQ(CountedPayload::live.load(), 0); // the dropped event is gone
    zvtest::pumpIdle();
    // An empty record after a pump shows that the failed posts were not queued for later delivery.
    EXPECT_TRUE(recorder.records().empty());
    // The poster goes on: the next post works.
    EXPECT_TRUE(bus::post(EventId::UseDevice));
    EXPECT_TRUE(recorder.waitFor(EventId::UseDevice));
}

// A payload looked at where the event holds it, small ones (kept inside
// the event) and large ones (on the heap) alike: the object the event
// carries, not a copy; another class is no payload of it.
TEST(Bus, APayloadIsSeenWhereTheEventHoldsIt)
{
    struct Small
    {
        int32_t value;
    };
    // The event is built directly and never posted, so no handler or queue takes part in this
    // test.
    wxThreadEvent small(wxEVT_THREAD, toInt(EventId::UseDevice));
    small.SetPayload(Small{42});
    const Small* seen = bus::viewPayload<Small>(small);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->value, 42);
    // The same address twice means that viewing makes no new copy. The pointer leads into the
    // event and must not be used after the event is gone.
    EXPECT_EQ(bus::viewPayload<Small>(small), seen);

    wxThreadEvent large(wxEVT_THREAD, toInt(EventId::BindAck));
    BindAckEvent ack;
    ack.address = 7;
    ack.connectionId = 3;
    ack.result = 8;
    large.SetPayload(ack);
    const BindAckEvent* held = bus::viewPayload<BindAckEvent>(large);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->address, 7u);
    EXPECT_EQ(held->connectionId, 3);
    EXPECT_EQ(held->result, 8);
    EXPECT_EQ(bus::viewPayload<BindAckEvent>(large), held);

    EXPECT_EQ(bus::viewPayload<QualifiedAddressPayload>(large), nullptr);
    // An event that carries no payload at all gives null as well, just like one of another class.
    EXPECT_EQ(bus::viewPayload<BindAckEvent>(wxThreadEvent(wxEVT_THREAD, 1)), nullptr);
    zvtest::AssertCapture capture;
    // Unlike a plain view, this call is expected to report the mismatch, and the capture counts
    // that single assertion.
    EXPECT_EQ(bus::readPayloadRef<QualifiedAddressPayload>(large), nullptr);
    EXPECT_EQ(capture.count(), 1u);
}

} // namespace
