#pragma once

#include <wx/object.h>

#include <cstdint>
#include <vector>

// A server's remote-execution answer, uninterpreted (RemoteExecResponse).
class RemoteExecResponse : public wxObject
{
public:
    std::vector<uint8_t> data;
    uint32_t size = 0;
};
