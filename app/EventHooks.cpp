/*
 * Maps a moment of a device's use to the shell commands configured for it, and stores or deletes
 * such settings. Lookup builds the candidate keys from the device's ids, address and server part,
 * then reads them from the most specific down. The names built here are the stored setting names,
 * so changing their format would leave existing hooks unfound.
 */
#include "app/EventHooks.h"

#include "app/ConfigRemover.h"
#include "payloads/Application.h"
#include "payloads/DeviceEvent.h"
#include "payloads/ServerText.h"

EventHooks::EventHooks(Application& app, ConfigRemover& remover) : app_(app), remover_(remover)
{
}

wxString EventHooks::eventName(HookEvent event)
{
    switch (event)
    {
    case HookEvent::BeforeBind:
        return "onClientBeforeBind";
    case HookEvent::AfterBind:
        return "onClientAfterBind";
    case HookEvent::BeforeUnbind:
        return "onClientBeforeUnbind";
    case HookEvent::AfterUnbind:
        return "onClientAfterUnbind";
    }
    return "";
}

std::array<wxString, 3> EventHooks::keys(HookEvent event, const DeviceEvent& device, const wxString& serverPart)
{
    const wxString name = eventName(event);
    const unsigned vendor = device.idVendor;
    const unsigned product = device.idProduct;
    const bool serverFits = !serverPart.Contains("/") && !servertext::hasControl(serverPart);
    // Ids are padded to four hex digits: vendor 0x1a and product 0x2b before a bind give
    // "/Events/onClientBeforeBind.001a.002b".
    return {
        serverFits ? wxString::Format("/Events/%s.%04x.%04x.%u.%s", name, vendor, product, device.address, serverPart)
                   : wxString(),
        wxString::Format("/Events/%s.%04x.%04x", name, vendor, product),
        serverFits ? wxString::Format("/Events/%s.%s", name, serverPart) : wxString(),
    };
}

std::vector<HookCommand> EventHooks::commandsFor(HookEvent event, const DeviceEvent& device,
                                                 const wxString& serverPart)
{
    std::vector<HookCommand> commands;
    for (const wxString& key : keys(event, device, serverPart))
    {
        wxString command;
        if (key.empty() || !app_.readString(key, &command))
            continue;
        commands.push_back(HookCommand{key, command});
        // The break follows the first key that exists, even one with an empty value, so an empty
        // specific hook hides the broader ones.
        if (event != HookEvent::BeforeBind)
            break;
    }
    return commands;
}

void EventHooks::handleSetConfigEntry(const wxString& text)
{
    // The first "=" splits the text, so the value may contain more: "A=b=c" stores "b=c" under
    // "A".
    const int equals = text.Find('=');
    if (equals == wxNOT_FOUND)
        return;
    const wxString name = text.Left(equals);
    const wxString value = text.Mid(equals + 1);
    // Upper is used for the test only; the key keeps the case it was given.
    const wxString key = name.Upper().StartsWith("ONCLIENT") ? "/Events/" + name : name;
    if (value == "REMOVE")
        remover_.deleteEntry(key, false);
    else
        app_.writeString(key, value);
}
