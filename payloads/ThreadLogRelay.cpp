#include "payloads/ThreadLogRelay.h"

#include <pthread.h>
#include <wx/thread.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

bool ThreadLogRelay::levelEnabled(wxLogLevel level, const wxString& component)
{
    if (wxThread::IsMain())
        return wxLog::IsLevelEnabled(level, component);
    return level <= wxLog::GetComponentLevel(component);
}

void ThreadLogRelay::log(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info)
{
    if (wxThread::IsMain())
    {
        wxLog::OnLog(level, message, info);
        return;
    }
    instance().hand(Record{level, message, info});
}

namespace {

// The relay in use, made with the first record of a thread other than the
// main one; it and its thread live until the process ends (a thread may log
// while static objects are destroyed).
std::atomic<ThreadLogRelay*> current{nullptr};

std::mutex& creationMutex()
{
    static std::mutex mutex;
    return mutex;
}

// A process forked without exec (a test that runs a driver in a child) has
// none of its parent's other threads, the relay thread among them: its
// threads get a relay of their own. Around the fork the creation lock is
// held, so that the child's copy of it is free and its relay pointer is not
// half made.
void lockCreationForFork() { creationMutex().lock(); }

void unlockCreationInParent() { creationMutex().unlock(); }

void forgetRelayInChild()
{
    current.store(nullptr, std::memory_order_relaxed);
    creationMutex().unlock();
}

} // namespace

ThreadLogRelay& ThreadLogRelay::instance()
{
    if (ThreadLogRelay* relay = current.load(std::memory_order_acquire))
        return *relay;
    std::lock_guard<std::mutex> lock(creationMutex());
    ThreadLogRelay* relay = current.load(std::memory_order_acquire);
    if (!relay)
    {
        static const bool forkHandled =
            pthread_atfork(lockCreationForFork, unlockCreationInParent, forgetRelayInChild) == 0;
        (void)forkHandled;
        relay = new ThreadLogRelay;
        std::thread(&ThreadLogRelay::relayThreadRoutine, relay).detach();
        current.store(relay, std::memory_order_release);
    }
    return *relay;
}

void ThreadLogRelay::hand(Record record)
{
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.push_back(std::move(record));
    const uint64_t ticket = ++queued_;
    if (waiting_.size() == 1)
        wake_.notify_one();
    done_.wait(lock, [&] { return handedOver_ >= ticket; });
}

void ThreadLogRelay::relayThreadRoutine()
{
    std::vector<Record> batch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;)
    {
        wake_.wait(lock, [&] { return !waiting_.empty(); });
        batch.assign(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
        waiting_.clear();
        lock.unlock();
        for (const Record& record : batch)
            wxLog::OnLog(record.level, record.message, record.info);
        const uint64_t count = batch.size();
        batch.clear();
        lock.lock();
        handedOver_ += count;
        done_.notify_all();
    }
}
