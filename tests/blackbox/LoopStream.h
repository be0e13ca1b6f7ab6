/*
 * Pumps a generated byte pattern through a device that echoes it, on one background thread.
 * start() launches run(), which keeps write and read requests queued at the port and takes their
 * replies in the order they were sent. The pattern depends only on the offset in the stream, so no
 * sent data is kept for the comparison. The counters are atomic and the first failure text sits
 * behind a mutex, so the owner can poll them while the thread runs.
 */
#pragma once

// A stream of bytes through the test hub's loopback device, as the kernel
// moves it: OUT transfers to the loop (endpoint 0x02) and IN transfers that
// read it back (0x81), several of each in flight. Every byte read back is
// checked against what was written, in order.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakekernel/KernelPort.h"

namespace zvtest {

// The thread works on this object, so the destructor waits for it. Calling start() again before
// join() would end the process, as assigning to a joinable std::thread does.
class LoopStream
{
public:
    struct Options
    {
        uint32_t chunk = 64 * 1024;
        size_t depth = 4;   // OUT and IN pairs in flight
        uint64_t total = 0; // bytes to move; 0: until stop()
        std::chrono::milliseconds replyLimit{60000};
    };

    LoopStream(std::shared_ptr<fakekernel::KernelPort> port, Options options)
        : port_(std::move(port)), options_(options)
    {
    }
    ~LoopStream() { stop(); }

    void start()
    {
        thread_ = std::thread([this] { run(); });
    }
    // The flag counts only when total is 0; with a total set, this waits until all bytes are
    // through or a problem ends the run. Requests already in flight are still taken and checked.
    void stop()
    {
        stop_ = true;
        join();
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

    uint64_t written() const { return written_.load(); }
    uint64_t readBack() const { return readBack_.load(); }
    // The longest wait for one reply so far (ms).
    int64_t slowestMs() const { return slowestMs_.load(); }
    // Also true after a failure, so problem() has to be looked at too.
    bool finished() const { return finished_.load(); }
    // Empty while all is well.
    std::string problem() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return problem_;
    }

private:
    // The byte at offset `at` of the stream.
    static uint8_t byteAt(uint64_t at) { return static_cast<uint8_t>((at * 2654435761u) >> 13 ^ (at >> 16)); }

    void fail(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (problem_.empty())
            problem_ = what;
    }

    // Waits in slices of 200 ms and checks the limit between them. The time runs from this call,
    // not from the sending of the request.
    bool take(uint32_t seqnum, fakekernel::Reply* reply)
    {
        const auto began = std::chrono::steady_clock::now();
        while (!port_->takeReply(seqnum, reply, std::chrono::milliseconds(200)))
        {
            if (std::chrono::steady_clock::now() - began > options_.replyLimit)
            {
                fail("no reply to request " + std::to_string(seqnum));
                return false;
            }
        }
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        slowestMs_ = std::max(slowestMs_.load(), ms);
        return true;
    }

    void run()
    {
        struct InFlight
        {
            uint32_t seqnum;
            bool out;
        };
        std::deque<InFlight> inFlight;
        uint64_t submittedOut = 0;
        auto more = [&] { return options_.total ? submittedOut < options_.total : !stop_.load(); };
        while (problem().empty())
        {
            // Requests leave one at a time but are added in pairs, so a depth of 4 holds up to 9:
            // 7 is below 8 and gains two. A total of 150000 goes out as 65536, 65536 and 18928.
            while (inFlight.size() < 2 * options_.depth && more())
            {
                fakekernel::Submit out;
                out.direction = 0;
                out.ep = 2;
                const uint64_t n =
                    options_.total ? std::min<uint64_t>(options_.chunk, options_.total - submittedOut) : options_.chunk;
                out.out.resize(n);
                for (uint64_t i = 0; i < n; ++i)
                    out.out[i] = byteAt(submittedOut + i);
                submittedOut += n;
                inFlight.push_back({port_->submit(out), true});
                fakekernel::Submit in;
                in.direction = 1;
                in.ep = 1;
                in.length = static_cast<uint32_t>(n);
                inFlight.push_back({port_->submit(in), false});
            }
            if (inFlight.empty())
            {
                // An IN that got less than it asked for leaves bytes in the loop.
                if (readBack_.load() >= submittedOut)
                    break;
                fakekernel::Submit in;
                in.direction = 1;
                in.ep = 1;
                in.length = static_cast<uint32_t>(submittedOut - readBack_.load());
                inFlight.push_back({port_->submit(in), false});
            }
            // Taking the oldest first keeps the IN data in stream order, which lets readBack_
            // serve as the offset of the next byte.
            const InFlight next = inFlight.front();
            inFlight.pop_front();
            fakekernel::Reply reply;
            if (next.seqnum == 0)
            {
                fail("a request could not be sent");
                break;
            }
            if (!take(next.seqnum, &reply))
                break;
            if (reply.status != 0)
            {
                fail("request " + std::to_string(next.seqnum) + " failed with " + std::to_string(reply.status));
                break;
            }
            if (next.out)
            {
                written_ += reply.actualLength;
                continue;
            }
            const uint64_t at = readBack_.load();
            // The break leaves only this inner loop; the outer one ends when it sees the problem
            // recorded by fail().
            for (size_t i = 0; i < reply.data.size(); ++i)
                if (reply.data[i] != byteAt(at + i))
                {
                    fail("byte " + std::to_string(at + i) + " of the stream came back wrong");
                    break;
                }
            readBack_ += reply.data.size();
        }
        finished_ = true;
    }

    std::shared_ptr<fakekernel::KernelPort> port_;
    const Options options_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> readBack_{0};
    std::atomic<int64_t> slowestMs_{0};
    mutable std::mutex mutex_;
    std::string problem_;
};

} // namespace zvtest
