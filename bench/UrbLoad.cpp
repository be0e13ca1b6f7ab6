/*
 * Drives one device with a sliding window of requests and measures throughput, failures and
 * latency. run() fills the window, then takes replies strictly in submission order, sending a new
 * request after each one until the count is reached. Result turns the collected figures into rates
 * and percentiles.
 */
#include "bench/UrbLoad.h"

#include <algorithm>
#include <chrono>
#include <deque>

using Clock = std::chrono::steady_clock;

double UrbLoad::Result::percentileUs(double p) const
{
    if (roundTripUs.empty())
        return 0;
    std::vector<double> sorted = roundTripUs;
    std::sort(sorted.begin(), sorted.end());
    // Rounds to the nearest rank: with 5 samples, p = 99 gives 0.99 * 4 + 0.5 = 4.46, so index 4,
    // the largest. The min keeps a p above 100 inside the vector.
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p / 100.0 * (sorted.size() - 1) + 0.5));
    return sorted[index];
}

// `requests` must not be empty, and must stay unchanged during the run because the window keeps
// pointers into it.
UrbLoad::Result UrbLoad::run(fakekernel::KernelPort& port, const std::vector<fakekernel::Submit>& requests,
                             uint32_t depth, uint64_t count, bool timeEach)
{
    struct InFlight
    {
        uint32_t seqnum;
        const fakekernel::Submit* request;
        Clock::time_point start;
    };
    Result result;
    if (timeEach)
        result.roundTripUs.reserve(count);
    std::deque<InFlight> inFlight;
    uint64_t submitted = 0;
    auto fail = [&](const std::string& text) {
        if (result.failures++ == 0)
            result.firstFailure = text;
    };
    auto submitNext = [&]() -> bool {
        const fakekernel::Submit& request = requests[submitted % requests.size()];
        const Clock::time_point start = Clock::now();
        const uint32_t seqnum = port.submit(request);
        if (!seqnum)
        {
            fail("submit failed (connection gone)");
            return false;
        }
        inFlight.push_back({seqnum, &request, start});
        ++submitted;
        return true;
    };

    const Clock::time_point begin = Clock::now();
    while (submitted < count && inFlight.size() < depth)
        if (!submitNext())
            break;
    fakekernel::Reply reply;
    while (!inFlight.empty())
    {
        const InFlight front = inFlight.front();
        inFlight.pop_front();
        // A timeout ends the run and abandons the rest of the window; the wait still counts in
        // `seconds`.
        if (!port.takeReply(front.seqnum, &reply, std::chrono::seconds(30)))
        {
            fail("no reply to " + std::to_string(front.seqnum) + " within 30 s");
            break;
        }
        // The time runs until the reply is collected here, so one that overtook an older request
        // includes the wait for that one.
        const Clock::time_point end = Clock::now();
        if (timeEach)
            result.roundTripUs.push_back(std::chrono::duration<double, std::micro>(end - front.start).count());
        const fakekernel::Submit& request = *front.request;
        const uint32_t expected = request.direction == 0 ? static_cast<uint32_t>(request.out.size()) : request.length;
        // A bad reply counts as a failure but still adds to urbs and bytes, and the run goes on.
        if (reply.status != 0 || reply.actualLength != expected ||
            (request.direction == 1 && reply.data.size() != expected))
            fail("reply " + std::to_string(front.seqnum) + ": status " + std::to_string(reply.status) +
                 ", actual length " + std::to_string(reply.actualLength) + " of " + std::to_string(expected));
        ++result.urbs;
        result.bytes += reply.actualLength;
        if (submitted < count && !submitNext())
            break;
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return result;
}
