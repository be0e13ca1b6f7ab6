#pragma once

#include <wx/log.h>

// While it lives, the active log target: passes every record on to the
// target that was active before and remembers the text of the last error
// the main thread logged, so that a start-up step that fails can say why on
// the terminal too. Puts the earlier target back when it goes.
class LastErrorLog : public wxLog
{
public:
    LastErrorLog();
    ~LastErrorLog() override;
    LastErrorLog(const LastErrorLog&) = delete;
    LastErrorLog& operator=(const LastErrorLog&) = delete;

    // Empty when no error was logged.
    const wxString& text() const { return text_; }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    wxLog* previous_;
    wxString text_;
};
