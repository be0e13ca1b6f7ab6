#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>
#include <condition_variable>
#include <mutex>

// The key-password request (id 82): the asker waits on its own mutex and condition until done is set.
class GetPasswordPayload : public wxObject
{
public:
    wxString prompt;
    std::mutex* mutex = nullptr;
    std::condition_variable* condition = nullptr;
    bool* done = nullptr;
    wxString* password = nullptr;
};
