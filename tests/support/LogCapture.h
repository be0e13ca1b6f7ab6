#pragma once

#include <wx/log.h>

#include <chrono>
#include <cstdint>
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
        std::string function;
    };

    LogCapture();
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines();
    std::vector<std::string> texts();
    // Records whose text holds the fragment / equals the text.
    size_t count(const std::string& fragment);
    size_t countExact(const std::string& text);
    bool contains(const std::string& fragment) { return count(fragment) != 0; }
    bool contains(const wxString& fragment) { return contains(std::string(fragment.utf8_str())); }
    bool contains(const char* fragment) { return contains(std::string(fragment)); }
    size_t countAt(wxLogLevel level);
    // Of the records that hold the fragment: how many more like them they
    // say were left out (the rate limit's appended note).
    uint64_t leftOut(const std::string& fragment);
    // Runs the application's pending events until a record holds the
    // fragment or the deadline passes.
    bool waitFor(const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void clear();

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
    wxLog* previous_ = nullptr;
};

} // namespace zvtest
