#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// Which auto-use rules to remove; "*" means all of them.
class ClearAutoUsePayload : public wxObject
{
public:
    wxString pattern;
};
