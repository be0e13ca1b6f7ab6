// Which replies answer a request of the client's: each request opens one
// answer of its reply's type (and device, where the reply names one) for a
// while; replies beyond that, late or of another device answer nothing.

#include <gtest/gtest.h>

#include "connection/AskedReplies.h"

namespace {

using Clock = AskedReplies::Clock;
using std::chrono::seconds;

TEST(AskedReplies, EachRequestOpensOneAnswerForAWhile)
{
    const Clock::time_point t0 = Clock::now();
    struct Step
    {
        const char* what;
        bool request;     // a request sent, else a reply received
        MsgType type;     // the request's or the reply's type
        uint32_t address; // its header's device
        seconds at;       // after t0
        bool answers;     // a reply: whether it answers a request
    };
    const Step steps[] = {
        {"a reply nobody asked for", false, MsgType::ListReverseClientsAck, 0, seconds(0), false},
        {"LIST REVERSE sent", true, MsgType::ListReverseClients, 0, seconds(0), false},
        {"its answer, whatever the device", false, MsgType::ListReverseClientsAck, 9, seconds(1), true},
        {"a second answer", false, MsgType::ListReverseClientsAck, 0, seconds(1), false},
        {"two encrypted requests", true, MsgType::EncryptedRequest, 0, seconds(2), false},
        {"...of either kind", true, MsgType::EncryptedRequestAlt, 0, seconds(2), false},
        {"first exec response", false, MsgType::RemoteExecResponse, 0, seconds(3), true},
        {"second exec response", false, MsgType::RemoteExecResponse, 0, seconds(3), true},
        {"third exec response", false, MsgType::RemoteExecResponse, 0, seconds(3), false},
        {"address request 81 for device 5", true, MsgType::AddressRequest81, 5, seconds(4), false},
        {"a reply for device 6", false, MsgType::AddressTimeReply82, 6, seconds(5), false},
        {"a reply 86 for device 5", false, MsgType::AddressTimeReply86, 5, seconds(5), false},
        {"the reply for device 5", false, MsgType::AddressTimeReply82, 5, seconds(5), true},
        {"request 78", true, MsgType::Request78, 0, seconds(10), false},
        {"its answer too late", false, MsgType::Text79, 0, seconds(41), false},
        {"a request that gets no reply of its own", true, MsgType::UseDevice, 7, seconds(50), false},
        {"a port power answer", false, MsgType::PortPowerControlAck, 7, seconds(50), false},
        {"gadgets of device 3, early", true, MsgType::ListAvailableGadgets, 3, seconds(60), false},
        {"gadgets of device 3, later", true, MsgType::ListAvailableGadgets, 3, seconds(80), false},
        {"an answer after the first's time: the later one's", false, MsgType::AvailableGadgets, 3, seconds(95), true},
        {"no more", false, MsgType::AvailableGadgets, 3, seconds(95), false},
    };
    AskedReplies replies;
    for (const Step& step : steps)
    {
        if (step.request)
            replies.sent(step.type, step.address, t0 + step.at);
        else
            EXPECT_EQ(replies.answered(step.type, step.address, t0 + step.at), step.answers) << step.what;
    }
}

TEST(AskedReplies, OpenAnswersAreBounded)
{
    const Clock::time_point t0 = Clock::now();
    AskedReplies replies;
    // Requests past the most kept open for one device: the oldest give way.
    for (size_t i = 0; i < AskedReplies::kMaxOpen + 10; ++i)
        replies.sent(MsgType::PortPowerControl, 1, t0);
    size_t answered = 0;
    while (replies.answered(MsgType::PortPowerControlAck, 1, t0))
        ++answered;
    EXPECT_EQ(answered, AskedReplies::kMaxOpen);

    // Devices past the most kept: the newest request still finds its answer.
    for (uint32_t device = 0; device < AskedReplies::kMaxKeys + 10; ++device)
        replies.sent(MsgType::AddressRequest85, device, t0);
    EXPECT_TRUE(replies.answered(MsgType::AddressTimeReply86, AskedReplies::kMaxKeys + 9, t0));
    size_t open = 0;
    for (uint32_t device = 0; device < AskedReplies::kMaxKeys + 10; ++device)
        open += replies.answered(MsgType::AddressTimeReply86, device, t0);
    EXPECT_EQ(open, AskedReplies::kMaxKeys - 1);
}

} // namespace
