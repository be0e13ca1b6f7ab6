#pragma once

#include <wx/string.h>

// Daemon mode: the fork with a readiness pipe, the pid file (the access
// check before it is the kernel side's). The parent stays until the child has finished start-up (or failed
// it) and exits with the child's start-up status, printing the notices the
// child sent back, so a service manager sees both a failure and a pid file
// that is already there.
class Daemon
{
public:
    // Forks. In the parent it waits (bounded) for the child's report and
    // ends the process with `_exit`; it never returns there. In the child it
    // clears the file-creation mask to 022, starts a session and changes to
    // "/", and returns true; false (with `error` set) when one of these
    // fails before the child could report.
    static bool start(wxString* error);

    // Writes the pid file "/var/run/<program>.pid" when "/var/run" is a
    // directory; problems are written to `notice` and start-up goes on.
    static void writePidFile(const wxString& programName, wxString* notice);

    // Removes the pid file written by writePidFile; a text describes a
    // failure other than a missing file.
    static wxString removePidFile();

    // Points descriptors 0, 1 and 2 at the null device.
    static void detachStandardStreams();

    // Child only: a notice to print in the parent.
    static void sendNotice(const wxString& text);
    // Child only: the end of start-up; the parent exits with this status.
    static void reportStartup(int status);
    // True in a daemon child whose parent still waits.
    static bool parentWaiting();

    // The pid file's name, as formed at start-up (empty before).
    static wxString pidFilePath();
};
