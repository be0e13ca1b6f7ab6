#pragma once

#include <wx/app.h>
#include <wx/log.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvtest {

// Collects the log records of the program while it lives (records of other
// threads arrive when the main thread flushes them, which every query does).
class LogCapture : public wxLog
{
public:
    LogCapture() { previous_ = wxLog::SetActiveTarget(this); }
    ~LogCapture() override
    {
        wxLog::FlushActive();
        wxLog::SetActiveTarget(previous_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines()
    {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    size_t count(const std::string& fragment)
    {
        size_t n = 0;
        for (const std::string& line : lines())
            if (line.find(fragment) != std::string::npos)
                ++n;
        return n;
    }

    bool contains(const std::string& fragment) { return count(fragment) > 0; }

    // Pumps the application's events until a line holds the fragment.
    bool waitFor(const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            if (wxTheApp)
                wxTheApp->ProcessPendingEvents();
            if (contains(fragment))
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(msg.utf8_str().data());
    }

private:
    wxLog* previous_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace zvtest
