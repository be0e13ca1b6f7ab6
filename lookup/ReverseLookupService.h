#pragma once

#include "lookup/LookupService.h"

// Listener for servers that connect in on /General/ReverseLookupPort. For
// now it only takes part in the lookup control and the shutdown; it listens
// nowhere.
class ReverseLookupService : public LookupService
{
public:
    explicit ReverseLookupService(Application* application)
        : LookupService(application, "Reverse", "Reverse Lookup")
    {
    }

    void start() override {}
    void stop() override {}
    void restart() override {}
};
