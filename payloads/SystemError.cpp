#include "payloads/SystemError.h"

#include <cstring>

namespace syserr {

wxString text(int error)
{
    char buffer[256];
    // The GNU strerror_r: returns either its own static text or the buffer.
    const char* message = strerror_r(error, buffer, sizeof(buffer));
    return wxString::FromUTF8(message);
}

} // namespace syserr
