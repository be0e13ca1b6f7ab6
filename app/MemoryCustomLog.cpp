/*
 * Stores each log record and posts a copy of it under one mutex, so events are posted in the order
 * the records are kept; a clear empties the list and posts its notice under the same lock.
 */
#include "app/MemoryCustomLog.h"

#include "payloads/Bus.h"
#include "payloads/LogItemEvent.h"

MemoryCustomLog::~MemoryCustomLog()
{
    if (wxTheApp)
        bus::unbind(EventId::ClearLog, &MemoryCustomLog::handleClearLog, this);
}

void MemoryCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    std::lock_guard<std::mutex> lock(mutex_);
    LogItem item;
    item.level = level;
    item.message = msg;
    item.info = info;
    records_.push_back(item);
    LogItemEvent event;
    event.level = level;
    event.message = msg;
    event.info = info;
    bus::postPayload(EventId::LogItemAdded, event);
}

void MemoryCustomLog::handleClearLog(wxThreadEvent&)
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
    bus::post(EventId::LogCleared);
}

// Copying under the lock lets the caller walk the result while other threads go on logging.
std::vector<LogItem> MemoryCustomLog::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}
