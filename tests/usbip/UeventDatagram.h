#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace uevtest {

// A kernel event datagram as the kernel builds it: the header and every
// record end in NUL.
inline std::vector<uint8_t> datagram(const std::string& header, const std::vector<std::string>& records = {})
{
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.push_back(0);
    for (const std::string& r : records)
    {
        bytes.insert(bytes.end(), r.begin(), r.end());
        bytes.push_back(0);
    }
    return bytes;
}

} // namespace uevtest
