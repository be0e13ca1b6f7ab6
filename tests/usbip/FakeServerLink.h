#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/fakekernel/LoopbackDevice.h"
#include "usbip/ServerLink.h"

class ClientDriver;

namespace usbiptest {

// The server connections as the driver sees them through its seam: records
// every message handed over, and lets the device models of each connection
// answer them on a worker thread, which queues the replies on the driver's
// work list like a connection's protocol handler does.
class FakeServerLink : public ServerLink
{
public:
    struct Received
    {
        uint16_t connectionId;
        uint8_t type;
        uint32_t timeoutMs;
        uint32_t tag;
        uint32_t address;
        std::vector<uint8_t> payload;
    };

    FakeServerLink();
    ~FakeServerLink() override;

    void addConnection(uint16_t id, uint8_t major = 3, uint8_t minor = 7, uint8_t revision = 0);
    void removeConnection(uint16_t id);
    void addDevice(uint16_t connectionId, uint32_t address, std::shared_ptr<fakekernel::LoopbackDevice> device);
    void setDriver(ClientDriver* driver);
    // Ends the worker (replies still queued are dropped).
    void stop();

    bool queueToServer(uint16_t connectionId, MsgPtr msg) override;
    bool serverVersion(uint16_t connectionId, uint8_t* major, uint8_t* minor, uint8_t* revision) override;
    wxString serverSerial(uint16_t connectionId) override;

    std::vector<Received> received();
    size_t count(MsgType type);
    bool waitFor(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    struct Connection
    {
        uint8_t major, minor, revision;
        std::map<uint32_t, std::shared_ptr<fakekernel::LoopbackDevice>> devices;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable condition_;
    std::map<uint16_t, Connection> connections_;
    std::deque<std::pair<uint16_t, MsgPtr>> queue_;
    std::vector<Received> received_;
    ClientDriver* driver_ = nullptr;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace usbiptest
