#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <condition_variable>
#include <mutex>

class ListenFor;

// Where one channel thread waits for the main thread's answer to one
// request. The channel thread owns it (it lives on that thread's stack for
// the request's duration); the main thread only fills it in.
class SyncClass : public wxObject
{
public:
    wxString response;               // the answer; guarded by mutex
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;                // guarded by mutex
    ListenFor* listenFor = nullptr;   // waiter registered by the request handler, set before done
};
