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
// main one; it lives until the process ends (a thread may log while static
// objects are destroyed).
std::atomic<ThreadLogRelay*> current{nullptr};

std::mutex& creationMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The relay's thread, started by the first record that finds none, and
// whether it has been asked to end or has ended; guarded by the relay's
// mutex.
std::thread* relayThread = nullptr;
bool stopRequested = false;
bool threadEnded = false;

} // namespace

ThreadLogRelay& ThreadLogRelay::instance()
{
    if (ThreadLogRelay* relay = current.load(std::memory_order_acquire))
        return *relay;
    std::lock_guard<std::mutex> lock(creationMutex());
    ThreadLogRelay* relay = current.load(std::memory_order_acquire);
    if (!relay)
    {
        // A fork copies only the thread that calls it. Before it the relay's
        // thread hands on what is queued and ends, so that the process forks
        // with no thread of the relay's (a child that goes on without exec
        // may start threads of its own, which the thread sanitizer allows
        // only after a fork of one thread), and the next record after it
        // starts a new one. The child forgets the relay: its threads get
        // one of their own. The creation lock is held around the fork, so
        // that the child's copy of it is free.
        auto beforeFork = [] {
            creationMutex().lock();
            ThreadLogRelay* running = current.load(std::memory_order_acquire);
            std::thread* ending = nullptr;
            if (running)
            {
                std::unique_lock<std::mutex> relayLock(running->mutex_);
                if (relayThread)
                {
                    stopRequested = true;
                    running->wake_.notify_one();
                    running->done_.wait(relayLock, [] { return threadEnded; });
                    ending = relayThread;
                    relayThread = nullptr;
                }
            }
            if (ending)
            {
                ending->join();
                delete ending;
            }
        };
        auto inParent = [] { creationMutex().unlock(); };
        auto inChild = [] {
            current.store(nullptr, std::memory_order_relaxed);
            relayThread = nullptr;
            stopRequested = false;
            threadEnded = false;
            creationMutex().unlock();
        };
        static const bool forkHandled = pthread_atfork(beforeFork, inParent, inChild) == 0;
        (void)forkHandled;
        relay = new ThreadLogRelay;
        current.store(relay, std::memory_order_release);
    }
    return *relay;
}

void ThreadLogRelay::hand(Record record)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!relayThread)
    {
        stopRequested = false;
        threadEnded = false;
        relayThread = new std::thread(&ThreadLogRelay::relayThreadRoutine, this);
    }
    else if (stopRequested)
    {
        // A fork is under way and the relay's thread is ending: this record
        // goes to the library from here.
        lock.unlock();
        wxLog::OnLog(record.level, record.message, record.info);
        return;
    }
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
        wake_.wait(lock, [&] { return !waiting_.empty() || stopRequested; });
        if (waiting_.empty())
        {
            threadEnded = true;
            done_.notify_all();
            return;
        }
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
