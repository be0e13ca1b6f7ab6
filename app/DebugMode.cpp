/*
 * Runs the debug mode switch and collects its result. Each toggle posts the new level with a
 * marker for the driver; switching off also posts DebugFinished, whose handler copies the marked
 * lines of the system log into the driver log. The marker made when switching on is kept until the
 * next switch-on, because it links the two marks and the later copy.
 */
#include "app/DebugMode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "payloads/Bus.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/SetDebugLevelPayload.h"
#include "payloads/SystemError.h"
#include "payloads/UniqueFd.h"

namespace {

// The message box styles: OK with an error icon, OK with an information icon.
constexpr int kErrorBox = 516;
constexpr int kInformationBox = 2052;

void showMessage(const wxString& text, int style)
{
    bus::postPayload(EventId::DisplaySingleMessageBox, MessageBoxEvent(text, style));
}

} // namespace

// The flag and the marker are held by reference, so their owner must outlive this object. Only the
// clock and the sleep get defaults here; the other callbacks may stay empty and are tested before
// use.
DebugMode::DebugMode(bool& debugMode, wxString& debugMarker, Environment environment)
    : debugMode_(debugMode), debugMarker_(debugMarker), env_(std::move(environment))
{
    if (!env_.nowMicroseconds)
        env_.nowMicroseconds = [] {
            return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
        };
    if (!env_.sleep)
        env_.sleep = [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); };
}

void DebugMode::setEnsureClientDriver(std::function<bool()> ensureClientDriver)
{
    env_.ensureClientDriver = std::move(ensureClientDriver);
}

void DebugMode::handleToggleDebugMode()
{
    // Without a counter the number is taken as 0, and the toggle is refused.
    const size_t connections = env_.connectionCount ? env_.connectionCount() : 0;
    if (connections == 0)
    {
        showMessage("Please connect to a server before using Debug Mode", kErrorBox);
        return;
    }
    if (connections > 1)
    {
        showMessage("Please connect to only *one* server before using Debug Mode", kErrorBox);
        return;
    }
    // Asked only when switching on. The callback returns nothing, so it cannot stop the toggle.
    if (!debugMode_ && env_.askQuestion)
        env_.askQuestion("Debug mode will log USB messages to disk for later analysis.\n\n"
                         "Would you like to use Debug Mode?");
    if (env_.ensureClientDriver)
        env_.ensureClientDriver();
    debugMode_ = !debugMode_;
    // Switching off reuses the stored marker. With marker 42, the copy looks for "42, 1" as the
    // beginning and "42, 0" as the end.
    if (debugMode_)
        debugMarker_ = wxString::Format("%lld", env_.nowMicroseconds());
    SetDebugLevelPayload level;
    level.on = debugMode_;
    level.marker = debugMarker_;
    bus::postPayload(EventId::SetDriverDebugLevel, level);
    if (!debugMode_)
        bus::post(EventId::DebugFinished);
}

void DebugMode::handleDebugFinished()
{
    // Give the end mark time to reach the system log.
    env_.sleep(std::chrono::seconds(1));
    ::sync();
    const int error = writeDriverLog(env_.systemLogPath, env_.driverLogPath, debugMarker_.ToStdString(wxConvUTF8));
    if (error != 0)
    {
        std::fprintf(stderr, "Error %d at debug finished, %s", error,
                     static_cast<const char*>(syserr::text(error).utf8_str()));
        std::fflush(stderr);
    }
    showMessage("Debugging information can be found on this machine in /tmp/zorvane_driver.log", kInformationBox);
}

void DebugMode::copyMarkedStretch(std::istream& in, const std::string& marker,
                                  const std::function<void(const std::string&)>& emit)
{
    // An empty marker would reduce the search texts to ", 1" and ", 0", which unrelated log lines
    // can contain.
    if (marker.empty())
        return;
    const std::string begin = marker + ", 1";
    const std::string end = marker + ", 0";
    bool inside = false;
    std::string line;
    while (std::getline(in, line))
    {
        // getline reaches end of file only when the last line has no line break, so that line is
        // emitted without one.
        const bool lineEnd = !in.eof();
        bool print = false;
        if (inside)
        {
            print = true;
            if (line.find(end) != std::string::npos)
                inside = false;
        }
        else if (line.find(begin) != std::string::npos)
        {
            // The end is looked for from the next line on.
            print = true;
            // After an end line the search for a beginning resumes, so several stretches with the
            // same marker are all copied.
            inside = true;
        }
        if (print)
            emit(lineEnd ? line + "\n" : line);
    }
}

int DebugMode::writeDriverLog(const std::string& systemLogPath, const std::string& driverLogPath,
                              const std::string& marker)
{
    // The temporary file lies beside the target, so the rename stays within one directory and
    // swaps the file in a single step.
    std::string tempPath = driverLogPath + ".XXXXXX";
    UniqueFd fd(::mkstemp(&tempPath[0]));
    if (!fd)
        return errno;
    FILE* out = ::fdopen(fd.get(), "w");
    if (!out)
    {
        // Saved first, because closing and unlinking may change errno.
        const int error = errno;
        fd.reset();
        ::unlink(tempPath.c_str());
        return error;
    }
    // fclose closes the descriptor; if fd kept it too, it would be closed twice.
    fd.release(); // the stream owns it now

    int error = 0;
    // Cleared so that an old value is not mistaken for the reason of a failed open; if the stream
    // leaves it at 0, ENOENT is reported.
    errno = 0;
    std::ifstream in(systemLogPath);
    if (!in.is_open())
        error = errno != 0 ? errno : ENOENT;
    else
        copyMarkedStretch(in, marker, [&](const std::string& text) {
            // After the first failure later lines are still read but no longer written, and the
            // first error is kept.
            if (error == 0 && std::fwrite(text.data(), 1, text.size(), out) != text.size())
                error = errno != 0 ? errno : EIO;
        });

    // Buffered data is written out here, so a full disk may show up only at this point.
    if (std::fclose(out) != 0 && error == 0)
        error = errno;
    // The new file takes the name; a link planted at that path is replaced,
    // not followed.
    if (::rename(tempPath.c_str(), driverLogPath.c_str()) != 0)
    {
        // An earlier error takes precedence over the failed rename.
        if (error == 0)
            error = errno;
        ::unlink(tempPath.c_str());
    }
    return error;
}
