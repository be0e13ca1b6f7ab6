/*
 * Carries a host and port pair, as a bus argument or as XML text.
 */
#pragma once

#include "payloads/SerializablePayload.h"
#include <cstdint>

// A server's host and port.
class HostPortPayload : public SerializablePayload
{
public:
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString host;
    int32_t port = 0;
};
