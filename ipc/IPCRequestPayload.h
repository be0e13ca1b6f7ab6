#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class SyncClass;

// The payload of EventId::IPCRequest: one request text and where its
// channel thread waits for the answer. Copies share the SyncClass, which
// belongs to the waiting thread. `ticket` names the request in the IPC
// server's table of pending requests, so an event that outlives its
// request (answered at stop) is recognised and ignored.
class IPCRequestPayload : public wxObject
{
public:
    IPCRequestPayload() = default;
    IPCRequestPayload(SyncClass* syncClass, const wxString& text, uint64_t number)
        : sync(syncClass), request(text.Clone()), ticket(number) {}
    IPCRequestPayload(const IPCRequestPayload& other)
        : wxObject(), sync(other.sync), request(other.request.Clone()), ticket(other.ticket) {}
    IPCRequestPayload& operator=(const IPCRequestPayload& other)
    {
        sync = other.sync;
        request = other.request.Clone();
        ticket = other.ticket;
        return *this;
    }

    SyncClass* sync = nullptr;
    wxString request;
    uint64_t ticket = 0;
};
