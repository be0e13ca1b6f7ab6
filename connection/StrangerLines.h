#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "payloads/LogRateLimit.h"

// The log lines about connections to servers the client did not choose:
// those a multicast DNS answer offered and those that connected in to a
// reverse listener. Anyone on the network can open such connections one
// after another, and each would write its own lines (its end, a frame that
// cannot be read, a protocol version not handled, ...): a limit per
// connection does nothing when every connection is new. One StrangerLines
// is shared by every connection that one lookup or listener found, and
// lets each kind of line through at most once a second, the next one
// saying how many were left out.
//
// A connection to a server the user chose (the manual list, a rendezvous
// address) has none: its lines are written as ever. Safe to use from
// several threads.
class StrangerLines
{
public:
    // The lines a connection writes once, or a few times at most.
    enum Kind : uint64_t
    {
        kEnd,             // the stream ended or failed (receiving or sending)
        kBadFrame,        // a frame that cannot be read: the stream is given up
        kNoMemory,        // no room for a frame's message
        kConnectFailed,   // the text of a connect that failed
        kPingTimeout,     // the server stayed silent
        kShortHubInfo,    // hub information too short to be read
        kProtocolVersion, // a protocol version that is not handled
        kHeldRoom,        // a frame held shared room others need without keeping pace
        kWriteTimeout,    // the server read nothing of what was sent to it
        // A thread of the connection that cannot start: from here on, a
        // kind for each of its threads (one connection may write several).
        kNoThread,
    };

    // Nothing when a line of `kind` is to be left out now; otherwise the
    // text to append to it. Without stranger lines (a server the user
    // chose): always due, with nothing to append.
    static std::optional<std::string> due(StrangerLines* lines, Kind kind);

    // The lines that a protocol handler otherwise limits for its own
    // connection: for strangers, limited across their connections.
    LogRateLimit& handlerLines() { return handlerLines_; }

private:
    LogRateLimit lines_;
    LogRateLimit handlerLines_;
};
