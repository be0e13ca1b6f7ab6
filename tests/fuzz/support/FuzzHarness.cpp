#include "tests/fuzz/support/FuzzHarness.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/thread.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace fuzzharness {

namespace {

std::vector<std::unique_ptr<wxThreadEvent>> queuedEvents;
// Calls queued for the main thread, from any thread (the slices that hand
// a connection's events over are queued this way).
std::mutex callsMutex;
std::vector<std::unique_ptr<wxEvent>> queuedCalls;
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
        else if (event->GetEventType() == wxEVT_ASYNC_METHOD_CALL)
        {
            std::lock_guard<std::mutex> lock(callsMutex);
            queuedCalls.emplace_back(event); // run by takeEvents()
        }
        else
            delete event;
    }

    // A connection's events wait in its lane and reach the main thread in
    // slices, each handed over here: recorded as if queued, not delivered.
    // What a connection reports of itself from its own threads (its state,
    // its close) is no outcome of an input.
    bool ProcessEvent(wxEvent& event) override
    {
        if (auto* threadEvent = dynamic_cast<wxThreadEvent*>(&event))
        {
            const int id = threadEvent->GetId();
            if (id != toInt(EventId::ConnectionStateChanged) && id != toInt(EventId::CloseConnection))
                queuedEvents.emplace_back(static_cast<wxThreadEvent*>(threadEvent->Clone()));
            return true;
        }
        return wxAppConsole::ProcessEvent(event);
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
    // The calls queued on the main thread (the slices that hand the
    // connections' events over) run first, until none is left.
    for (;;)
    {
        std::vector<std::unique_ptr<wxEvent>> calls;
        {
            std::lock_guard<std::mutex> lock(callsMutex);
            calls.swap(queuedCalls);
        }
        if (calls.empty())
            break;
        for (const auto& call : calls)
            wxTheApp->ProcessEvent(*call);
    }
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
