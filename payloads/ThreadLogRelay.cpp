#include "payloads/ThreadLogRelay.h"

#include <wx/thread.h>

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

ThreadLogRelay& ThreadLogRelay::instance()
{
    // Made on the first record of a thread other than the main one, with its
    // thread; both live until the process ends (a thread may log while
    // static objects are destroyed).
    static ThreadLogRelay* relay = [] {
        auto* made = new ThreadLogRelay;
        std::thread(&ThreadLogRelay::relayThreadRoutine, made).detach();
        return made;
    }();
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
