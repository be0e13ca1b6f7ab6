#pragma once
// TEMPORARY: declarations of foundation helpers that are not on main yet
// (payloads/AddressText.h, app/AppGlobals.h). Removed when they land.
#include <wx/string.h>
void splitHostPort(const wxString& text, wxString& host, int& port);
bool isRendaloAddress(const wxString& text);
wxString getAppDisplayName();
