/*
 * Captures wxWidgets log records in a mutex-guarded list by standing in as the active log target
 * between construction and destruction. The queries flush and then copy that list, so text
 * searches run on a snapshot without holding the lock.
 */
#include "tests/wire/LogCapture.h"

namespace zvtest {

LogCapture::LogCapture()
{
    // Records still pending go to the old target and stay out of this capture.
    wxLog::FlushActive();
    previous_ = wxLog::SetActiveTarget(this);
}

LogCapture::~LogCapture()
{
    wxLog::FlushActive();
    wxLog::SetActiveTarget(previous_);
}

void LogCapture::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Line{level, std::string(msg.utf8_str())});
}

std::vector<LogCapture::Line> LogCapture::lines()
{
    // Flush before locking: it can call DoLogRecord, which takes the same non-recursive mutex.
    wxLog::FlushActive();
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::texts()
{
    std::vector<std::string> out;
    for (const Line& line : lines())
        out.push_back(line.text);
    return out;
}

bool LogCapture::contains(const std::string& fragment)
{
    for (const Line& line : lines())
        if (line.text.find(fragment) != std::string::npos)
            return true;
    return false;
}

size_t LogCapture::count(const std::string& text)
{
    size_t n = 0;
    for (const Line& line : lines())
        if (line.text == text)
            ++n;
    return n;
}

void LogCapture::clear()
{
    wxLog::FlushActive();
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

} // namespace zvtest
