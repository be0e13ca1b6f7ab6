/*
 * Writes formatted log records to an append-only file, or to standard error while no file is open.
 * Opening happens at construction and again after a clear, and each success starts the log with a
 * "Log Started" line. A failed open is kept in openError_ and posted as a message box, and logging
 * carries on.
 */
#include "app/FileCustomLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/LogLine.h"
#include "payloads/Bus.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/Translation.h"

FileCustomLog::FileCustomLog(const wxString& logPath) : path_(logPath), file_(new wxFile)
{
    openLogFile();
}

FileCustomLog::~FileCustomLog()
{
    if (wxTheApp)
        bus::unbind(EventId::ClearLog, &FileCustomLog::handleClearLog, this);
}

void FileCustomLog::openLogFile()
{
    // A fresh wxFile is installed before the open, so file_ is non-null even when the open fails.
    file_.reset(new wxFile);
    const wxScopedCharBuffer name = path_.utf8_str();
    int fd = ::open(name.data() ? name.data() : "", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        // Saved first, because the translation and formatting below may change errno.
        const int error = errno;
        openError_ = error;
        MessageBoxEvent box(wxString::Format(translate("LOGFILE_OPEN_ERROR_MSG"), path_, wxString::Format("%i", error)),
                            wxOK | wxICON_ERROR);
        bus::postPayload(EventId::DisplaySingleMessageBox, box);
        return;
    }
    openError_ = 0;
    file_->Attach(fd);
    writeLine(formatLogLine(wxLOG_Message, "Log Started", time(nullptr)));
}

void FileCustomLog::writeLine(const wxString& line)
{
    // The converted bytes live in the string's own cache: keep it alive.
    const wxString full = line + "\n";
    const wxScopedCharBuffer bytes = full.utf8_str();
    file_->Write(bytes.data(), bytes.length());
    struct stat st;
    // Only a regular file is synced to disk; a terminal, pipe or device is written without it.
    if (fstat(file_->fd(), &st) == 0 && S_ISREG(st.st_mode))
        fsync(file_->fd());
}

void FileCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    const wxString line = formatLogLine(level, msg, recordTime(info));
    if (!isOpen())
    {
        const wxScopedCharBuffer bytes = line.utf8_str();
        fprintf(stderr, "%s\n", bytes.data() ? bytes.data() : "");
        fflush(stderr);
        return;
    }
    writeLine(line);
}

void FileCustomLog::handleClearLog(wxThreadEvent&)
{
    // The old descriptor is closed before the name is unlinked, and the reopen then creates a new
    // file. If the unlink fails, the reopen appends to the existing one.
    file_.reset();
    const wxScopedCharBuffer name = path_.utf8_str();
    if (name.data())
        ::unlink(name.data());
    openLogFile();
}
