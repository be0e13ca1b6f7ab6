#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>
#include <vector>

// A server's answer to the start of remote administration, uninterpreted
// (StartServerAdminReply).
class StartServerAdminPayload : public wxObject
{
public:
    std::vector<uint8_t> data;
    uint32_t size = 0;
    uint16_t connectionId = 0;
    wxString serverName;
};
