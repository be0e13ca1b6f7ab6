#pragma once

#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <istream>
#include <string>

// Debug mode records the USB traffic of the devices of the one connected
// server: switching it on or off makes the client driver mark the moment
// in the system log (a line holding "<marker>, 1" or "<marker>, 0") and
// switch the kernel's usbfs snooping; switching it off then copies the
// marked stretch of the system log into the driver log file and tells the
// user where it is. No shell is involved: the copy is read and written
// here.
class DebugMode
{
public:
    struct Environment
    {
        // Connections the connection manager holds, in whatever state.
        std::function<size_t()> connectionCount;
        // Makes sure a client driver exists (its result is not needed).
        std::function<bool()> ensureClientDriver;
        // The console's question (logged, answered yes).
        std::function<void(const wxString&)> askQuestion;
        // Microseconds since 1970-01-01 UTC; the system clock when empty.
        std::function<long long()> nowMicroseconds;
        // Waits the given time; a plain sleep when empty.
        std::function<void(std::chrono::milliseconds)> sleep;
        // The files read and written.
        std::string systemLogPath = "/var/log/syslog";
        std::string driverLogPath = "/tmp/zorvane_driver.log";
    };

    // `debugMode` and `debugMarker` are the owner's state, which this object
    // keeps up to date.
    DebugMode(bool& debugMode, wxString& debugMarker, Environment environment);

    void setEnsureClientDriver(std::function<bool()> ensureClientDriver);

    // Bus handlers (main thread).
    void handleToggleDebugMode();
    void handleDebugFinished();

    // Writes to `emit` the lines (each with its line end, when it had one)
    // of every stretch that begins with a line containing "<marker>, 1" and
    // ends with the next later line containing "<marker>, 0" (or at the end
    // of the text). An empty marker selects nothing.
    static void copyMarkedStretch(std::istream& in, const std::string& marker,
                                  const std::function<void(const std::string&)>& emit);
    // Replaces the driver log file with the marked stretch of the system
    // log (created anew, mode 0600, never through a link someone left at
    // that path). Returns 0, or the error number of the first failure; a
    // system log that cannot be read leaves an empty driver log.
    static int writeDriverLog(const std::string& systemLogPath, const std::string& driverLogPath,
                              const std::string& marker);

private:
    bool& debugMode_;
    wxString& debugMarker_;
    Environment env_;
};
