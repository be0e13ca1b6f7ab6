#include "app/MemoryCustomLog.h"

#include "payloads/Bus.h"
#include "payloads/LogItemEvent.h"
#include "payloads/ThreadLog.h"

MemoryCustomLog::~MemoryCustomLog()
{
    ThreadLog::detachSink(this);
    if (wxTheApp)
        bus::unbind(EventId::ClearLog, &MemoryCustomLog::handleClearLog, this);
}

void MemoryCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        LogItem item;
        item.level = level;
        item.message = msg;
        item.info = info;
        records.push_back(item);
    }
    // Announced after the lock is released: a worker thread's post may wait
    // while the main loop is being created, and the main thread logs here
    // too.
    LogItemEvent event;
    event.level = level;
    event.message = msg;
    event.info = info;
    bus::postPayload(EventId::LogItemAdded, event);
}

void MemoryCustomLog::handleClearLog(wxThreadEvent&)
{
    std::lock_guard<std::mutex> lock(mutex);
    records.clear();
    bus::post(EventId::LogCleared);
}

std::vector<LogItem> MemoryCustomLog::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return records;
}
