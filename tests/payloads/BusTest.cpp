#include <gtest/gtest.h>

#include <thread>

#include "payloads/Bus.h"
#include "payloads/BindAckEvent.h"
#include "payloads/MessageBoxEvent.h"
#include "tests/support/AssertCapture.h"
#include "tests/support/BusHarness.h"

namespace {

// Records the order in which handlers of one id ran.
struct Handler
{
    Handler(std::vector<std::string>* log, std::string name, bool skip)
        : log(log), name(std::move(name)), skip(skip) {}
    void handle(wxThreadEvent& event)
    {
        log->push_back(name);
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
    ASSERT_TRUE(bus::postInt(EventId::CloseConnection, -1));
    zvtest::pumpIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"newer", "older"}));

    // Without Skip the older handler is not reached.
    log.clear();
    newer.skip = false;
    bus::postInt(EventId::CloseConnection, 1);
    zvtest::pumpIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"newer"}));
    bus::unbind(EventId::CloseConnection, &Handler::handle, &older);
    bus::unbind(EventId::CloseConnection, &Handler::handle, &newer);
}

TEST(Bus, WrongPayloadTypeIsReportedAndIgnored)
{
    bool handled = false;
    struct UseHandler
    {
        bool* handled;
        void handle(wxThreadEvent& event)
        {
            BindAckEvent payload;
            if (bus::readPayload(event, payload))
                *handled = true;
        }
    } handler{&handled};
    bus::bind(EventId::UseDevice, &UseHandler::handle, &handler);
    zvtest::AssertCapture capture;
    MessageBoxEvent wrong("x", 0);
    bus::postPayload(EventId::UseDevice, wrong);
    zvtest::pumpIdle();
    EXPECT_FALSE(handled);
    EXPECT_TRUE(capture.contains("Incorrect or non-convertible data type"));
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
    poster.join();
    ASSERT_TRUE(recorder.waitFor(EventId::UseDevice));
    BindAckEvent got;
    ASSERT_TRUE(bus::readPayload(*recorder.records()[0].event, got));
    EXPECT_EQ(got.address, 7u);
    EXPECT_EQ(got.connectionId, 3);
}

} // namespace
