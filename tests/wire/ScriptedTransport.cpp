/*
 * Plays back a queue of read steps and collects written bytes, with one programmable write
 * failure. Plain and TLS calls share read() and send(), and therefore the same queue and counters.
 * A step holding bytes is data; one without is a return value with its errno.
 */
#include "tests/wire/ScriptedTransport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zvtest {

ScriptedTransport::ScriptedTransport(Application* application, bool secure)
    : Transport(application, "scripted", 7575, secure)
{
}

void ScriptedTransport::addInput(const std::vector<uint8_t>& bytes, size_t chunk)
{
    Step step;
    step.bytes = bytes;
    step.chunk = chunk;
    input_.push_back(std::move(step));
}

void ScriptedTransport::addReadResult(int result, int error)
{
    Step step;
    step.result = result;
    step.error = error;
    input_.push_back(std::move(step));
}

void ScriptedTransport::failWrite(int call, int result, int error)
{
    failCall_ = call;
    failResult_ = result;
    failError_ = error;
}

int ScriptedTransport::read(void* buffer, size_t count)
{
    ++readCalls;
    // Used-up data steps are dropped here, since copying 0 bytes from one would look like end of
    // stream.
    while (!input_.empty() && !input_.front().bytes.empty() &&
           input_.front().offset == input_.front().bytes.size())
        input_.pop_front();
    if (input_.empty())
        return 0;
    Step& step = input_.front();
    if (step.bytes.empty())
    {
        const int result = step.result;
        errno = step.error;
        input_.pop_front();
        return result;
    }
    // With 10 bytes queued, chunk 4 and count 100, successive calls return 4, 4 and 2.
    const size_t n = std::min({count, step.chunk, step.bytes.size() - step.offset});
    std::memcpy(buffer, step.bytes.data() + step.offset, n);
    step.offset += n;
    bytesRead += n;
    return static_cast<int>(n);
}

int ScriptedTransport::send(const void* buffer, size_t count, bool more)
{
    ++writeCalls;
    // Calls count from 1, so the default failCall_ of 0 never matches. A failing call adds nothing
    // to output or moreFlags.
    if (writeCalls == failCall_)
    {
        errno = failError_;
        return failResult_;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    output.insert(output.end(), bytes, bytes + count);
    moreFlags.push_back(more);
    return static_cast<int>(count);
}

} // namespace zvtest
