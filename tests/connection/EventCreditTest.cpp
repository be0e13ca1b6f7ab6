// The bound on a connection's events waiting for the main thread, in number
// and in bytes: the poster waits at the bound and goes on as the main
// thread takes them, in order and all of them; an event larger than the
// byte bound goes alone; a close lets a waiting poster go.

#include <gtest/gtest.h>

#include <thread>

#include "connection/EventCredit.h"
#include "tests/support/BusHarness.h"
#include "tests/support/ChildProcess.h"

using namespace zvtest;

namespace {

std::vector<wxString> texts(const BusRecorder& events)
{
    std::vector<wxString> out;
    for (const auto& record : events.recordsOf(EventId::Text79))
        out.push_back(record.text);
    return out;
}

TEST(EventCredit, ThePosterWaitsAtTheBoundUntilTheMainThreadTakesTheEvents)
{
    BusRecorder events({EventId::Text79});
    auto credit = EventCredit::create(4);
    std::thread poster([&] {
        for (int i = 0; i < 20; ++i)
            credit->postString(EventId::Text79, wxString::Format("%d", i));
    });
    // Nothing taken yet: the poster stops at the bound.
    EXPECT_TRUE(waitUntil([&] { return credit->waits() == 1; }));
    EXPECT_EQ(credit->outstanding(), 4u);
    EXPECT_TRUE(events.waitFor(EventId::Text79, 20));
    poster.join();
    pumpIdle();

    std::vector<wxString> want;
    for (int i = 0; i < 20; ++i)
        want.push_back(wxString::Format("%d", i));
    EXPECT_EQ(texts(events), want);
    EXPECT_EQ(credit->outstanding(), 0u);
}

TEST(EventCredit, TheBytesTheEventsHoldAreBoundedToo)
{
    BusRecorder events({EventId::Text79});
    const size_t byteBound = 1 << 20;
    auto credit = EventCredit::create(64, byteBound);
    // Texts of 60,000 characters: four fit in the bytes, far below the
    // bound in number; then two larger than the whole byte bound.
    std::vector<wxString> sent;
    for (int i = 0; i < 8; ++i)
        sent.push_back(wxString(static_cast<wxChar>('a' + i), 60000));
    sent.push_back(wxString('y', 300000));
    sent.push_back(wxString('z', 300000));
    ASSERT_GT(eventShare(sent.back()), byteBound);
    std::thread poster([&] {
        for (const wxString& text : sent)
            credit->postString(EventId::Text79, text);
    });
    EXPECT_TRUE(waitUntil([&] { return credit->waits() == 1; }));
    EXPECT_EQ(credit->outstanding(), 4u);
    EXPECT_LE(credit->outstandingBytes(), byteBound);
    EXPECT_TRUE(events.waitFor(EventId::Text79, sent.size()));
    poster.join();
    pumpIdle();
    EXPECT_EQ(texts(events), sent);
    EXPECT_EQ(credit->outstanding(), 0u);
    EXPECT_EQ(credit->outstandingBytes(), 0u);
}

TEST(EventCredit, ACancelLetsAWaitingPosterGo)
{
    BusRecorder events({EventId::Text79});
    auto credit = EventCredit::create(1);
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i)
            credit->postString(EventId::Text79, "x");
    });
    ASSERT_TRUE(waitUntil([&] { return credit->waits() == 1; }));
    // The main thread itself stops the poster: it cannot take events meanwhile.
    credit->cancel();
    poster.join();
    EXPECT_TRUE(events.waitFor(EventId::Text79, 3));
}

} // namespace
