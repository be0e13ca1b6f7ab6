/*
 * Touches wxLog once from a joined thread, then flushes here.
 */
#include "app/LogThreads.h"

#include <wx/log.h>

#include <thread>

void prepareLogForThreads()
{
    std::thread([] { (void)wxLog::IsLevelEnabled(wxLOG_Info, wxString()); }).join();
    wxLog::FlushActive();
}
