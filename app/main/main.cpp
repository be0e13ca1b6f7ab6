// Program entry: prepares the process-wide pieces, then hands over to the
// library's console entry point, which builds the application object through
// wxCreateApp and runs start-up, the event loop and the exit.

#include <wx/app.h>
#include <wx/init.h>

#include <cstdlib>
#include <ctime>

#include "app/AllocatorSettings.h"
#include "app/AppGlobals.h"
#include "app/AssertHandler.h"
#include "app/ConsoleApplication.h"
#include "ipc/IPCPaths.h"
#include "usbip/LinuxKernelSide.h"

// The application factory the library calls. Builds nothing unless main runs
// the program.
wxAppConsole* wxCreateApp()
{
    wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "zvclient");
    if (!mainEntered)
        return nullptr;
    return new ConsoleApplication;
}

wxAppInitializer wxTheAppInitializer(reinterpret_cast<wxAppInitializerFunction>(wxCreateApp));

int main(int argc, char** argv)
{
    // Before any thread starts: the allocator's pools are made as threads
    // first allocate.
    allocator::giveFreedMemoryBack();
    wxSetAssertHandler(assertHandler);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    LinuxKernelSide kernel;
    initIPCPaths(kernel);
    mainEntered = true;
    wxEntry(argc, argv);
    return exitCode;
}
