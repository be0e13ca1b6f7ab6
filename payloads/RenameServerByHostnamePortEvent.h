#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// Rename the server at host and port.
class RenameServerByHostnamePortEvent : public wxObject
{
public:
    wxString hostname;
    int32_t port = 0;
    wxString serverName;
};
