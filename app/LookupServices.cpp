/*
 * Builds the connection manager's list of lookup services and hands over ownership of it. The two
 * listeners are started here if their settings are on, while the other services are only
 * constructed.
 */
#include "app/LookupServices.h"

#include "lookup/ManualLookupService.h"
#include "lookup/RendaloLookupService.h"
#include "lookup/ReverseLookupService.h"
#include "lookup/SSLReverseLookupService.h"
#include "payloads/Application.h"

ConnectionManager::Finders makeLookupServices(Application* application, ConnectionManager& manager,
                                              const LiteLookupService::AutoFindDefault& autoFindDefault)
{
    ConnectionManager::Finders services;
    services.push_back(
        std::make_unique<LiteLookupService>(application, "Bonjour", "Bonjour", "_zvusb._tcp", autoFindDefault));
    services.push_back(std::make_unique<LiteLookupService>(application, "Bonjour SSL", "Bonjour SSL", "_ssl_zvusb._tcp",
                                                           autoFindDefault));
    services.push_back(std::make_unique<ManualLookupService>(application));
    auto reverse = std::make_unique<ReverseLookupService>(application);
    // The setting defaults to off. The start comes before the move into the list, which leaves the
    // local pointer empty.
    if (application->readBool("/General/ReverseLookup", false))
        reverse->start();
    services.push_back(std::move(reverse));
    auto sslReverse = std::make_unique<SSLReverseLookupService>(application);
    if (application->readBool("/General/SSLReverseLookup", false))
        sslReverse->start();
    services.push_back(std::move(sslReverse));
    // The callback holds a reference to the manager, so the manager must outlive this service.
    services.push_back(std::make_unique<RendaloLookupService>(
        application, [&manager](const std::array<uint8_t, 16>& id) { return manager.hasRendaloConnection(id); }));
    return services;
}
