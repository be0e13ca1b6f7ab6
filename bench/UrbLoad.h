#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fakekernel/KernelPort.h"

// Keeps `depth` requests in flight on one device of the fake kernel until
// `count` have been answered; the requests are taken in turn from
// `requests`. Checks every reply (status 0, the whole length moved, IN
// data of the expected length) and times each round trip.
struct UrbLoad
{
    struct Result
    {
        uint64_t urbs = 0;
        uint64_t bytes = 0;   // data moved (IN and OUT)
        double seconds = 0;
        uint64_t failures = 0;
        std::string firstFailure;
        std::vector<double> roundTripUs; // one per URB when asked for

        double urbsPerSecond() const { return seconds > 0 ? urbs / seconds : 0; }
        double megabytesPerSecond() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
        // The p-th percentile (0..100) of the round trips.
        double percentileUs(double p) const;
    };

    static Result run(fakekernel::KernelPort& port, const std::vector<fakekernel::Submit>& requests, uint32_t depth,
                      uint64_t count, bool timeEach);
};
