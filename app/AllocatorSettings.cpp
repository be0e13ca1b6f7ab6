#include "app/AllocatorSettings.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "connection/ReceiveBudget.h"

namespace allocator {

namespace {

// Gives free memory back on request, on a thread of its own. The thread
// starts with the first request (after a daemon's fork, when connections
// exist) and is joined when the program exits; requests that come later,
// from threads still running then, are ignored. Never destroyed, so that
// such late requests find it.
class Returner
{
public:
    void request()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_)
            return;
        requested_ = true;
        if (!thread_.joinable())
        {
            thread_ = std::thread([this] { run(); });
            std::atexit([] { instance().end(); });
        }
        wake_.notify_all();
    }

    static Returner& instance()
    {
        static Returner* const returner = new Returner;
        return *returner;
    }

private:
    void end()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    void run()
    {
        const auto every = std::chrono::milliseconds(kReturnEveryMs);
        std::unique_lock<std::mutex> lock(mutex_);
        std::chrono::steady_clock::time_point last{};
        for (;;)
        {
            wake_.wait(lock, [this] { return ended_ || requested_; });
            if (!ended_ && std::chrono::steady_clock::now() < last + every)
                wake_.wait_until(lock, last + every, [this] { return ended_; });
            if (ended_)
                return;
            requested_ = false;
            lock.unlock();
            giveBackFreeMemory();
            last = std::chrono::steady_clock::now();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false;
    bool ended_ = false;
    std::thread thread_;
};

} // namespace

bool giveFreedMemoryBack()
{
    ReceiveBudget::processWide()->setDrainedHandler(&giveBackFreeMemorySoon);
#if defined(__GLIBC__)
    // Setting either threshold also ends the allocator's own raising of
    // them after each large free.
    bool applied = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedAbove)) == 1;
    applied = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFree)) == 1 && applied;
    applied = mallopt(M_ARENA_MAX, kPools) == 1 && applied;
    applied = mallopt(M_TOP_PAD, static_cast<int>(kTopPad)) == 1 && applied;
    return applied;
#else
    return false;
#endif
}

void giveBackFreeMemory()
{
#if defined(__GLIBC__)
    malloc_trim(kKeptFree);
#endif
}

void giveBackFreeMemorySoon() { Returner::instance().request(); }

} // namespace allocator
