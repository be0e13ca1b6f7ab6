// TLS over a byte stream other than a socket (as over the rendezvous link):
// a write that waits for room on the stream holds up neither the
// peer-certificate text, nor a read, nor the close notification; and once
// the stream has room again everything leaves in order.

#include <gtest/gtest.h>

#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "connection/MsgHeader.h"
#include "connection/TlsChannel.h"
#include "payloads/UniqueFd.h"
#include "tests/testserver/Certificates.h"
#include "tests/testserver/TestServer.h"
#include "tests/testserver/TransferCodec.h"

namespace {

using namespace std::chrono_literals;

// A TCP socket to the test server as the stream, whose sends can be held:
// a link whose peer stopped acknowledging, so that it has no room.
class HoldableStream : public TlsStream
{
public:
    explicit HoldableStream(int fd) : fd_(fd) {}

    void hold(bool on)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = on;
        }
        changed_.notify_all();
    }

    // Until a send waits in the stream.
    bool waitForHeldSend(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return sendsWaiting_ > 0; });
    }

    int tlsSend(const unsigned char* buffer, size_t count) override
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (held_)
            {
                ++sendsWaiting_;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !held_; });
                --sendsWaiting_;
            }
        }
        const ssize_t sent = ::send(fd_.get(), buffer, count, MSG_NOSIGNAL);
        return sent > 0 ? static_cast<int>(sent) : MBEDTLS_ERR_NET_SEND_FAILED;
    }

    int tlsRecv(unsigned char* buffer, size_t count) override
    {
        const ssize_t received = ::recv(fd_.get(), buffer, count, MSG_DONTWAIT);
        if (received >= 0)
            return static_cast<int>(received);
        return errno == EAGAIN || errno == EWOULDBLOCK ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
    }

    bool tlsWait(int wantResult, std::chrono::milliseconds timeout) override
    {
        pollfd entry{fd_.get(), static_cast<short>(wantResult == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT), 0};
        return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
    }

private:
    UniqueFd fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int sendsWaiting_ = 0;
};

int connectTo(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One frame of the server protocol: the plain frame header, then the message.
std::vector<uint8_t> frame(uint32_t tag, uint32_t payloadLength)
{
    MsgPtr msg = allocMsg(MsgType::BulkIntTransfer, payloadLength);
    msg->tag = tag;
    for (uint32_t i = 0; i < payloadLength; ++i)
        msgPayload(msg)[i] = static_cast<uint8_t>(i * 13 + tag);
    const uint32_t size = static_cast<uint32_t>(msgSize(msg));
    std::vector<uint8_t> bytes(8 + size);
    std::memcpy(bytes.data() + 4, &size, 4);
    std::memcpy(bytes.data() + 8, msg.get(), size);
    return bytes;
}

enum class Probe
{
    CertificateText,
    Read,
    CloseNotification,
};

} // namespace

TEST(TlsOverAStream, AWriteWaitingForRoomHoldsUpNothingElse)
{
    const zvts::Certificates& certs = zvts::Certificates::get();
    struct Row
    {
        const char* name;
        Probe probe;
    };
    for (const Row& row : {Row{"peer-certificate text", Probe::CertificateText}, Row{"read", Probe::Read},
                           Row{"close notification", Probe::CloseNotification}})
    {
        SCOPED_TRACE(row.name);
        zvts::ServerOptions options;
        options.tls = true;
        options.tlsOptions.certFile = certs.serverCert;
        options.tlsOptions.keyFile = certs.serverKey;
        zvts::TestServer server(options);
        HoldableStream stream(connectTo(server.port()));

        TlsChannel channel;
        ASSERT_EQ(mbedtls_x509_crt_parse_file(channel.caChain().get(), certs.caCert.c_str()), 0);
        ASSERT_EQ(channel.seed(), 0);
        ASSERT_EQ(channel.configure(false), 0);
        ASSERT_EQ(channel.setup(nullptr), 0);
        channel.attachStream(&stream);
        ASSERT_EQ(channel.handshake(5000ms, 20000ms), 0);
        auto session = server.session(0);
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->waitForHandshake());

        // A write finds the stream without room.
        std::atomic<bool> closing{false};
        std::atomic<int> lastError{0};
        const TlsChannel::Retry retry{closing, lastError, false};
        const std::vector<uint8_t> bulk = frame(7, 10000);
        stream.hold(true);
        std::thread writer([&] {
            size_t offset = 0;
            while (offset < bulk.size())
            {
                const int n = channel.writeRetrying(bulk.data() + offset, bulk.size() - offset, retry);
                if (n <= 0)
                    break;
                offset += static_cast<size_t>(n);
            }
        });
        ASSERT_TRUE(stream.waitForHeldSend(10s));

        if (row.probe == Probe::Read)
            session->send(zvts::makeMessage(zvts::kBulkIntTransferAck, {1, 2, 3}, 0, 99));
        auto probe = std::async(std::launch::async, [&]() -> std::string {
            switch (row.probe)
            {
            case Probe::CertificateText:
                return std::string(channel.peerCertificateInfo().utf8_str());
            case Probe::Read:
            {
                std::vector<uint8_t> bytes(8 + kMsgHeaderSize + 3);
                size_t got = 0;
                while (got < bytes.size())
                {
                    const int n = channel.readRetrying(bytes.data() + got, bytes.size() - got, retry);
                    if (n <= 0)
                        return "read ended";
                    got += static_cast<size_t>(n);
                }
                MsgHeader header;
                std::memcpy(&header, bytes.data() + 8, kMsgHeaderSize);
                return "tag " + std::to_string(header.tag);
            }
            case Probe::CloseNotification:
                channel.closeNotify(1000ms);
                return "queued";
            }
            return "";
        });
        const bool prompt = probe.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(prompt) << "waited behind the write";

        // The stream has room again: the write, then whatever the probe
        // queued, leave in order.
        stream.hold(false);
        writer.join();
        const std::string result = probe.get();
        if (row.probe == Probe::CertificateText)
        {
            EXPECT_NE(result.find("issuer name"), std::string::npos) << result;
        }
        if (row.probe == Probe::Read)
        {
            EXPECT_EQ(result, "tag 99");
        }
        if (row.probe == Probe::CloseNotification)
        {
            EXPECT_EQ(channel.sendStaged(), 0);
        }
        ASSERT_TRUE(session->waitForMessages(1));
        const auto received = session->received();
        EXPECT_EQ(received[0].tag, 7u);
        EXPECT_EQ(received[0].payload.size(), 10000u);
        if (row.probe == Probe::CloseNotification)
        {
            EXPECT_TRUE(session->waitFor([](const zvts::Session::State& s) { return s.closeNotifyReceived; }))
                << "the close notification follows the write";
        }
    }
}
