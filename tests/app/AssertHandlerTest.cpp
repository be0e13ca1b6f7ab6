/*
 * Checks the text and the output of the program's assertion handler, both called directly and
 * reached through a failing wxWidgets check. Standard error goes into a temporary file meanwhile;
 * reading the captured text ends the redirection, so later output goes to the real stream again.
 */
#include <gtest/gtest.h>

#include <wx/app.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/AssertHandler.h"
#include "payloads/Bus.h"

namespace {

// Sends standard error into a file while it lives.
class StderrCapture
{
public:
    StderrCapture()
    {
        char pattern[] = "/tmp/zvstderr-XXXXXX";
        const int fd = mkstemp(pattern);
        path_ = pattern;
        // Flushed before the switch, so that text still buffered reaches the old target and not
        // the file.
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture()
    {
        restore();
        unlink(path_.c_str());
    }
    std::string text()
    {
        restore();
        std::ifstream in(path_);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    // Works once: saved_ becomes -1, so after text() has restored the stream the destructor's call
    // does nothing.
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

TEST(AssertHandler, TextJoinsEveryPartWithCommas)
{
    EXPECT_EQ(std::string(assertText("src/a.cpp", 42, "doIt", "x > 0", "bad x").utf8_str()),
              "assert:src/a.cpp,42,doIt,x > 0,bad x");
    EXPECT_EQ(std::string(assertText("", -1, "", "", "").utf8_str()), "assert:,-1,,,");
}

TEST(AssertHandler, WritesOnePlainLineToStandardErrorAndReturns)
{
    StderrCapture capture;
    // Format directives in any part are written as they are.
    assertHandler("f%s.cpp", 7, "fn%n", "c%d", "100% done %s %x %n");
    EXPECT_EQ(capture.text(), "assert:f%s.cpp,7,fn%n,c%d,100% done %s %x %n\n");
}

TEST(AssertHandler, FailedLibraryCheckIsReportedAndTheProgramGoesOn)
{
    wxAssertHandler_t previous = wxSetAssertHandler(assertHandler);
    wxAppConsole* app = wxTheApp;
    StderrCapture capture;
    // Without a current application there is nothing to queue the event for, which makes the
    // library's own check fail inside bus::post. The application and the old handler are put back
    // before the results are examined.
    wxApp::SetInstance(nullptr);
    const bool queued = bus::post(EventId::ShowUserInterface);
    wxApp::SetInstance(app);
    wxSetAssertHandler(previous);
    const std::string text = capture.text();

    EXPECT_FALSE(queued);
    EXPECT_EQ(text.rfind("assert:", 0), 0u) << text;
    EXPECT_NE(text.find("need an object to queue event for"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
}

} // namespace
