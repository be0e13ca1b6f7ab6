#pragma once

#include <wx/string.h>

#include <array>
#include <vector>

#include "app/HookRunner.h"

class Application;
class ConfigRemover;
class DeviceEvent;

// The four moments of a device's use to which a shell command can be tied.
enum class HookEvent
{
    BeforeBind,
    AfterBind,
    BeforeUnbind,
    AfterUnbind,
};

// Event hooks: shell commands stored under /Events, keyed by the moment and
// by how narrowly the device is named:
//   /Events/<event>.<vendor>.<product>.<address>.<server>   (ids as %04x)
//   /Events/<event>.<vendor>.<product>
//   /Events/<event>.<server>
// Before a bind every existing key runs, most specific first; at the other
// moments only the most specific existing key runs.
class EventHooks
{
public:
    EventHooks(Application& app, ConfigRemover& remover);

    static wxString eventName(HookEvent event);
    // The three keys of an event for a device, most specific first. A key
    // that would hold a server part with a "/" or a control character is
    // left empty: the settings read "/" as a level, so that server's text
    // would name another setting, and a line break would break the settings
    // file's lines. No hook can be set for such a server (DeviceCommands
    // refuses it with an error line), so nothing is logged here.
    static std::array<wxString, 3> keys(HookEvent event, const DeviceEvent& device, const wxString& serverPart);
    // The commands that the event runs for the device (a key exists whatever
    // its value; an empty value is an empty command).
    std::vector<HookCommand> commandsFor(HookEvent event, const DeviceEvent& device, const wxString& serverPart);

    // Bus handler of SetConfigEntry: "KEY=VALUE" stores VALUE under KEY
    // (under /Events/ when KEY begins with "ONCLIENT" in any case); the value
    // "REMOVE" deletes the entry instead. A text without "=" is ignored.
    void handleSetConfigEntry(const wxString& text);

private:
    Application& app_;
    ConfigRemover& remover_;
};
