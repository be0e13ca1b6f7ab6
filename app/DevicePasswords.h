#pragma once

#include <wx/string.h>

#include <functional>
#include <memory>

#include "app/ConnectionRecords.h"
#include "app/PasswordStore.h"

class Application;
class ConfigRemover;
class GetPasswordPayload;

// Device passwords: a password announced for a device waits in the pending
// list until the device's next successful bind, then becomes a saved
// password, kept in the protected PasswordStore and sent again on its own
// when the device asks for a password. Saved passwords never reach the log,
// a message or a report. Main thread only.
class DevicePasswords
{
public:
    // The path of the store is asked for at the first access (the
    // configuration file, beside which it lives, is found at start-up).
    using StorePath = std::function<wxString()>;

    DevicePasswords(Application& app, ConnectionRecords& records, ConfigRemover& remover, StorePath storePath);

    // Bus handler of SetPresavedPassword: a password announces one for the
    // device; an empty one forgets the device's saved password (both lists
    // when address and connection id are 0).
    void handleSetPresavedPassword(uint32_t address, uint16_t connectionId, const wxString& password);
    // The device's saved password, or "" (the caller holds the records lock);
    // "" too for a device the connection's records do not hold.
    wxString lookupPresavedPassword(ConnectionRecords::Locked& locked, uint32_t address, uint16_t connectionId);
    // Adds a pair unless the same pair is there already.
    void savePresavedPassword(const wxString& name, const wxString& password);
    // Bus handler of SynchronousGetPassword: a console program cannot ask;
    // answers at once without a password.
    void handleSynchronousGetPassword(const GetPasswordPayload& payload);

    // The saved list (loaded on first use).
    const PasswordList& savedPasswords();
    // The configuration key of the earlier, clear-text form.
    static const char* const kEarlierKey;

private:
    void ensureLoaded();
    void persist();

    Application& app_;
    ConnectionRecords& records_;
    ConfigRemover& remover_;
    StorePath storePath_;
    std::unique_ptr<PasswordStore> store_;
    bool loaded_ = false;
    PasswordList saved_;
};
