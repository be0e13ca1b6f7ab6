#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "connection/DriverSink.h"
#include "connection/MsgHeader.h"

namespace zvtest {

// A client driver standing for a local side that stops consuming the
// server's transfer replies: it keeps every message handed to it (Hold, a
// kernel that does not read), or keeps the thread that hands it over
// (Block, a protocol handler worker that does not get on), until released;
// from then on it takes everything at once. It checks that the bulk replies
// (BulkIntTransferAck) come in the order of their tags, each with the
// payload replyPayload() makes, and counts them.
class StallingDriver : public DriverSink
{
public:
    enum class Mode
    {
        Hold,
        Block,
    };

    explicit StallingDriver(Mode mode) : mode_(mode) {}
    ~StallingDriver() override { release(); }
    StallingDriver(const StallingDriver&) = delete;
    StallingDriver& operator=(const StallingDriver&) = delete;

    // The payload of the reply with this tag: a 4-byte result (the data
    // length), then `length` bytes of a pattern of the tag.
    static std::vector<uint8_t> replyPayload(uint32_t tag, uint32_t length)
    {
        std::vector<uint8_t> payload(4 + static_cast<size_t>(length));
        for (int i = 0; i < 4; ++i)
            payload[i] = static_cast<uint8_t>(length >> (8 * i));
        for (uint32_t j = 0; j < length; ++j)
            payload[4 + j] = patternByte(tag, j);
        return payload;
    }

    void queueDriverWork(MsgPtr msg, int32_t) override
    {
        if (!msg)
            return;
        std::unique_lock<std::mutex> lock(mutex_);
        if (mode_ == Mode::Block)
            changed_.wait(lock, [this] { return released_; });
        if (msgType(msg) == MsgType::BulkIntTransferAck)
        {
            check(msg.get());
            ++taken_;
        }
        if (!released_)
        {
            heldBytes_ += msgSize(msg);
            held_.push_back(std::move(msg));
        }
        changed_.notify_all();
        lock.unlock();
        msg.reset(); // consumed
    }

    void notifyStopUsing(uint32_t, uint16_t) override {}

    // Frees what is held and takes everything from now on.
    void release()
    {
        std::deque<MsgPtr> held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
            held.swap(held_);
            heldBytes_ = 0;
        }
        changed_.notify_all();
    }

    size_t heldBytes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return heldBytes_;
    }

    size_t taken() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }

    // Order and payload faults seen, one line each (the first few).
    std::vector<std::string> problems() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return problems_;
    }

    DriverLookup lookup()
    {
        return [this]() -> DriverSink* { return this; };
    }

private:
    static uint8_t patternByte(uint32_t tag, uint32_t index)
    {
        return static_cast<uint8_t>(tag * 131 + index * 7 + (index >> 8));
    }

    void check(const MsgHeader* msg)
    {
        if (problems_.size() >= 5)
            return;
        if (msg->tag != nextTag_)
            problems_.push_back("tag " + std::to_string(msg->tag) + " where " + std::to_string(nextTag_) + " was due");
        nextTag_ = msg->tag + 1;
        const uint8_t* payload = msgPayload(msg);
        const uint32_t length = msg->payloadLength >= 4 ? msg->payloadLength - 4 : 0;
        bool intact = msg->payloadLength >= 4 && payload[0] == static_cast<uint8_t>(length);
        for (uint32_t j = 0; intact && j < length; ++j)
            intact = payload[4 + j] == patternByte(msg->tag, j);
        if (!intact)
            problems_.push_back("payload of tag " + std::to_string(msg->tag) + " differs");
    }

    const Mode mode_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<MsgPtr> held_;
    size_t heldBytes_ = 0;
    size_t taken_ = 0;
    uint32_t nextTag_ = 0;
    bool released_ = false;
    std::vector<std::string> problems_;
};

} // namespace zvtest
