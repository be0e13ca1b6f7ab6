/*
 * Turns lookup switches into a stored setting plus one control event per affected lookup. The
 * toggles go through flip, which writes the setting before postControl announces the change.
 */
#include "app/LookupSwitches.h"

#include "payloads/Application.h"
#include "payloads/Bus.h"
#include "payloads/LookupStateControlEvent.h"

namespace {

const char kAutoFind[] = "/General/AutoFind";

} // namespace

LookupSwitches::LookupSwitches(Application& app, AutoFindDefault autoFindDefault)
    : app_(app), autoFindDefault_(std::move(autoFindDefault))
{
}

void LookupSwitches::handleToggleAutoFind()
{
    // Without a default callback auto-find counts as on, so the first toggle of an unset key stops
    // both lookups.
    flip(kAutoFind, autoFindDefault_ ? autoFindDefault_() : true, {"Bonjour", "Bonjour SSL"});
}

void LookupSwitches::handleToggleReverseLookup()
{
    flip("/General/ReverseLookup", false, {"Reverse"});
}

void LookupSwitches::handleToggleSSLReverseLookup()
{
    flip("/General/SSLReverseLookup", false, {"SSLReverse"});
}

void LookupSwitches::handleAutoFindOff()
{
    app_.writeBool(kAutoFind, false);
    postControl({"Bonjour", "Bonjour SSL"}, LookupControlAction::Stop);
}

void LookupSwitches::flip(const wxString& key, bool defaultValue, std::initializer_list<const char*> lookupNames)
{
    // The old value decides both steps: if it was true, false is stored and Stop is posted; if
    // false, true and Start.
    const bool wasOn = app_.readBool(key, defaultValue);
    app_.writeBool(key, !wasOn);
    postControl(lookupNames, wasOn ? LookupControlAction::Stop : LookupControlAction::Start);
}

void LookupSwitches::postControl(std::initializer_list<const char*> lookupNames, int action)
{
    for (const char* name : lookupNames)
    {
        LookupStateControlEvent control;
        control.lookupName = name;
        control.action = action;
        bus::postPayload(EventId::LookupStateControl, control);
    }
}
