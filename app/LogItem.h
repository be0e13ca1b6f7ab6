#pragma once

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

// One record kept by the memory log sink.
class LogItem : public wxObject
{
public:
    wxLogLevel level = 0;
    wxString message;
    wxLogRecordInfo info;
};
