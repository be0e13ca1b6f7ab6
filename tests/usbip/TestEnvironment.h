#pragma once

#include <gtest/gtest.h>
#include <wx/log.h>

#include <mutex>
#include <string>
#include <vector>

namespace usbiptest {

// This test program moves into a private mount and network namespace with
// tmpfs over the sysfs directories of the bridge before main runs, so the
// fixed production paths can be used without touching the real system (and
// the driver's abstract socket name is private to the program).
bool privateSysfsReady();
std::string privateSysfsError();

// Records every log record while it lives (worker-thread records are
// buffered by the library and flushed on the main thread when read).
class LogCapture : public wxLog
{
public:
    LogCapture();
    ~LogCapture() override;

    struct Record
    {
        wxLogLevel level;
        std::string text;
    };
    std::vector<Record> records();
    // Records containing the text (any level).
    size_t count(const std::string& text);
    bool contains(const std::string& text) { return count(text) != 0; }
    size_t countAt(wxLogLevel level);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;

private:
    wxLog* previous_;
    std::mutex mutex_;
    std::vector<Record> records_;
};

} // namespace usbiptest

#define REQUIRE_PRIVATE_SYSFS()                                                                                   \
    do                                                                                                            \
    {                                                                                                             \
        if (!usbiptest::privateSysfsReady())                                                                      \
            GTEST_SKIP() << "needs a private mount namespace (root): " << usbiptest::privateSysfsError();         \
    } while (0)
