// Test main: initialises GoogleTest, then the library with a console
// application object (so bus events can be queued and bound), and installs
// an assert handler that fails the running test unless it expects asserts.

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <clocale>
#include <cstdlib>

#include "app/LogThreads.h"
#include "tests/support/AssertCapture.h"

namespace {

class TestApp : public wxAppConsole
{
public:
    bool OnInit() override { return true; }
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    setenv("LANG", "C.UTF-8", 0);
    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv))
        return 2;
    wxTheApp->CallOnInit();
    wxSetAssertHandler(&zvtest::testAssertHandler);
    // Log records of the program go to standard error during tests.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    prepareLogForThreads();
    int result = RUN_ALL_TESTS();
    wxLog::FlushActive();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
