// Frames of the server protocol through the rendezvous transport and a relay
// that drops 5 % of the datagrams, duplicates and reorders some: every frame
// reaches the test server byte-exact and in order, and its echo comes back
// the same way, over the plain and the TLS link.

#include <gtest/gtest.h>

#include "connection/MsgHeader.h"
#include "connection/MsgType.h"
#include "tests/rendalo/LinkFixture.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LossyUdpRelay.h"
#include "tests/testserver/Certificates.h"

using namespace rdvtest;

namespace {

constexpr size_t kFrames = 150;

// Sizes from nothing to several fragments and several TLS records; every
// third payload repeats itself, so that the frame goes compressed.
Bytes payload(size_t index)
{
    const size_t size = (index * 7919) % 70000;
    Bytes bytes(size);
    uint32_t state = static_cast<uint32_t>(index * 2654435761u + 1);
    for (size_t i = 0; i < size; ++i)
    {
        if (index % 3 == 0)
            bytes[i] = static_cast<uint8_t>(i % 17);
        else
        {
            state = state * 1103515245u + 12345u;
            bytes[i] = static_cast<uint8_t>(state >> 24);
        }
    }
    return bytes;
}

void expectFramesThroughRelay(bool tls, bool clientMode, uint32_t seed)
{
    zvtest::FakeApplication app;
    zvts::ServerOptions options;
    options.listen = false;
    if (tls)
    {
        options.tls = true;
        options.tlsOptions.certFile = zvts::Certificates::get().serverCert;
        options.tlsOptions.keyFile = zvts::Certificates::get().serverKey;
        app.set("/General/SSLCAFile", wxString::FromUTF8(zvts::Certificates::get().caCert.c_str()));
    }
    zvts::TestServer server(options);
    zvtest::LossyUdpRelay relay(zvtest::lossyPath(seed));
    const int client = openLoopbackUdp();
    const sockaddr_in clientAddress = addressOf(client);
    zvts::UdpLinkPeer::Options link;
    link.client = relay.facingB();
    link.connect = clientMode;
    // The library's own time-outs: the short ones give a peer up after 3 s
    // without an acknowledgement, which 5 % loss on a loaded machine can
    // reach.
    link.quickTimeouts = false;
    const auto linked = server.serveLink(-1, link);
    linked.session->setDefaultHandler(
        [](zvts::Session& session, const zvts::Message& message) { session.send(message); });
    relay.start(clientAddress, linked.link->address());

    RendaloTransport transport(&app, "127.0.0.1", 1, tls, pathTo(client, relay.facingA(), clientMode));
    ASSERT_EQ(transport.connect(), "");

    // The writer runs ahead of the reader, as the connection's threads do.
    std::thread writer([&] {
        for (size_t i = 0; i < kFrames; ++i)
        {
            const Bytes bytes = payload(i);
            MsgPtr msg = allocMsg(MsgType::BulkIntTransfer, static_cast<uint32_t>(bytes.size()));
            msg->tag = static_cast<uint32_t>(i);
            std::copy(bytes.begin(), bytes.end(), msgPayload(msg));
            if (!transport.sendMsg(msg.get(), false))
            {
                ADD_FAILURE() << "frame " << i << " not sent";
                return;
            }
        }
    });
    size_t echoed = 0;
    for (; echoed < kFrames; ++echoed)
    {
        MsgPtr echo = transport.readMsg();
        if (echo == nullptr)
            break;
        EXPECT_EQ(+echo->tag, echoed);
        const Bytes expected = payload(echoed);
        EXPECT_EQ(+echo->payloadLength, expected.size()) << "echo " << echoed;
        EXPECT_TRUE(echo->payloadLength == expected.size() &&
                    std::equal(expected.begin(), expected.end(), msgPayload(echo)))
            << "echo " << echoed;
    }
    if (echoed < kFrames)
        transport.close(); // the writer's next send fails: it ends
    writer.join();
    ASSERT_EQ(echoed, kFrames) << "the link ended early";

    const auto received = linked.session->received();
    ASSERT_EQ(received.size(), kFrames);
    size_t compressed = 0;
    for (size_t i = 0; i < kFrames; ++i)
    {
        EXPECT_EQ(received[i].tag, i);
        EXPECT_EQ(received[i].payload, payload(i)) << "frame " << i;
        compressed += received[i].compressed ? 1 : 0;
    }
    EXPECT_GT(compressed, 0u);
    const auto counters = relay.counters();
    EXPECT_GT(counters.dropped, counters.in / 40) << "the relay did mistreat the traffic";
    EXPECT_GT(counters.duplicated, 0u);
    EXPECT_GT(counters.reordered, 0u);
    transport.close();
    transport.freeSSL();
}

} // namespace

TEST(RendaloLossyLink, PlainFramesInClientMode)
{
    expectFramesThroughRelay(false, true, 21);
}

TEST(RendaloLossyLink, TlsFramesInServerMode)
{
    expectFramesThroughRelay(true, false, 22);
}
