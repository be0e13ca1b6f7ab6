/*
 * Turns use and stop requests into Perform events on the bus, with hook commands run in between.
 * Each request looks up its device under the records lock, copies out what it needs, releases the
 * lock and hands commands plus a continuation to the hook runner. The continuation posts the
 * event, so it captures addresses and ids by value and never a pointer into the records. Stopping
 * also clears pending binds, which would otherwise have the device requested again when reported
 * free.
 */
#include "app/DeviceUse.h"

#include <algorithm>

#include "app/AutoUseRules.h"
#include "app/EventHooks.h"
#include "app/HookRunner.h"
#include "payloads/AddressText.h"
#include "payloads/Base58.h"
#include "payloads/Bus.h"
#include "payloads/QualifiedAddressPayload.h"

namespace {

void postRequest(EventId id, uint32_t address, uint16_t connectionId)
{
    QualifiedAddressPayload request;
    request.address = address;
    request.connectionId = connectionId;
    bus::postPayload(id, request);
}

bool inUseByThisClient(const DeviceEvent& device)
{
    // Both UUIDs come from the stored device record, so the answer is only as fresh as the last
    // report kept there.
    return device.connectionUUID == device.boundConnectionUUID;
}

bool selectsRendalo(const wxString& selector, const ConnectionEvent& connection)
{
    const int dash = selector.Find('-');
    const wxString idText = selector.Left(dash);
    const wxString pinText = selector.Mid(dash + 1);
    // ToAscii replaces characters it cannot convert, so other text is refused before decoding
    // rather than compared in altered form.
    if (!idText.IsAscii() || !pinText.IsAscii())
        return false;
    uint8_t id[16];
    uint8_t pin[4];
    // Both halves are decoded to fixed widths, 16 bytes for the id and 4 for the PIN, so that they
    // compare byte for byte with the connection's arrays.
    if (!base58DecodeNumber(std::string(idText.ToAscii()), id, sizeof id) ||
        !base58DecodeNumber(std::string(pinText.ToAscii()), pin, sizeof pin))
        return false;
    return std::equal(std::begin(id), std::end(id), connection.rendaloId.begin()) &&
           std::equal(std::begin(pin), std::end(pin), connection.rendaloPin.begin());
}

} // namespace

DeviceUse::DeviceUse(ConnectionRecords& records, AutoUseRules& rules, EventHooks& hooks, HookRunner& runner,
                     EnsureClientDriver ensureClientDriver)
    : records_(records), rules_(rules), hooks_(hooks), runner_(runner),
      ensureClientDriver_(std::move(ensureClientDriver))
{
}

void DeviceUse::setModes(bool adminMode, bool daemonMode)
{
    ownAdminMode_ = adminMode;
    ownDaemonMode_ = daemonMode;
    // Pointing back at the own copies ends any earlier followModes; later changes to the owner's
    // variables no longer count.
    adminMode_ = &ownAdminMode_;
    daemonMode_ = &ownDaemonMode_;
}

void DeviceUse::followModes(const bool* adminMode, const bool* daemonMode)
{
    // Only the pointers are kept, and each stop request that needs them reads through them. They
    // must be non-null and outlive their use here.
    adminMode_ = adminMode;
    daemonMode_ = daemonMode;
}

void DeviceUse::setEnsureClientDriver(EnsureClientDriver ensureClientDriver)
{
    ensureClientDriver_ = std::move(ensureClientDriver);
}

wxString DeviceUse::startUse(uint16_t connectionId, uint32_t address, std::function<void()> then)
{
    // An unset callback skips the driver check. The check comes before the lookup, so a missing
    // driver is reported even for an unknown device.
    if (ensureClientDriver_ && !ensureClientDriver_())
        return "FAILED: Client driver not available";
    std::vector<HookCommand> commands;
    {
        auto locked = records_.lock();
        ConnectionState* state = nullptr;
        const DeviceEvent* device = locked.findDevice(connectionId, address, &state);
        // An unknown device gives the same empty text as success, but `then` is dropped without
        // being run.
        if (!device)
            return "";
        commands = hooks_.commandsFor(HookEvent::BeforeBind, *device, records_.serverPartOf(*state->connection));
    }
    runner_.run(std::move(commands), std::move(then));
    return "";
}

void DeviceUse::handleUseDevice(uint32_t address, uint16_t connectionId)
{
    startUse(connectionId, address, [address, connectionId] {
        postRequest(EventId::PerformUseDevice, address, connectionId);
    });
}

wxString DeviceUse::prepareUseWithPassword(uint16_t connectionId, uint32_t address, std::function<void()> then)
{
    return startUse(connectionId, address, std::move(then));
}

void DeviceUse::handleStopUsingDevice(uint32_t address, uint16_t connectionId)
{
    std::vector<HookCommand> commands;
    {
        auto locked = records_.lock();
        ConnectionState* state = nullptr;
        const DeviceEvent* device = locked.findDevice(connectionId, address, &state);
        // A bind left pending ends with the user's stop: the device is not
        // asked for again once it is free.
        forgetPendingBinds(address, connectionId);
        // An unknown device is never ours. In administrator or daemon mode its stop still goes
        // out, with no hook commands, since the device and its server part are needed to find
        // them.
        const bool ours = device && inUseByThisClient(*device);
        if (!ours && !*adminMode_ && !*daemonMode_)
            return;
        if (device)
        {
            const wxString serverPart = records_.serverPartOf(*state->connection);
            // The rules are switched off before the stop request is posted; otherwise the report
            // of the freed device could trigger an auto-use at once.
            if (ours)
                rules_.switchOffForStop(serverPart, *device);
            commands = hooks_.commandsFor(HookEvent::BeforeUnbind, *device, serverPart);
        }
    }
    runner_.run(std::move(commands), [address, connectionId] {
        postRequest(EventId::PerformStopUsingDevice, address, connectionId);
    });
}

void DeviceUse::forgetPendingBinds(uint32_t address, uint16_t connectionId)
{
    records_.pendingBinds.remove_if([address, connectionId](const DeviceRef& entry) {
        return entry.address == address && entry.connectionId == connectionId;
    });
}

bool DeviceUse::selects(const wxString& selector, const ConnectionEvent& connection)
{
    if (isRendaloAddress(selector))
        return selectsRendalo(selector, connection);
    // The search runs from the right, so only the last colon separates the port: "server:7575"
    // splits at index 6 into host "server" and port 7575. A port that is not a number matches
    // nothing, even if the host is right.
    const int colon = selector.Find(':', true);
    if (colon != wxNOT_FOUND)
    {
        long port = 0;
        const wxString portText = selector.Mid(colon + 1);
        if (!portText.ToLong(&port))
            return false;
        return connection.host == selector.Left(colon) && connection.port == port;
    }
    return connection.host == selector;
}

void DeviceUse::handleStopUsingAll(const wxString& selector)
{
    std::vector<DeviceRef> targets;
    {
        auto locked = records_.lock();
        for (auto& [id, state] : locked.states())
        {
            // An empty selector takes in every connection.
            if (!selector.empty() && !selects(selector, *state->connection))
                continue;
            for (const DeviceEvent& device : state->devices)
                if (device.state & 1)
                    targets.push_back(DeviceRef{device.address, state->connection->connectionId});
        }
        for (const DeviceRef& target : targets)
            forgetPendingBinds(target.address, target.connectionId);
    }
    // Behind any hooks still running, so that the requests keep their order.
    runner_.run({}, [targets] {
        // The list was copied into the continuation, so it needs neither the lock nor the records
        // when it runs.
        for (const DeviceRef& target : targets)
            postRequest(EventId::PerformStopUsingDevice, target.address, target.connectionId);
    });
}
