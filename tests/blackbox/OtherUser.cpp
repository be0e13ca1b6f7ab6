/*
 * Forks children that give up root before running a callback: run() waits for one and turns its
 * exit status into the result, while startLoop() leaves one repeating until stop() kills it,
 * counting rounds in shared memory.
 */
#include "tests/blackbox/OtherUser.h"

#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zvtest {

namespace {

bool dropRights()
{
    const gid_t group = kAttackerId;
    // The user id goes last, because changing groups needs the root rights that setresuid gives
    // up.
    return ::setgroups(1, &group) == 0 && ::setresgid(kAttackerId, kAttackerId, kAttackerId) == 0 &&
           ::setresuid(kAttackerId, kAttackerId, kAttackerId) == 0 && ::geteuid() == kAttackerId;
}

} // namespace

bool OtherUser::run(const std::function<bool()>& work)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    // _exit skips the exit handlers and stdio buffers inherited from the parent.
    if (pid == 0)
        ::_exit(dropRights() && work() ? 0 : 1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
    {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool OtherUser::startLoop(const std::function<void()>& step)
{
    // With a private mapping the child's increments would never reach the parent.
    void* shared = ::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        return false;
    steps_ = static_cast<volatile long*>(shared);
    *steps_ = 0;
    pid_ = ::fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0)
    {
        if (!dropRights())
            ::_exit(1);
        for (;;)
        {
            step();
            *steps_ = *steps_ + 1;
        }
    }
    return true;
}

long OtherUser::steps() const { return steps_ ? *steps_ : 0; }

void OtherUser::stop()
{
    if (pid_ > 0)
    {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

OtherUser::~OtherUser()
{
    stop();
    // stop() leaves the mapping in place, so steps() stays readable until here.
    if (steps_)
        ::munmap(const_cast<long*>(steps_), sizeof(long));
}

} // namespace zvtest
