/*
 * Makes itself the active wxLog target and stores each record as a line that tests can query. The
 * queries go through lines(), which flushes buffered records and returns a copy, so they loop
 * without holding the mutex. The destructor puts the previous target back, so nested captures must
 * end in reverse order.
 */
#include "tests/support/LogCapture.h"

#include <wx/app.h>

#include <regex>
#include <thread>

namespace zvtest {

LogCapture::LogCapture()
{
    // Records still buffered from before belong to the previous target, so they are flushed before
    // the switch.
    wxLog::FlushActive();
    previous_ = wxLog::SetActiveTarget(this);
}

LogCapture::~LogCapture()
{
    wxLog::FlushActive();
    wxLog::SetActiveTarget(previous_);
}

void LogCapture::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // info.func may be null, and a std::string must not be built from a null pointer.
    lines_.push_back(Line{level, std::string(msg.utf8_str()), info.func ? info.func : ""});
}

std::vector<LogCapture::Line> LogCapture::lines()
{
    // The flush must precede the lock: it can deliver records to DoLogRecord(), which takes the
    // same mutex.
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

size_t LogCapture::count(const std::string& fragment)
{
    size_t n = 0;
    for (const Line& line : lines())
        n += line.text.find(fragment) != std::string::npos;
    return n;
}

size_t LogCapture::countExact(const std::string& text)
{
    size_t n = 0;
    for (const Line& line : lines())
        n += line.text == text;
    return n;
}

size_t LogCapture::countAt(wxLogLevel level)
{
    size_t n = 0;
    for (const Line& line : lines())
        n += line.level == level;
    return n;
}

uint64_t LogCapture::leftOut(const std::string& fragment)
{
    // The note counts only at the end of a line: "bad packet (12 more like it left out)" adds 12.
    static const std::regex note(" \\((\\d+) more like it left out\\)$");
    uint64_t total = 0;
    for (const Line& line : lines())
    {
        std::smatch match;
        if (line.text.find(fragment) != std::string::npos && std::regex_search(line.text, match, note))
            total += std::stoull(match[1].str());
    }
    return total;
}

bool LogCapture::waitFor(const std::string& fragment, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (wxTheApp)
            wxTheApp->ProcessPendingEvents();
        // Checked before the deadline, so even a zero timeout runs the pending events and looks
        // once.
        if (contains(fragment))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void LogCapture::clear()
{
    wxLog::FlushActive();
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

} // namespace zvtest
