#pragma once

#include <wx/string.h>

// How a `control` reply maps to the process exit code: 1 for a reply that
// begins "FAILED", 2 for one that begins "ERROR" (case-sensitive prefix
// tests on the whole reply), 0 otherwise.
int exitCodeForReply(const wxString& reply);
