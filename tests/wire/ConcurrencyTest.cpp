// The connection's use of a transport from several threads at once: a
// receive thread in readMsg, a transmit thread in sendMsg, the main thread
// asking for the peer's name and certificate, and a close from a third
// thread while both streams are busy. Run under TSan in CI.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "connection/TCPTransport.h"
#include "tests/support/FakeApplication.h"
#include "tests/testserver/Certificates.h"
#include "tests/testserver/TestServer.h"
#include "tests/support/LogCapture.h"

using namespace zvtest;

namespace {

void runStreamsThenClose(bool secure)
{
    const zvts::Certificates& certs = zvts::Certificates::get();
    zvts::ServerOptions options;
    options.tls = secure;
    options.tlsOptions.certFile = certs.serverCert;
    options.tlsOptions.keyFile = certs.serverKey;
    zvts::TestServer server(options);
    // Echo everything, half of it compressed.
    server.setDefaultHandler([](zvts::Session& session, const zvts::Message& message) {
        session.send(message, message.tag % 2 ? zvts::Compression::On : zvts::Compression::Off);
    });

    FakeApplication app;
    app.set("/General/SSLCAFile", wxString::FromUTF8(certs.caCert.c_str()));
    ConnectionFlags flags;
    flags.connectionId = 9;
    TCPTransport transport(-1, &app, "127.0.0.1", server.port(), secure);
    transport.setConnection(nullptr, &flags);
    ASSERT_EQ(transport.connect(), wxString());
    flags.state = ConnectionStatus::Started;

    LogCapture log;
    std::atomic<int> received{0};
    std::atomic<int> sent{0};
    std::thread rx([&] {
        while (MsgPtr msg = transport.readMsg())
            ++received;
        flags.rxEnded = true;
    });
    std::thread tx([&] {
        for (uint32_t tag = 0;; ++tag)
        {
            MsgPtr msg = allocMsg(MsgType::BulkIntTransfer, 64 + (tag * 97) % 3000);
            msg->tag = tag;
            // Counted before the send: a send cut short by the close may
            // still have put the whole frame on the wire, and its echo can
            // arrive before the send returns.
            ++sent;
            if (!transport.sendMsg(msg.get(), tag % 3 != 0))
                break;
        }
        flags.txEnded = true;
    });

    // Let traffic flow both ways while the main thread reads what reports
    // read, then close from another thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (received.load() < 200 && std::chrono::steady_clock::now() < deadline)
    {
        EXPECT_EQ(addressToString(&transport), "127.0.0.1");
        transport.getPeerCertificateInfo();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(received.load(), 200) << "sent " << sent.load() << " server got " << server.log().messageCount();
    std::thread closer([&] { transport.close(); });
    closer.join();
    flags.rxStopRequested = true;
    rx.join();
    tx.join();
    transport.freeSSL();
    transport.releaseCompressionBuffer();
    EXPECT_GE(sent.load(), received.load());
    if (secure)
    {
        auto session = server.session();
        EXPECT_TRUE(session->waitFor([](const zvts::Session::State& s) { return s.peerClosed; }));
    }
    log.lines(); // flush the worker threads' records into the capture
}

} // namespace

TEST(TransportThreads, PlainStreamsAndCloseAtOnce)
{
    runStreamsThenClose(false);
}

TEST(TransportThreads, TlsStreamsAndCloseAtOnce)
{
    runStreamsThenClose(true);
}
