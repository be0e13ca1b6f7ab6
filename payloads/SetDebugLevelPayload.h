#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>
#include <array>

// Switches the debug trace on or off; marker is the "%lld" microsecond time stamp of the switch-on.
class SetDebugLevelPayload : public wxObject
{
public:
    bool on = false;
    wxString marker;
};
