/*
 * Keeps one record per open connection and answers lookups by connection id, device address or
 * host name. Code reaches the records through a Locked object, or through methods here that hold
 * one while they copy results out. Connection reports create, update or erase records, and
 * serial-port reports add to an existing one. A report that ends a connection also purges its
 * entries from the device lists and its log-line counts, so a reused id starts without them.
 */
#include "app/ConnectionRecords.h"

#include "payloads/OsDeviceBoundEventPayload.h"

// The mutex is not recursive: while a thread holds a Locked, it must not call the methods here
// that take their own, such as copyDevice.
ConnectionRecords::Locked::Locked(ConnectionRecords& records)
    : records_(records), lock_(records.mutex_)
{
}

// The pointer refers to the stored record, so use it only while this Locked lives; a closing
// report may destroy the record afterwards.
ConnectionState* ConnectionRecords::Locked::find(uint16_t connectionId)
{
    auto it = records_.states_.find(connectionId);
    return it == records_.states_.end() ? nullptr : it->second.get();
}

DeviceEvent* ConnectionRecords::Locked::findDevice(uint16_t connectionId, uint32_t address,
                                                   ConnectionState** state)
{
    // The record is handed out even when the device lookup then fails, so a non-null state does
    // not imply a device.
    ConnectionState* record = find(connectionId);
    if (state)
        *state = record;
    return record ? record->findDevice(address, connectionId) : nullptr;
}

std::unordered_map<wxString, uint16_t> ConnectionRecords::Locked::hostnameHolders()
{
    // A host name is whatever a server reports: a stranger may report the
    // name of the user's own server. The user's servers come first, then
    // the others, each in the records' order.
    std::unordered_map<wxString, uint16_t> holders;
    std::unordered_map<wxString, bool> chosen;
    for (auto& [id, state] : records_.states_)
    {
        const ConnectionEvent& connection = *state->connection;
        auto [it, added] = holders.emplace(connection.hostname, id);
        bool& holderChosen = chosen[connection.hostname];
        // A holder is displaced once at most, by the first user-chosen connection. If ids 3 (not
        // chosen), 7 and 9 (both chosen) share a name, 3 is entered first, 7 replaces it and 9
        // changes nothing.
        if (added || (!holderChosen && connection.chosenByUser))
        {
            it->second = id;
            holderChosen = connection.chosenByUser;
        }
    }
    return holders;
}

void ConnectionRecords::setQualification(bool byName, bool byInterface)
{
    ownQualifyByName_ = byName;
    ownQualifyByInterface_ = byInterface;
    // Pointing back at the own copies ends any earlier followQualification.
    qualifyByName_ = &ownQualifyByName_;
    qualifyByInterface_ = &ownQualifyByInterface_;
}

void ConnectionRecords::followQualification(const bool* byName, const bool* byInterface)
{
    // Only the pointers are kept, so both variables must outlive their use here; later changes to
    // them show in the next address built.
    qualifyByName_ = byName;
    qualifyByInterface_ = byInterface;
}

wxString ConnectionRecords::qualifyAddress(const wxString& serverName, const wxString& serverSerial,
                                           const wxString& interfaceName) const
{
    // With name "desk", serial "123" and interface "eth0", both flags set give "desk|eth0" and
    // both clear give "123".
    wxString part = *qualifyByName_ ? serverName : serverSerial;
    if (*qualifyByInterface_ && !interfaceName.empty())
        part << "|" << interfaceName;
    return part;
}

wxString ConnectionRecords::serverPartOf(const ConnectionEvent& connection) const
{
    return qualifyAddress(connection.serverName, connection.serverSerial, connection.interfaceName);
}

void ConnectionRecords::handleConnectionStateChanged(const ConnectionEvent& report)
{
    Locked locked = lock();
    // Either bit 0 or bit 2 keeps the record: state 4 keeps it, state 2 drops it.
    const bool keep = (report.state & 5) != 0;
    auto it = states_.find(report.connectionId);
    if (it != states_.end())
    {
        if (keep)
        {
            // Only the report is replaced; the record's devices and port names survive.
            it->second->connection = std::make_unique<ConnectionEvent>(report);
            return;
        }
        states_.erase(it);
    }
    else if (keep)
    {
        auto state = std::make_unique<ConnectionState>();
        state->connection = std::make_unique<ConnectionEvent>(report);
        states_.emplace(report.connectionId, std::move(state));
        return;
    }
    // Reached for a dropped connection even if it had no record, since the lists may still name
    // its id.
    dropListsOf(report.connectionId);
}

// Runs with the records lock already held by the caller, so it must not lock again.
void ConnectionRecords::dropListsOf(uint16_t connectionId)
{
    auto ofConnection = [connectionId](const auto& entry) { return entry.connectionId == connectionId; };
    pendingBinds.remove_if(ofConnection);
    kickedOffDevices.remove_if(ofConnection);
    pendingPasswords.remove_if(ofConnection);
    presavedPasswordSends.remove_if(ofConnection);
    // Keys hold the id above an 8-bit line kind, so connection 2 covers 0x200 to 0x2ff.
    serverLines_.forget(uint64_t{connectionId} << 8, (uint64_t{connectionId} << 8) | 0xff);
}

std::optional<std::string> ConnectionRecords::serverLineDue(uint16_t connectionId, ServerLine kind)
{
    return serverLines_.due((uint64_t{connectionId} << 8) | static_cast<uint8_t>(kind));
}

void ConnectionRecords::handleSerialDeviceBound(const OsDeviceBoundEventPayload& payload)
{
    Locked locked = lock();
    ConnectionState* state = locked.find(payload.connectionId);
    if (!state)
        return;
    auto it = state->comPortName.find(payload.address);
    // Several ports of one device are joined in order of arrival, as in "COM3,COM4"; repeats are
    // not filtered.
    if (it != state->comPortName.end())
        it->second << "," << payload.osDeviceName;
    else
        state->comPortName.emplace(payload.address, payload.osDeviceName);
}

wxString ConnectionRecords::findDeviceString(uint16_t connectionId, uint32_t address, uint16_t& idVendor,
                                             uint16_t& idProduct, bool& found)
{
    Locked locked = lock();
    const DeviceEvent* device = locked.findDevice(connectionId, address);
    found = device != nullptr;
    if (!device)
        return "";
    idVendor = device->idVendor;
    idProduct = device->idProduct;
    return device->deviceSerial;
}

void ConnectionRecords::findDeviceInfo(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress,
                                       std::array<uint8_t, 16>& parentHubContainerID,
                                       uint8_t& parentHubContainerIDPrefix, uint8_t& parentHubPort, bool& found)
{
    Locked locked = lock();
    const DeviceEvent* device = locked.findDevice(connectionId, address);
    found = device != nullptr;
    if (!device)
        return;
    parentHubAddress = device->parentHubAddress;
    parentHubContainerID = device->parentHubContainerID;
    parentHubContainerIDPrefix = device->parentHubContainerIDPrefix;
    parentHubPort = device->parentHubPort;
}

bool ConnectionRecords::findConnectionIdByHostname(const wxString& hostname, uint16_t* connectionId)
{
    Locked locked = lock();
    // Sharing hostnameHolders keeps this answer the same as the one other callers get from the
    // map.
    const std::unordered_map<wxString, uint16_t> holders = locked.hostnameHolders();
    auto it = holders.find(hostname);
    if (it == holders.end())
        return false;
    *connectionId = it->second;
    return true;
}

bool ConnectionRecords::copyDevice(uint16_t connectionId, uint32_t address, ConnectionEvent* connection,
                                   DeviceEvent* device)
{
    Locked locked = lock();
    ConnectionState* state = nullptr;
    const DeviceEvent* found = locked.findDevice(connectionId, address, &state);
    if (!found)
        return false;
    // A found device implies a record, so state is not null here. Either output may be null if the
    // caller does not want it.
    if (connection)
        *connection = *state->connection;
    if (device)
        *device = *found;
    return true;
}

bool ConnectionRecords::takeFirst(std::list<DeviceRef>& list, uint32_t address, uint16_t connectionId)
{
    for (auto it = list.begin(); it != list.end(); ++it)
    {
        if (it->address == address && it->connectionId == connectionId)
        {
            // Erasing invalidates the iterator, hence the immediate return; later duplicates stay
            // in the list.
            list.erase(it);
            return true;
        }
    }
    return false;
}
