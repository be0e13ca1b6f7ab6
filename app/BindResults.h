#pragma once

#include <wx/string.h>

#include "app/ConnectionRecords.h"

class Application;
class AutoUseRules;
class DevicePasswords;
class EventHooks;
class HookRunner;
class UseScheduler;

// The answers to use and stop-using requests: tells the user what went
// wrong, runs the after-bind and after-unbind hooks, retries a failed use
// that a rule covers, switches off the rules of a device whose use failed
// otherwise, sends a saved password once when a device asks for one, and
// keeps the lists of pending binds and of devices this client was kicked
// off. Main thread only. What it tells the user comes from the server's
// answers, so each kind of line or box is written at most once a second for
// each connection.
class BindResults
{
public:
    BindResults(Application& app, ConnectionRecords& records, AutoUseRules& rules, EventHooks& hooks,
                HookRunner& runner, DevicePasswords& passwords, UseScheduler& scheduler);

    // Bus handler of BindAck (result 0: bound). The caller passes the event on.
    void handleBindAck(uint32_t address, uint16_t connectionId, int result);
    void handleBindSucceeded(uint32_t address, uint16_t connectionId);
    void handleBindAckFailed(uint32_t address, uint16_t connectionId, int result);
    // Bus handler of BindPending: the device is noted once, until the
    // request's final answer, a stop or the free report that asks again.
    void handleBindPending(uint32_t address, uint16_t connectionId);
    // Bus handler of UnbindAck (result 2: this client was taken off the device).
    void handleUnbindAck(uint32_t address, uint16_t connectionId, int result);

    // The default retry delay after a failed bind, in seconds.
    static constexpr int kDefaultRetryDelaySeconds = 2;

private:
    void passwordStep(uint32_t address, uint16_t connectionId, int result, bool answersSentPassword);
    void requestPassword(uint32_t address, uint16_t connectionId, bool wrongPassword);
    // An error box caused by the connection's server, at most one a second
    // of each kind.
    void showError(uint16_t connectionId, ServerLine kind, const wxString& message);

    Application& app_;
    ConnectionRecords& records_;
    AutoUseRules& rules_;
    EventHooks& hooks_;
    HookRunner& runner_;
    DevicePasswords& passwords_;
    UseScheduler& scheduler_;
};
