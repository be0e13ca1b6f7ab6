#pragma once

#include <wx/log.h>

#include <mutex>
#include <vector>

#include "app/LogItem.h"

class wxThreadEvent;

// Log sink that keeps every record in memory and announces each one on the
// bus (LogItemAdded); ClearLog empties it (LogCleared).
class MemoryCustomLog : public wxLog
{
public:
    MemoryCustomLog() = default;
    ~MemoryCustomLog() override;

    void handleClearLog(wxThreadEvent& event);

    // A copy of the kept records, in arrival order.
    std::vector<LogItem> snapshot() const;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    mutable std::mutex mutex_;
    std::vector<LogItem> records_;
};
