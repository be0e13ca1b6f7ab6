#pragma once

#include <wx/object.h>

#include <cstdint>
#include <vector>

// Opaque bytes to send to one connection's server as they are
// (PerformEncryptedRequest, PerformEncryptedRequestAlt). Copies own their bytes.
class EncryptedRequest : public wxObject
{
public:
    std::vector<uint8_t> data;
    uint32_t size = 0; // number of bytes of data that are sent
    int32_t connectionId = 0;
};
