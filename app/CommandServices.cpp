/*
 * Hands the owner's state and services to the command handlers, and passes a replaced driver check
 * on to both parts that use one.
 */
#include "app/CommandServices.h"

// debugEnvironment must not be moved into debug, because custom, initialised after it, still reads
// ensureClientDriver from it.
CommandServices::CommandServices(Application& app, ConnectionRecords& records, Owner owner)
    : lookups(app, std::move(owner.autoFindDefault)),
      debug(owner.debugMode, owner.debugMarker, owner.debugEnvironment),
      custom(owner.traceMessages, owner.debugEnvironment.ensureClientDriver), devices(app, records)
{
}

void CommandServices::setEnsureClientDriver(const std::function<bool()>& ensureClientDriver)
{
    debug.setEnsureClientDriver(ensureClientDriver);
    custom.setEnsureClientDriver(ensureClientDriver);
}
