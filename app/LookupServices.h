#pragma once

#include "connection/ConnectionManager.h"
#include "lookup/LiteLookupService.h"

class Application;

// The program's lookup services for a connection manager, in this order:
// the two multicast DNS lookups ("Bonjour" and "Bonjour SSL", started when
// /General/AutoFind is on), the manual list, the reverse and the TLS
// reverse listener (started when their settings are on) and the rendezvous
// service, which asks the manager whether a server's own connection already
// carries a rendezvous id.
ConnectionManager::Finders makeLookupServices(Application* application, ConnectionManager& manager,
                                              const LiteLookupService::AutoFindDefault& autoFindDefault);
