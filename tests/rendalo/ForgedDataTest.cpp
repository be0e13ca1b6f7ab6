// A stranger who knows both UDP ends of a rendezvous link, and nothing
// else, sprays reliable sends on the data channel from the server's
// address: for each of the four session ids, a window of sequence numbers
// around and ahead of the server's, each send a whole frame of a message
// that the client shows to its user. Without TLS the client shows the
// stranger's text as the server's. With TLS it never does, whether the
// frame comes as it is or dressed as an application-data record: the
// record layer refuses it and the connection ends.

#include <gtest/gtest.h>

#include <mbedtls/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "connection/Connection.h"
#include "payloads/Bus.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/MessageBoxEvent.h"
#include "tests/rendalo/LinkFixture.h"
#include "tests/rudp/EnetBytes.h"
#include "tests/rudp/ForgingSocket.h"
#include "tests/support/BusHarness.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LossyUdpRelay.h"
#include "tests/testserver/Certificates.h"
#include "tests/testserver/HubScript.h"

using namespace rdvtest;

namespace {

constexpr uint16_t kConnectionId = 43;
constexpr uint8_t kSingleMessage = 45; // shown to the user: text at payload offset 32
constexpr const char* kForgedText = "Forged notice from a stranger";

Bytes noticePayload(const std::string& text)
{
    // 32 bytes before the text, and its terminating zero.
    Bytes payload(32 + text.size() + 1, 0);
    std::copy(text.begin(), text.end(), payload.begin() + 32);
    return payload;
}

void putLe32(Bytes& b, uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        b.push_back(static_cast<uint8_t>(v >> shift));
}

// The forger's frame, from the protocol's tables: the 8-byte frame header
// (no compression, the message's size), then the 33-byte message header
// (type, time-out, tag, context, address, payload length; little-endian)
// and the payload.
Bytes forgedNoticeFrame()
{
    const Bytes payload = noticePayload(kForgedText);
    Bytes frame;
    putLe32(frame, 0);
    putLe32(frame, static_cast<uint32_t>(33 + payload.size()));
    frame.push_back(kSingleMessage);
    frame.insert(frame.end(), 28, 0);
    putLe32(frame, static_cast<uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The same behind a TLS 1.2 application-data record header, as a forger
// who knows that TLS is on would send it: the record layer then reads the
// whole packet as one record.
Bytes dressedAsRecord(const Bytes& frame)
{
    Bytes record = {0x17, 0x03, 0x03, static_cast<uint8_t>(frame.size() >> 8), static_cast<uint8_t>(frame.size())};
    record.insert(record.end(), frame.begin(), frame.end());
    return record;
}

// Sequence numbers from 16 behind the server's next one to 47 ahead, for
// each session id, packed into datagrams of at most the link's MTU. The
// client's peer slot is 0; the sent time is the shared clock's, as a
// forger who wants the acknowledgements to look right would set it.
size_t spray(const rudptest::ForgingSocket& forger, const sockaddr_in& server, const sockaddr_in& client, uint16_t next,
             const Bytes& payload)
{
    size_t sent = 0;
    for (uint8_t session = 0; session < 4; ++session)
    {
        const auto sentTime = static_cast<uint16_t>(enet_time_get());
        Bytes datagram = enetbytes::header(0, session, true, sentTime);
        const size_t headerSize = datagram.size();
        for (int offset = -16; offset < 48; ++offset)
        {
            if (datagram.size() + 6 + payload.size() > ReliableUdpHost::kMtu)
            {
                forger.send(server, client, datagram);
                ++sent;
                datagram = enetbytes::header(0, session, true, sentTime);
            }
            enetbytes::sendReliable(datagram, 0, static_cast<uint16_t>(next + offset), payload);
        }
        if (datagram.size() > headerSize)
        {
            forger.send(server, client, datagram);
            ++sent;
        }
    }
    return sent;
}

struct Row
{
    const char* name;
    bool tls;
    bool dressed; // the frame behind a TLS record header
    // What the record layer makes of the first forged packet.
    int tlsError;
};

const Row kRows[] = {
    {"plain link", false, false, 0},
    // Content type 0.
    {"TLS, the frame as it is", true, false, MBEDTLS_ERR_SSL_INVALID_RECORD},
    // The record does not authenticate.
    {"TLS, the frame dressed as an application-data record", true, true, MBEDTLS_ERR_SSL_INVALID_MAC},
};

bool stateReported(const zvtest::BusRecorder& recorder, int state)
{
    for (const auto& record : recorder.recordsOf(EventId::ConnectionStateChanged))
    {
        ConnectionEvent report;
        if (bus::readPayload(*record.event, report) && report.connectionId == kConnectionId && report.state == state)
            return true;
    }
    return false;
}

std::vector<std::string> notices(const zvtest::BusRecorder& recorder)
{
    std::vector<std::string> texts;
    for (const auto& record : recorder.recordsOf(EventId::DisplaySingleMessageBox))
    {
        MessageBoxEvent box;
        if (bus::readPayload(*record.event, box))
            texts.emplace_back(box.message.utf8_str());
    }
    return texts;
}

size_t countOf(const std::vector<std::string>& texts, const std::string& text)
{
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

} // namespace

TEST(RendaloForgedData, ForgedSendsPassAsTheServersOnlyWithoutTls)
{
    rudptest::ForgingSocket forger;
    ASSERT_TRUE(forger.ok()) << "a raw socket needs root: " << forger.error();
    for (const Row& row : kRows)
    {
        SCOPED_TRACE(row.name);
        zvtest::FakeApplication app;
        // The server answers no pings (see the script below), so that it
        // sends on the data channel only what the test asks it to; the
        // client checks every second for the program's 10 s ping time-out.
        app.set("/Transport/PingInterval", "1");
        zvtest::LogCapture log;
        zvts::ServerOptions options;
        options.listen = false;
        if (row.tls)
        {
            options.tls = true;
            options.tlsOptions.certFile = zvts::Certificates::get().serverCert;
            options.tlsOptions.keyFile = zvts::Certificates::get().serverKey;
            app.set("/General/SSLCAFile", wxString::FromUTF8(zvts::Certificates::get().caCert.c_str()));
        }
        zvts::TestServer server(options);
        zvts::HubScript script;
        script.pingPolicy = zvts::PingPolicy::Ignore;
        zvts::installHubScript(server, script);

        // The path runs through a relay that only watches the server's
        // data-channel numbers, so that the spray's window can be placed
        // around them; a blind stranger sprays a wider window (the link
        // keeps numbers up to some 28000 ahead), which changes the count,
        // not the outcome.
        std::atomic<int> lastSequence{-1};
        zvtest::LossyUdpRelay relay{zvtest::ImpairmentSettings{}};
        relay.setFilter([&](int lane, const uint8_t* data, size_t size) {
            if (lane != 1)
                return false;
            const enetbytes::Datagram d = enetbytes::read(Bytes(data, data + size));
            for (const auto& command : d.commands)
                if ((command.number == 6 || command.number == 8) && command.bytes[1] == 0)
                {
                    const int sequence = enetbytes::get16(command.bytes.data() + 2);
                    if (sequence > lastSequence)
                        lastSequence = sequence;
                }
            return false;
        });
        const int client = openLoopbackUdp();
        const sockaddr_in clientAddress = addressOf(client);
        zvts::UdpLinkPeer::Options link;
        link.client = relay.facingB();
        link.connect = false;
        const auto linked = server.serveLink(-1, link);
        relay.start(clientAddress, linked.link->address());

        zvtest::BusRecorder recorder({EventId::ConnectionStateChanged, EventId::DisplaySingleMessageBox});
        // A loaded machine may take longer than the program's 3 s to bring
        // the link up; the ping time-out (from here on) bounds it anyway.
        RendaloTransport::Options patient;
        patient.connectTimeout = std::chrono::seconds(10);
        auto* transport = new RendaloTransport(&app, "127.0.0.1", ntohs(linked.link->address().sin_port), row.tls,
                                               pathTo(client, relay.facingA(), false), patient);
        auto connection = std::make_unique<Connection>(kConnectionId, "rendalo", transport, &app,
                                                       []() -> DriverSink* { return nullptr; });
        ASSERT_TRUE(zvtest::pumpUntil(
            [&] { return stateReported(recorder, ConnectionStatus::Started | ConnectionStatus::Bound); },
            std::chrono::seconds(30)));
        // A genuine notice shows that the link carries the server's data,
        // and its number is the last one seen on the path.
        linked.session->send(zvts::makeMessage(kSingleMessage, noticePayload("Genuine notice 0")));
        ASSERT_TRUE(zvtest::pumpUntil([&] { return countOf(notices(recorder), "Genuine notice 0") == 1; },
                                      std::chrono::seconds(30)));
        ASSERT_GE(lastSequence.load(), 1);
        // A server's text messages make at most one message box a second:
        // the forged one must not come within the second of the genuine.
        const auto shown = std::chrono::steady_clock::now();
        zvtest::pumpUntil([&] { return std::chrono::steady_clock::now() - shown > std::chrono::milliseconds(1100); },
                          std::chrono::seconds(5));

        const Bytes frame = forgedNoticeFrame();
        const size_t datagrams =
            spray(forger, relay.facingA(), clientAddress, static_cast<uint16_t>(lastSequence.load() + 1),
                  row.dressed ? dressedAsRecord(frame) : frame);
        ASSERT_GT(datagrams, 4u);
        for (int i = 1; i <= 5; ++i)
            linked.session->send(
                zvts::makeMessage(kSingleMessage, noticePayload("Genuine notice " + std::to_string(i))));

        // The forged sends come first in the server's numbers: the link
        // delivers them, and takes the server's own sends with the same
        // numbers for repeats (acknowledged, dropped). So the genuine
        // notices after the spray cannot arrive on either kind of link.
        if (!row.tls)
        {
            EXPECT_TRUE(zvtest::pumpUntil([&] { return countOf(notices(recorder), kForgedText) >= 1; },
                                          std::chrono::seconds(30)))
                << "no forged notice was shown";
            std::printf("plain link: %zu forged notices shown so far\n", countOf(notices(recorder), kForgedText));
        }
        else
        {
            // The first forged packet reaches the record layer in place of
            // the server's next record, which refuses it: the receive side
            // ends at once with a log line naming the TLS error, and the
            // connection closes by itself once the server's silence
            // outlasts the ping time-out. Nothing forged is ever shown.
            ASSERT_TRUE(zvtest::pumpUntil([&] { return stateReported(recorder, ConnectionStatus::Closed); },
                                          std::chrono::seconds(60)))
                << "the connection did not end";
            zvtest::pumpIdle();
            EXPECT_EQ(log.count("Connection 43 receiving msg size didnt complete due to error " +
                                std::to_string(row.tlsError) + ", "),
                      1u)
                << ::testing::PrintToString(log.texts());
            EXPECT_EQ(log.countExact("Server ping timeout, shutting down connection 43..."), 1u);
            EXPECT_EQ(countOf(notices(recorder), kForgedText), 0u);
            EXPECT_EQ(notices(recorder), std::vector<std::string>{"Genuine notice 0"});
        }

        bus::postInt(EventId::CloseConnection, kConnectionId);
        EXPECT_TRUE(zvtest::pumpUntil([&] { return stateReported(recorder, ConnectionStatus::Closed); },
                                      std::chrono::seconds(15)));
        connection.reset();
        zvtest::pumpIdle();
    }
}
