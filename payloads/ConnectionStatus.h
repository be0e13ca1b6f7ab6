#pragma once

// Values of Connection::state and ConnectionEvent::state (an int).
struct ConnectionStatus
{
    enum : int
    {
        New = -2,
        Connecting = 4,
        Started = 1,
        Bound = 2, // a flag or-ed into Started, giving 3
        Closed = 8,
    };
};
