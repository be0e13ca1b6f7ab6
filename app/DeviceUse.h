#pragma once

#include <wx/string.h>

#include <functional>

#include "app/ConnectionRecords.h"

class AutoUseRules;
class EventHooks;
class HookRunner;

// Use and stop using: turns the user's and the rules' requests into
// requests to a server's protocol handler (PerformUseDevice,
// PerformStopUsingDevice), after the configured hooks have run. Stopping a
// device this client uses also switches off the rules that would take it
// again at once.
class DeviceUse
{
public:
    // Makes sure a client driver exists (creating and starting one when
    // needed); false when none can be had.
    using EnsureClientDriver = std::function<bool()>;

    DeviceUse(ConnectionRecords& records, AutoUseRules& rules, EventHooks& hooks, HookRunner& runner,
              EnsureClientDriver ensureClientDriver);

    // Administrator and daemon mode let a stop request through for a device
    // this client does not use (or does not know).
    void setModes(bool adminMode, bool daemonMode);
    // Reads the two modes from the owner's variables from now on.
    void followModes(const bool* adminMode, const bool* daemonMode);
    // Replaces the way a client driver is made sure of.
    void setEnsureClientDriver(EnsureClientDriver ensureClientDriver);

    // Bus handlers (main thread).
    void handleUseDevice(uint32_t address, uint16_t connectionId);
    void handleStopUsingDevice(uint32_t address, uint16_t connectionId);
    void handleStopUsingAll(const wxString& selector);

    // The road of a use with a password up to the request itself: the
    // client driver is created when none exists and the device's before-bind
    // hooks run; then `then` runs on the main thread (it posts the request
    // with the password). Returns an error text, and runs nothing, when the
    // driver cannot be had; "" else. A device the records do not hold ends
    // the request as it ends a use without a password: nothing runs and
    // nothing is reported, so the caller's wait for the outcome runs out.
    wxString prepareUseWithPassword(uint16_t connectionId, uint32_t address, std::function<void()> then);

    // True when the selector of "STOP USING ALL" names the connection: a
    // rendezvous address (id and PIN), "host:port", or a host.
    static bool selects(const wxString& selector, const ConnectionEvent& connection);

private:
    // Makes sure of the driver, finds the device and runs its before-bind
    // hooks, then `then`; the error text when the driver cannot be had.
    wxString startUse(uint16_t connectionId, uint32_t address, std::function<void()> then);
    // Drops the device's entries from the pending binds (records lock held).
    void forgetPendingBinds(uint32_t address, uint16_t connectionId);

    ConnectionRecords& records_;
    AutoUseRules& rules_;
    EventHooks& hooks_;
    HookRunner& runner_;
    EnsureClientDriver ensureClientDriver_;
    bool ownAdminMode_ = false;
    bool ownDaemonMode_ = false;
    const bool* adminMode_ = &ownAdminMode_;
    const bool* daemonMode_ = &ownDaemonMode_;
};
