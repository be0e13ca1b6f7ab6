#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "connection/ClientCertificate.h"
#include "connection/TCPTransport.h"
#include "payloads/Bus.h"
#include "payloads/GetPasswordPayload.h"
#include "tests/support/BusHarness.h"

namespace {

// Answers key-password requests the way the application does, late.
struct LateAnswer
{
    int answered = 0;
    void handle(wxThreadEvent& event)
    {
        GetPasswordPayload request;
        if (!bus::readPayload(event, request))
            return;
        *request.password = "late";
        std::lock_guard<std::mutex> lock(*request.mutex);
        *request.done = true;
        request.condition->notify_one();
        ++answered;
    }
};

// A TLS set-up that asks for the key password while the main thread cannot
// answer (it is busy joining the asking thread, as a listener being stopped
// is) must give up instead of waiting for ever; an answer that comes later
// must not write into freed memory.
TEST(KeyPasswordRequest, UnansweredRequestGivesUp)
{
    char buffer[clientcert::kPasswordBufferSize];
    std::memset(buffer, 'x', sizeof buffer);
    std::thread asker([&] { TCPTransport::requestCertificatePassword(buffer); });
    asker.join(); // the main thread does not pump events meanwhile
    EXPECT_EQ(buffer[0], '\0');
    // The request is still queued; answering it now writes into slots that
    // outlived the asker (sanitizer builds would catch a write to its stack).
    LateAnswer late;
    bus::bind(EventId::SynchronousGetPassword, &LateAnswer::handle, &late);
    zvtest::pumpIdle();
    bus::unbind(EventId::SynchronousGetPassword, &LateAnswer::handle, &late);
    EXPECT_EQ(late.answered, 1);
}

} // namespace
