#include "app/SigtermWatch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

int pipeFds[2] = {-1, -1};
std::atomic<bool> sigtermRecorded{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void onSigterm(int)
{
    const int savedErrno = errno;
    sigtermRecorded.store(true);
    const char byte = 1;
    // The pipe is non-blocking: when it is full, a wake-up is already pending.
    [[maybe_unused]] ssize_t ignored = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

class SigtermWatch::Handler : public wxEventLoopSourceHandler
{
public:
    explicit Handler(SigtermWatch* owner) : owner_(owner) {}
    void OnReadWaiting() override
    {
        if (SigtermWatch::consume() && owner_->onSigterm_)
            owner_->onSigterm_();
    }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}

private:
    SigtermWatch* owner_;
};

bool SigtermWatch::install()
{
    if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        pipeFds[0] = pipeFds[1] = -1;
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = onSigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0;
}

bool SigtermWatch::consume()
{
    if (pipeFds[0] >= 0)
    {
        char buffer[64];
        while (::read(pipeFds[0], buffer, sizeof buffer) > 0)
        {
        }
    }
    return sigtermRecorded.exchange(false);
}

int SigtermWatch::readFd() { return pipeFds[0]; }

SigtermWatch::SigtermWatch(std::function<void()> onSigterm)
    : onSigterm_(std::move(onSigterm)), handler_(new Handler(this))
{
}

SigtermWatch::~SigtermWatch() { detach(); }

bool SigtermWatch::attach(wxEventLoopBase* loop)
{
    if (source_ || !loop || readFd() < 0)
        return false;
    source_ = loop->AddSourceForFD(readFd(), handler_.get(), wxEVENT_SOURCE_INPUT);
    return source_ != nullptr;
}

void SigtermWatch::detach()
{
    delete source_; // removes it from its loop
    source_ = nullptr;
}
