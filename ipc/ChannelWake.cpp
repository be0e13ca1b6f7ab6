/*
 * Lets a thread wait on its own descriptor and on a stop signal in one poll. signal adds to an
 * eventfd counter that nothing here reads back, so the descriptor stays readable until it is
 * closed and later wakeable waits return at once too.
 */
#include "ipc/ChannelWake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool ChannelWake::open()
{
    fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd_.valid();
}

void ChannelWake::signal()
{
    if (fd_)
    {
        uint64_t one = 1;
        ssize_t n = write(fd_.get(), &one, sizeof one);
        (void)n;
    }
}

int ChannelWake::waitFor(int fd, short events, int timeoutMs, bool wakeable) const
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;)
    {
        struct pollfd fds[2] = {{fd, events, 0}, {fd_.get(), POLLIN, 0}};
        int count = wakeable && fd_ ? 2 : 1;
        int r = poll(fds, count, timeoutMs < 0 ? -1 : remainingMs(deadline));
        if (r < 0)
        {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // The wake is tested first, so it wins over a descriptor that is ready at the same time.
        if (count == 2 && fds[1].revents)
            return -1;
        if (r == 0)
            return 0;
        if (fds[0].revents)
            return 1;
    }
}
