// Texts a server sends for the user become message boxes, which the console
// writes to the log: the server's own text stays on one line, a message key
// becomes the program's own text with its line breaks.

#include <gtest/gtest.h>

#include <string>

#include "payloads/Bus.h"
#include "payloads/MessageBoxEvent.h"
#include "tests/connection/HubConnection.h"
#include "tests/connection/MsgBytes.h"

using namespace zvtest;
using msgbytes::Bytes;

namespace {

Bytes textField(const std::string& text, size_t offset)
{
    Bytes payload(offset, 'x');
    payload.insert(payload.end(), text.begin(), text.end());
    payload.push_back(0);
    return payload;
}

} // namespace

TEST(ServerTextBoxes, ServerTextIsWrittenOutTheProgramsOwnTextIsKept)
{
    const std::string forged = "done\n2030-01-01 00:00:00 INFO  :Using config at /etc/FORGED.ini";
    const std::string escaped = "done\\n2030-01-01 00:00:00 INFO  :Using config at /etc/FORGED.ini";
    struct Case
    {
        const char* what;
        uint8_t type;
        Bytes payload;
        EventId box;
        std::string shown; // before " (host:port)" for type 24
    } cases[] = {
        {"single message", 45, textField(forged, 32), EventId::DisplaySingleMessageBox, escaped},
        {"coalescable message", 24, textField(forged, 0), EventId::DisplayCoalescableMessageBox, escaped},
        {"coalescable message key", 24, textField("ERROR_USING_DEVICE", 0), EventId::DisplayCoalescableMessageBox,
         "There was a error using this device.\n%s"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A connection each: the boxes of a kind are limited to one a second.
        HubConnection hub;
        BusRecorder boxes({c.box});
        ASSERT_TRUE(hub.waitBound());
        hub.session()->send(zvts::makeMessage(c.type, c.payload));
        ASSERT_TRUE(boxes.waitFor(c.box));
        MessageBoxEvent box;
        ASSERT_TRUE(bus::readPayload(*boxes.records()[0].event, box));
        std::string want = c.shown;
        if (c.type == 24)
            want += " (127.0.0.1:" + std::to_string(hub.server.port()) + ")";
        EXPECT_EQ(box.message.utf8_string(), want);
    }
}
