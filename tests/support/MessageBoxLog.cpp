/*
 * Listens on the bus for both kinds of message box event for as long as the object lives, and logs
 * the message of each payload it can read.
 */
#include "tests/support/MessageBoxLog.h"

#include <wx/log.h>

#include "payloads/Bus.h"
#include "payloads/MessageBoxEvent.h"

namespace zvtest {

MessageBoxLog::MessageBoxLog()
{
    bus::bind(EventId::DisplayCoalescableMessageBox, &MessageBoxLog::handle, this);
    bus::bind(EventId::DisplaySingleMessageBox, &MessageBoxLog::handle, this);
}

MessageBoxLog::~MessageBoxLog()
{
    // Must mirror the constructor's bindings, or the bus would keep a handler on a destroyed
    // object.
    bus::unbind(EventId::DisplayCoalescableMessageBox, &MessageBoxLog::handle, this);
    bus::unbind(EventId::DisplaySingleMessageBox, &MessageBoxLog::handle, this);
}

void MessageBoxLog::handle(wxThreadEvent& event)
{
    MessageBoxEvent box;
    if (bus::readPayload(event, box))
        wxLogMessage("%s", box.message);
    event.Skip();
}

} // namespace zvtest
