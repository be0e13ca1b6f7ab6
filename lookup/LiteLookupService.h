#pragma once

#include "lookup/LookupService.h"

// Multicast DNS lookup of one service type ("Bonjour" for the plain servers,
// "Bonjour SSL" for the TLS ones). For now it only takes part in the
// lookup control and the shutdown; it finds nothing.
class LiteLookupService : public LookupService
{
public:
    LiteLookupService(Application* application, const wxString& name, const wxString& description,
                      const wxString& serviceType)
        : LookupService(application, name, description), serviceType_(serviceType)
    {
    }

    void start() override {}
    void stop() override {}
    void restart() override {}

    const wxString& getServiceType() const { return serviceType_; }

private:
    const wxString serviceType_;
};
