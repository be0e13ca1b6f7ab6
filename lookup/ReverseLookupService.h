#pragma once

#include "lookup/ReverseListenerService.h"

// The plain listener for servers that connect in, on
// /General/ReverseLookupPort (7573). The connection manager starts it when
// /General/ReverseLookup is on.
class ReverseLookupService : public ReverseListenerService
{
public:
    explicit ReverseLookupService(Application* application, Options options = {})
        : ReverseListenerService(application, "Reverse", "Reverse Lookup", "/General/ReverseLookupPort", 7573, false,
                                 std::move(options))
    {
    }
};
