#pragma once

// System error numbers as the log lines show them: "error %lu (%s)" takes
// the number and the text of one errno value. Take errno into a local first
// when anything may run between the failed call and the log line.

#include <wx/string.h>

namespace syserr {

// The number as the "%lu" of a log line.
inline unsigned long number(int error) { return static_cast<unsigned long>(error); }

// The C library's text for the number (thread-safe, unlike strerror);
// errno is left as it was.
wxString text(int error);

} // namespace syserr
