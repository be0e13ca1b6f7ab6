#include "tests/usbip/TestEnvironment.h"

#include <csignal>

#include "tests/fakekernel/PrivateSysfs.h"

namespace usbiptest {

namespace {

struct Environment
{
    Environment()
    {
        // The program ignores SIGPIPE; so does the test program.
        std::signal(SIGPIPE, SIG_IGN);
        ready = fakekernel::enterPrivateSysfs(&error);
    }
    bool ready = false;
    std::string error;
};

Environment& environment()
{
    static Environment instance;
    return instance;
}

// Before main, while this is the only thread.
const bool gEnvironmentReady = environment().ready;

} // namespace

bool privateSysfsReady()
{
    return environment().ready;
}

std::string privateSysfsError()
{
    return environment().error;
}

LogCapture::LogCapture()
{
    wxLog::FlushActive();
    previous_ = wxLog::SetActiveTarget(this);
}

LogCapture::~LogCapture()
{
    wxLog::FlushActive();
    wxLog::SetActiveTarget(previous_);
}

void LogCapture::DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&)
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(Record{level, message.utf8_string()});
}

std::vector<LogCapture::Record> LogCapture::records()
{
    wxLog::FlushActive();
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

size_t LogCapture::count(const std::string& text)
{
    size_t n = 0;
    for (const Record& r : records())
        if (r.text.find(text) != std::string::npos)
            ++n;
    return n;
}

size_t LogCapture::countAt(wxLogLevel level)
{
    size_t n = 0;
    for (const Record& r : records())
        if (r.level == level)
            ++n;
    return n;
}

} // namespace usbiptest
