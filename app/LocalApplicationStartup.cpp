// Start-up: the command line and the start-up sequence. Only the first step
// of the sequence is in place yet (the library's own OnInit, which parses the
// command line); until the rest is, the program ends right after it.
#include "app/LocalApplication.h"

void LocalApplication::OnInitCmdLine(wxCmdLineParser&)
{
}

bool LocalApplication::OnCmdLineParsed(wxCmdLineParser&)
{
    return true;
}

bool LocalApplication::OnInitImpl()
{
    // The library's OnInit, not ours: a qualified call, so no recursion.
    if (!appObject->wxAppConsoleBase::OnInit())
        return false;
    return false;
}
