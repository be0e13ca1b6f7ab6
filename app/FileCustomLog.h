#pragma once

#include <wx/file.h>
#include <wx/log.h>

#include <memory>

class wxThreadEvent;

// Log sink that appends every record as one line to the log file (synced
// to disk per line), and writes the line to standard error while the file
// is not open. Answers ClearLog by starting a new file. Each line carries the
// time its record was logged.
class FileCustomLog : public wxLog
{
public:
    explicit FileCustomLog(const wxString& path);
    ~FileCustomLog() override;

    // Opens the file in append mode and writes the start line, or posts the
    // failure as a message for the user.
    void openLogFile();

    // ClearLog: removes the file and starts a new one.
    void handleClearLog(wxThreadEvent& event);

    bool isOpen() const { return file_ && file_->IsOpened(); }
    // The error number of the last open that failed; 0 after one that
    // succeeded.
    int openError() const { return openError_; }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    void writeLine(const wxString& line);

    wxString path_;
    std::unique_ptr<wxFile> file_;
    int openError_ = 0;
};
