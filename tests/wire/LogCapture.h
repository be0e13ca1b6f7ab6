#pragma once

#include <wx/log.h>

#include <mutex>
#include <string>
#include <vector>

namespace zvtest {

// Collects the program's log records while it lives (it is the active log
// target). Records logged on other threads are buffered by the library
// until the main thread flushes: the accessors flush first, so call them on
// the main thread.
class LogCapture : public wxLog
{
public:
    struct Line
    {
        wxLogLevel level;
        std::string text;
    };

    LogCapture();
    ~LogCapture() override;

    std::vector<Line> lines();
    std::vector<std::string> texts();
    bool contains(const std::string& fragment);
    size_t count(const std::string& text);
    void clear();

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
    wxLog* previous_ = nullptr;
};

} // namespace zvtest
