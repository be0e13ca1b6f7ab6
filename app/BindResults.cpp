/*
 * Acts on the server's answers to requests to use or release a device. A success runs hooks and
 * saves the password that worked; a failure may schedule a retry, switch rules off, show an error
 * or move on to the password step. That step sends a saved password once and notes it in
 * presavedPasswordSends, and the next answer takes the note away, which tells a refused password
 * from a first demand for one. Records are read under their lock, and hook commands gathered there
 * are run after it is released.
 */
#include "app/BindResults.h"

#include <wx/defs.h>
#include <wx/log.h>

#include <algorithm>

#include "app/AutoUseRules.h"
#include "app/DevicePasswords.h"
#include "app/EventHooks.h"
#include "app/HookRunner.h"
#include "app/UseScheduler.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/Application.h"
#include "payloads/Bus.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/RequestDevicePasswordPayload.h"
#include "payloads/ServerText.h"
#include "payloads/Translation.h"

namespace {

// The failure text, with no details to put in its place holder.
wxString errorUsingDeviceText()
{
    wxString text = translate("ERROR_USING_DEVICE");
    text.Replace("%s", "");
    return text;
}

} // namespace

BindResults::BindResults(Application& app, ConnectionRecords& records, AutoUseRules& rules, EventHooks& hooks,
                         HookRunner& runner, DevicePasswords& passwords, UseScheduler& scheduler)
    : app_(app), records_(records), rules_(rules), hooks_(hooks), runner_(runner), passwords_(passwords),
      scheduler_(scheduler)
{
}

// Shows nothing when serverLineDue gives no note for this connection and kind, so a server that
// repeats an error cannot fill the screen with boxes. A note that is given is added to the
// message.
void BindResults::showError(uint16_t connectionId, ServerLine kind, const wxString& message)
{
    if (const auto note = records_.serverLineDue(connectionId, kind))
        bus::postPayload(EventId::DisplayCoalescableMessageBox,
                         MessageBoxEvent(message + wxString(*note), wxOK | wxICON_ERROR));
}

void BindResults::handleBindAck(uint32_t address, uint16_t connectionId, int result)
{
    // The final answer ends a request the server left pending: the device
    // is not asked for again when it shows free.
    ConnectionRecords::takeFirst(records_.pendingBinds, address, connectionId);
    // Only 0 is a success; every other result goes the way of a failure.
    if (result == 0)
        handleBindSucceeded(address, connectionId);
    else
        handleBindAckFailed(address, connectionId, result);
}

void BindResults::handleBindSucceeded(uint32_t address, uint16_t connectionId)
{
    if (address == 0)
        return;
    // Any answer ends the wait for an answer to a password sent on our own.
    ConnectionRecords::takeFirst(records_.presavedPasswordSends, address, connectionId);

    // Filled while the device record is locked and run after the block, so that the records are
    // not held while the commands are started.
    std::vector<HookCommand> commands;
    {
        auto locked = records_.lock();
        ConnectionState* state = nullptr;
        const DeviceEvent* device = locked.findDevice(connectionId, address, &state);
        const wxString serverPart = state ? records_.serverPartOf(*state->connection) : wxString();
        if (device)
            commands = hooks_.commandsFor(HookEvent::AfterBind, *device, serverPart);

        // The password is saved only now because this answer shows that it worked. For server part
        // "S1" and address 3 it is stored under "S1.3". The entry is removed even when there is no
        // server part to save it under, so it cannot be taken for a later attempt.
        auto& pending = records_.pendingPasswords;
        for (auto it = pending.begin(); it != pending.end(); ++it)
        {
            if (it->address != address || it->connectionId != connectionId)
                continue;
            if (state && !serverPart.empty())
                passwords_.savePresavedPassword(wxString::Format("%s.%u", serverPart, address), it->password);
            pending.erase(it);
            // The loop must end here: erasing has made the iterator invalid.
            break;
        }
    }
    runner_.run(std::move(commands));
}

void BindResults::handleBindAckFailed(uint32_t address, uint16_t connectionId, int result)
{
    if (address == 0)
    {
        // Address 0 names no device, so there are no rules or passwords to look up, and the same
        // error is shown whatever the result.
        showError(connectionId, ServerLine::ErrorUsingDevice, errorUsingDeviceText());
        return;
    }
    // Taken before any branch, so that the note is used up by this answer even when the retry
    // below returns early. Left behind, it would make a later demand for a password look like a
    // refusal.
    const bool answersSentPassword =
        ConnectionRecords::takeFirst(records_.presavedPasswordSends, address, connectionId);

    bool found = false;
    bool serverOrAllRuleOn = false;
    wxString host, product;
    {
        auto locked = records_.lock();
        ConnectionState* state = nullptr;
        const DeviceEvent* device = locked.findDevice(connectionId, address, &state);
        if (device)
        {
            found = true;
            const ConnectionEvent& connection = *state->connection;
            host = connection.host;
            product = device->product;
            const wxString serverPart = records_.serverPartOf(connection);
            const RuleValues values = rules_.read(serverPart, *device);
            // Remembered for the switch below, which runs after the lock is released and the rule
            // values are gone.
            serverOrAllRuleOn = AutoUseRules::isOn(values.server) || AutoUseRules::isOn(values.all);
            if (values.anyOn())
            {
                // Result 1 is tried again as long as any rule is on. The rules stay on and no
                // error box is shown, as the early return passes over both.
                if (result == 1)
                {
                    long delay = AutoUseRules::toNumber(app_.readString("/General/RetryAutoUseDelaySec", "2"));
                    // A missing setting counts as "2". "0", a negative number or text without
                    // digits gives the default delay, so a retry never follows without a pause.
                    if (delay <= 0)
                        delay = kDefaultRetryDelaySeconds;
                    scheduler_.scheduleUse(address, connectionId, static_cast<int>(delay));
                    if (const auto note = records_.serverLineDue(connectionId, ServerLine::RetryingUse))
                        wxLogMessage("Retrying to use device at address %u on server %s (%s:%u), the previous bind "
                                     "failed with an error (see server log)%s",
                                     address, servertext::forLog(connection.serverName), connection.host,
                                     static_cast<unsigned>(connection.port), *note);
                    return;
                }
                // With results 6 and 7 a saved password keeps the rules on, because the password
                // step below still has something to go on. Without one they are switched off like
                // after other failures.
                const bool keepForPassword = (result == 6 || result == 7) &&
                                             !passwords_.lookupPresavedPassword(locked, address, connectionId).empty();
                if (!keepForPassword)
                    rules_.switchOffAfterFailure(serverPart, *device, result == 4);
            }
        }
    }

    // The records are unlocked by now; passwordStep takes the lock again for its own lookup.
    switch (result)
    {
    case 1:
        showError(connectionId, ServerLine::ErrorUsingDevice, errorUsingDeviceText());
        break;
    case 4:
        // When a server-wide rule or the one for all devices is on, the refusal goes to the log
        // alone, so that rules covering many devices do not bring up a box for each refused one.
        if (!found || !serverOrAllRuleOn)
            showError(connectionId, ServerLine::NotAuthorized, translate("NOT_AUTHORIZED"));
        else if (const auto note = records_.serverLineDue(connectionId, ServerLine::UnauthorizedAutoUse))
            wxLogMessage("%s%s",
                         wxString::Format(translate("UNAUTHORIZED_AUTO_USE_HUB_DEVICE"), host,
                                          servertext::forLog(product)),
                         *note);
        break;
    case 6:
    case 7:
        passwordStep(address, connectionId, result, answersSentPassword);
        break;
    default:
        break;
    }
}

void BindResults::requestPassword(uint32_t address, uint16_t connectionId, bool wrongPassword)
{
    RequestDevicePasswordPayload request;
    request.address = address;
    request.connectionId = connectionId;
    request.wrongPassword = wrongPassword;
    bus::postPayload(EventId::RequestDevicePassword, request);
}

// Say a password is saved and the server answers 6: it is sent and noted. If the answer is then 7,
// the note makes answersSentPassword true, the password is cleared and the user is asked, with
// wrongPassword set. With nothing saved, the user is asked at once.
void BindResults::passwordStep(uint32_t address, uint16_t connectionId, int result, bool answersSentPassword)
{
    wxString saved;
    {
        auto locked = records_.lock();
        saved = passwords_.lookupPresavedPassword(locked, address, connectionId);
    }
    if (saved.empty())
    {
        requestPassword(address, connectionId, result == 7);
        return;
    }
    if (answersSentPassword)
    {
        // The server refused the password we sent on our own: forget it and
        // say so, never send it again.
        AddressConnIdStringPayload forget;
        forget.address = address;
        forget.connectionId = connectionId;
        bus::postPayload(EventId::SetPresavedPassword, forget);
        showError(connectionId, ServerLine::PasswordCleared, translate("THIS_DEVICE_PASSWORD_CLEARED"));
        requestPassword(address, connectionId, result == 7);
        return;
    }
    // Noted before the request is posted, so that the note is in place whenever the answer comes.
    records_.presavedPasswordSends.push_back(DeviceRef{address, connectionId});
    AddressConnIdStringPayload send;
    send.address = address;
    send.connectionId = connectionId;
    send.string = saved;
    bus::postPayload(EventId::PerformUseDeviceWithPassword, send);
    if (const auto note = records_.serverLineDue(connectionId, ServerLine::SendingPresavedPassword))
        wxLogMessage("Sending presaved password for device %u on connection %u%s", address, unsigned(connectionId),
                     *note);
}

void BindResults::handleBindPending(uint32_t address, uint16_t connectionId)
{
    // One entry per device however often the server says so: the device is
    // asked for once when it shows free.
    const auto& pending = records_.pendingBinds;
    const bool noted = std::any_of(pending.begin(), pending.end(), [&](const DeviceRef& entry) {
        return entry.address == address && entry.connectionId == connectionId;
    });
    if (!noted)
        records_.pendingBinds.push_back(DeviceRef{address, connectionId});
}

void BindResults::handleUnbindAck(uint32_t address, uint16_t connectionId, int result)
{
    std::vector<HookCommand> commands;
    {
        auto locked = records_.lock();
        ConnectionState* state = nullptr;
        const DeviceEvent* device = locked.findDevice(connectionId, address, &state);
        if (device)
        {
            // The two ids are equal when the device was bound by this client's own connection;
            // result 2 for a device bound by another is not taken as being kicked off.
            if (result == 2 && device->connectionUUID == device->boundConnectionUUID)
            {
                if (const auto note = records_.serverLineDue(connectionId, ServerLine::KickedOff))
                    wxLogMessage("You were just kicked off '%s'%s", servertext::forLog(device->product), *note);
                // Added even when the log line is held back: the limit is for the text only.
                records_.kickedOffDevices.push_back(DeviceRef{address, connectionId});
            }
            // Gathered for every result while the device is still on record; for an unknown device
            // the list stays empty.
            commands = hooks_.commandsFor(HookEvent::AfterUnbind, *device, records_.serverPartOf(*state->connection));
        }
    }
    runner_.run(std::move(commands));
}
