/*
 * Turns asynchronous signals into ordinary calls from the event loop. install() has to come first,
 * because it creates the process-wide pipe that the signal handler, consume() and attach() share.
 * From then on onSignal records the number and writes a byte, the loop finds the read end
 * readable, and Handler collects the number through consume() and passes it to the owner's
 * function.
 */
#include "app/SigtermWatch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

int pipeFds[2] = {-1, -1};
std::atomic<int> recordedSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free record");

extern "C" void onSignal(int signal)
{
    const int savedErrno = errno;
    // Stored before the byte is written, so that a reader woken by the byte already finds the
    // number.
    recordedSignal.store(signal);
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
        const int signal = SigtermWatch::consume();
        if (signal != 0 && owner_->onSignal_)
            owner_->onSignal_(signal);
    }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}

private:
    SigtermWatch* owner_;
};

namespace {

bool route(int signal)
{
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(signal, &action, nullptr) == 0;
}

} // namespace

bool SigtermWatch::install()
{
    if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        pipeFds[0] = pipeFds[1] = -1;
        return false;
    }
    return route(SIGTERM);
}

bool SigtermWatch::installConsoleSignals()
{
    if (pipeFds[0] < 0)
        return false;
    bool ok = true;
    for (const int signal : {SIGINT, SIGHUP})
    {
        struct sigaction current = {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        // route() stands first so that a failure for SIGINT does not keep SIGHUP from being
        // routed.
        ok = route(signal) && ok;
    }
    return ok;
}

int SigtermWatch::consume()
{
    // The pipe is emptied before the record is taken. A signal landing between the two has its
    // number returned now and leaves its byte behind, which costs one extra wake-up that gets 0.
    // In the other order its byte could be drained while its number stayed recorded with nothing
    // to wake the loop.
    if (pipeFds[0] >= 0)
    {
        char buffer[64];
        while (::read(pipeFds[0], buffer, sizeof buffer) > 0)
        {
        }
    }
    return recordedSignal.exchange(0);
}

int SigtermWatch::readFd() { return pipeFds[0]; }

SigtermWatch::SigtermWatch(std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal)), handler_(new Handler(this))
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
