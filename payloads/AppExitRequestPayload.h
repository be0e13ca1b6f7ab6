#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>
#include <array>

// The exit request (id 29); the event itself is the request.
class AppExitRequestPayload : public wxObject
{
public:
    bool confirmIfInUse = false;
};
