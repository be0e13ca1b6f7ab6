/*
 * Wires the parts together by reference; the header's declaration order, not this initializer
 * list, decides construction, so a part whose constructor uses another must stay declared below
 * it.
 */
#include "app/DeviceServices.h"

#include "payloads/Application.h"

DeviceServices::DeviceServices(Application& app, ConfigRemover& remover, DevicePasswords::StorePath passwordStorePath,
                               DeviceUse::EnsureClientDriver ensureClientDriver)
    : rules(app, records, scheduler, remover), hooks(app, remover),
      passwords(app, records, remover, std::move(passwordStorePath)), reports(records, rules, scheduler),
      use(records, rules, hooks, hookRunner, std::move(ensureClientDriver)),
      bindResults(app, records, rules, hooks, hookRunner, passwords, scheduler), stateDocument(app, records, rules),
      textReports(app, records, rules)
{
}
