#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// A message for the user (ids 27, 28); the console controller writes it to the log.
class MessageBoxEvent : public wxObject
{
public:
    MessageBoxEvent() = default;
    MessageBoxEvent(const wxString& text, int boxStyle) : message(text), style(boxStyle) {}

    wxString message;
    int32_t style = 0;
};
