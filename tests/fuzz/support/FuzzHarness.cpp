#include "tests/fuzz/support/FuzzHarness.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/thread.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzharness {

namespace {

std::vector<std::unique_ptr<wxThreadEvent>> queuedEvents;
std::vector<LogLine> logLines;
wxThreadIdType mainThreadId = 0;
class RecordingApp : public wxAppConsole
{
public:
    bool OnInit() override { return true; }

    void QueueEvent(wxEvent* event) override
    {
        // Other threads (a connection's own) may post too; only what the
        // code under test posts on the main thread belongs to the input.
        auto* threadEvent = dynamic_cast<wxThreadEvent*>(event);
        if (threadEvent && wxThread::IsMain())
            queuedEvents.emplace_back(threadEvent);
        else
            delete event;
    }
};

class RecordingLog : public wxLog
{
protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info) override
    {
        if (info.threadId == mainThreadId)
            logLines.push_back({level, text});
    }
};

void abortingAssertHandler(const wxString& file, int line, const wxString& func, const wxString& cond,
                           const wxString& msg)
{
    std::fprintf(stderr, "assert %s:%d %s: %s %s\n", static_cast<const char*>(file.utf8_str()), line,
                 static_cast<const char*>(func.utf8_str()), static_cast<const char*>(cond.utf8_str()),
                 static_cast<const char*>(msg.utf8_str()));
    std::abort();
}

} // namespace

void start()
{
    setenv("LANG", "C.UTF-8", 1);
    std::setlocale(LC_ALL, "C.UTF-8");
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    int argc = 1;
    wxApp::SetInstance(new RecordingApp);
    if (!wxEntryStart(argc, argv))
        std::abort();
    wxTheApp->CallOnInit();
    wxSetAssertHandler(&abortingAssertHandler);
    mainThreadId = wxThread::GetCurrentId();
    delete wxLog::SetActiveTarget(new RecordingLog);
}

std::vector<std::unique_ptr<wxThreadEvent>> takeEvents()
{
    std::vector<std::unique_ptr<wxThreadEvent>> out;
    out.swap(queuedEvents);
    return out;
}

std::vector<LogLine> takeLog()
{
    wxLog::FlushActive();
    std::vector<LogLine> out;
    out.swap(logLines);
    return out;
}

void require(bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

} // namespace fuzzharness
