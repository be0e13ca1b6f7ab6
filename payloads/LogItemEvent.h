#pragma once

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

// One log record announced on the bus (LogItemAdded) by the memory sink.
class LogItemEvent : public wxObject
{
public:
    wxLogLevel level = 0;
    wxString message;
    wxLogRecordInfo info;
};
