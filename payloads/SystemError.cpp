#include "payloads/SystemError.h"

#include <cerrno>
#include <cstring>

namespace syserr {

wxString text(int error)
{
    const int saved = errno; // so the caller may read errno again in the same line
    char buffer[256];
    // The GNU strerror_r: returns either its own static text or the buffer.
    const char* message = strerror_r(error, buffer, sizeof(buffer));
    const wxString text = wxString::FromUTF8(message);
    errno = saved;
    return text;
}

} // namespace syserr
