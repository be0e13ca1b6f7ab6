#include "app/DeviceServices.h"

#include "app/Application.h"

DeviceServices::DeviceServices(Application& app, ConfigRemover& remover,
                               DevicePasswords::StorePath passwordStorePath)
    : rules(app, records, scheduler, remover), hooks(app, remover),
      passwords(app, records, remover, std::move(passwordStorePath)), reports(records, rules, scheduler),
      use(records, rules, hooks, hookRunner, [&app] { return app.getClientDriver() != nullptr; }),
      bindResults(app, records, rules, hooks, hookRunner, passwords, scheduler),
      stateDocument(app, records, rules), textReports(app, records, rules)
{
}
