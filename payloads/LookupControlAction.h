#pragma once

// Values of LookupStateControlEvent::action (an int); any other value is
// ignored by every lookup service.
struct LookupControlAction
{
    enum : int
    {
        Start = 0,
        Stop = 1,
        Restart = 2,
    };
};
