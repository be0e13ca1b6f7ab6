#pragma once

#include <wx/event.h>

namespace zvtest {

// Writes every message box to the log as one message-level line, as the
// console controller does, for tests below the control interface; passes
// the event on.
class MessageBoxLog
{
public:
    MessageBoxLog();
    ~MessageBoxLog();
    MessageBoxLog(const MessageBoxLog&) = delete;
    MessageBoxLog& operator=(const MessageBoxLog&) = delete;

private:
    void handle(wxThreadEvent& event);
};

} // namespace zvtest
