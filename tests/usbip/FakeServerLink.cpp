/*
 * Records each message accepted for a known connection and answers it on a worker thread.
 * queueToServer stores a copy and wakes run, which finds the device by connection and address,
 * lets it handle the message and passes the replies to the driver set with setDriver. One mutex
 * guards the shared state but is released while the device and the driver are called, so those
 * calls can come back into this class.
 */
#include "tests/usbip/FakeServerLink.h"

#include "usbip/ClientDriver.h"

namespace usbiptest {

FakeServerLink::FakeServerLink()
{
    worker_ = std::thread(&FakeServerLink::run, this);
}

FakeServerLink::~FakeServerLink()
{
    stop();
}

// Can be called again, as the destructor does, because only a joinable thread is joined. Messages
// still queued are dropped unanswered. It must not run on the worker itself, which cannot join
// itself.
void FakeServerLink::stop()
{
    {
        // Setting the flag under the lock keeps the worker from missing the wake-up between its
        // check and its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    condition_.notify_all();
    if (worker_.joinable())
        worker_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
}

void FakeServerLink::addConnection(uint16_t id, uint8_t major, uint8_t minor, uint8_t revision)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Adding an existing id again replaces the connection and drops its devices.
    connections_[id] = Connection{major, minor, revision, {}};
}

void FakeServerLink::removeConnection(uint16_t id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Messages already queued for this id are still taken by run, but find no device and get no
    // reply.
    connections_.erase(id);
}

void FakeServerLink::addDevice(uint16_t connectionId, uint32_t address,
                               std::shared_ptr<fakekernel::LoopbackDevice> device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown connection id is created here, so it counts as connected from then on.
    connections_[connectionId].devices[address] = std::move(device);
}

void FakeServerLink::setDriver(ClientDriver* driver)
{
    std::lock_guard<std::mutex> lock(mutex_);
    driver_ = driver;
}

bool FakeServerLink::queueToServer(uint16_t connectionId, MsgPtr msg)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connections_.count(connectionId))
        {
            // The fields are copied before the message moves into the queue, since the worker
            // later consumes it.
            Received r;
            r.connectionId = connectionId;
            r.type = msg->type;
            r.timeoutMs = msg->timeoutMs;
            r.tag = msg->tag;
            r.address = msg->address;
            r.payload.assign(msgPayload(msg), msgPayload(msg) + msg->payloadLength);
            received_.push_back(std::move(r));
            queue_.emplace_back(connectionId, std::move(msg));
            // The worker and waitFor share this condition variable, so waking just one could miss
            // the worker.
            condition_.notify_all();
            return true;
        }
    }
    return false;
}

bool FakeServerLink::serverVersion(uint16_t connectionId, uint8_t* major, uint8_t* minor, uint8_t* revision)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connectionId);
    if (it == connections_.end())
        return false;
    *major = it->second.major;
    *minor = it->second.minor;
    *revision = it->second.revision;
    return true;
}

wxString FakeServerLink::serverSerial(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.count(connectionId) ? wxString::Format("SERVER-%u", connectionId) : wxString();
}

std::vector<FakeServerLink::Received> FakeServerLink::received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

size_t FakeServerLink::count(MsgType type)
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Received& r : received_)
        if (r.type == toByte(type))
            ++n;
    return n;
}

// The condition runs without the lock, so it may call count or received, which lock the same
// mutex. The 5 ms limit on each wait also catches changes that notify nobody.
bool FakeServerLink::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
}

void FakeServerLink::run()
{
    for (;;)
    {
        std::pair<uint16_t, MsgPtr> item;
        std::shared_ptr<fakekernel::LoopbackDevice> device;
        ClientDriver* driver = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            condition_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Checked before the queue, so stopping wins over waiting messages.
            if (stopping_)
                return;
            item = std::move(queue_.front());
            queue_.pop_front();
            auto it = connections_.find(item.first);
            if (it != connections_.end())
            {
                const uint32_t address = item.second->address;
                auto d = it->second.devices.find(address);
                if (d != it->second.devices.end())
                    device = d->second;
            }
            driver = driver_;
        }
        // The shared_ptr taken under the lock keeps the device alive here even if its connection
        // is removed meanwhile. Without a device there are no replies, and without a driver they
        // are discarded.
        std::vector<MsgPtr> replies;
        if (device)
            replies = device->handle(item.second.get());
        item.second.reset();
        if (driver)
            for (MsgPtr& reply : replies)
                driver->queueDriverWork(std::move(reply), item.first);
    }
}

} // namespace usbiptest
