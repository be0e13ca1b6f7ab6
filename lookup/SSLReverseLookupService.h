#pragma once

#include "lookup/LookupService.h"

// TLS listener for servers that connect in on /General/SSLReverseLookupPort.
// For now it only takes part in the lookup control and the shutdown; it
// listens nowhere.
class SSLReverseLookupService : public LookupService
{
public:
    explicit SSLReverseLookupService(Application* application)
        : LookupService(application, "SSLReverse", "SSL Reverse Lookup")
    {
    }

    void start() override {}
    void stop() override {}
    void restart() override {}
};
