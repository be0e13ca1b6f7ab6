#include "payloads/UniqueFd.h"

#include <unistd.h>

#include <cerrno>

void UniqueFd::reset(int fd) noexcept
{
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd)
    {
        // Leaves errno as the failure before it set it: the owner often goes
        // out of scope between a failed call and the line that reports it.
        const int saved = errno;
        ::close(old);
        errno = saved;
    }
}

int UniqueFd::close() noexcept
{
    const int old = release();
    return old >= 0 ? ::close(old) : 0;
}
