#pragma once

#include "lookup/LookupService.h"

// Servers reached through the Rendalo rendezvous service. For now it only
// takes part in the lookup control and the shutdown; it reaches nothing.
class RendaloLookupService : public LookupService
{
public:
    explicit RendaloLookupService(Application* application)
        : LookupService(application, "Rendalo Lookup", "Easily finds USB servers wherever they are")
    {
    }

    void start() override {}
    void stop() override {}
    void restart() override {}
};
