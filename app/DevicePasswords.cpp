#include "app/DevicePasswords.h"

#include <wx/log.h>

#include "app/ConfigRemover.h"
#include "payloads/Application.h"
#include "payloads/GetPasswordPayload.h"

const char* const DevicePasswords::kEarlierKey = "/General/PresavedPasswords";

DevicePasswords::DevicePasswords(Application& app, ConnectionRecords& records, ConfigRemover& remover,
                                 StorePath storePath)
    : app_(app), records_(records), remover_(remover), storePath_(std::move(storePath))
{
}

void DevicePasswords::ensureLoaded()
{
    if (loaded_)
        return;
    loaded_ = true;
    store_ = std::make_unique<PasswordStore>(storePath_());
    const PasswordStore::LoadResult result = store_->load(saved_);
    wxString earlier;
    if (!app_.readString(kEarlierKey, &earlier))
        return;
    switch (result)
    {
    case PasswordStore::LoadResult::Missing:
        // Move the clear-text list into the store; the configuration keeps
        // it until the store holds it.
        saved_ = PasswordStore::parseEarlierForm(earlier);
        if (store_->save(saved_))
            remover_.deleteEntry(kEarlierKey, true);
        break;
    case PasswordStore::LoadResult::Loaded:
        // Left over from a move that could not finish: the store has the list.
        remover_.deleteEntry(kEarlierKey, true);
        break;
    case PasswordStore::LoadResult::Unreadable:
        break;
    }
}

void DevicePasswords::persist()
{
    if (!store_->save(saved_))
        wxLogWarning("The saved device passwords are kept for this run only");
}

const PasswordList& DevicePasswords::savedPasswords()
{
    ensureLoaded();
    return saved_;
}

void DevicePasswords::handleSetPresavedPassword(uint32_t address, uint16_t connectionId, const wxString& password)
{
    auto& pending = records_.pendingPasswords;
    if (!password.empty())
    {
        for (PendingPassword& entry : pending)
        {
            if (entry.address == address && entry.connectionId == connectionId)
            {
                entry.password = password;
                return;
            }
        }
        pending.push_back(PendingPassword{address, connectionId, password});
        return;
    }

    if (address == 0 && connectionId == 0)
    {
        ensureLoaded();
        pending.clear();
        saved_.clear();
        persist();
        return;
    }

    for (auto it = pending.begin(); it != pending.end(); ++it)
    {
        if (it->address == address && it->connectionId == connectionId)
        {
            pending.erase(it);
            break;
        }
    }
    auto locked = records_.lock();
    ConnectionState* state = locked.find(connectionId);
    if (!state)
        return;
    const wxString serverPart = records_.serverPartOf(*state->connection);
    if (serverPart.empty())
        return;
    ensureLoaded();
    const wxString name = wxString::Format("%s.%u", serverPart, address);
    for (auto it = saved_.begin(); it != saved_.end(); ++it)
    {
        if (it->first == name)
        {
            saved_.erase(it);
            persist();
            return;
        }
    }
}

wxString DevicePasswords::lookupPresavedPassword(ConnectionRecords::Locked& locked, uint32_t address,
                                                 uint16_t connectionId)
{
    ensureLoaded();
    if (saved_.empty())
        return "";
    // Only for a device the server has reported: a bind answer names any
    // address it likes, and the saved password of the user's device on
    // another server of the same name must not go to it.
    ConnectionState* state = nullptr;
    if (!locked.findDevice(connectionId, address, &state))
        return "";
    const wxString serverPart = records_.serverPartOf(*state->connection);
    if (serverPart.empty())
        return "";
    const wxString name = wxString::Format("%s.%u", serverPart, address);
    for (const auto& [savedName, password] : saved_)
        if (savedName == name)
            return password;
    return "";
}

void DevicePasswords::savePresavedPassword(const wxString& name, const wxString& password)
{
    ensureLoaded();
    for (const auto& pair : saved_)
        if (pair.first == name && pair.second == password)
            return;
    saved_.emplace_back(name, password);
    persist();
}

void DevicePasswords::handleSynchronousGetPassword(const GetPasswordPayload& payload)
{
    wxLogMessage("Unable to get password with no GUI");
    if (!payload.mutex || !payload.condition || !payload.done)
        return;
    // Woken while the lock is held: the asker cannot see `done`, return and
    // let its condition go before the wake-up has reached it.
    std::lock_guard<std::mutex> lock(*payload.mutex);
    *payload.done = true;
    payload.condition->notify_one();
}
