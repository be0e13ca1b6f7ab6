#pragma once

#include "lookup/ReverseListenerService.h"

// The TLS listener for servers that connect in, on
// /General/SSLReverseLookupPort (7572); this client is the TLS client on the
// accepted socket and checks the server's certificate against its CA file.
// The connection manager starts it when /General/SSLReverseLookup is on.
class SSLReverseLookupService : public ReverseListenerService
{
public:
    explicit SSLReverseLookupService(Application* application, Options options = {})
        : ReverseListenerService(application, "SSLReverse", "SSL Reverse Lookup", "/General/SSLReverseLookupPort",
                                 7572, true, std::move(options))
    {
    }
};
