#pragma once

#include <wx/string.h>

#include "payloads/ServerText.h"

// The keys of the configuration interface.
namespace configkey {

// At most this many levels (slashes) deep. The library's cost of creating
// nested groups grows with the square of their depth: a key of thousands of
// levels would hold the configuration lock for minutes.
constexpr int kMaxDepth = 32;

// Whether a key names a value the store can hold: not empty, not ending in
// "/" (that names a group), at most kMaxDepth levels deep, and free of
// control characters (the file's lines would break at a line break in a key).
inline bool isValueKey(const wxString& key)
{
    return !key.empty() && key.Last() != '/' && key.Freq('/') <= kMaxDepth && !servertext::hasControl(key);
}

} // namespace configkey
