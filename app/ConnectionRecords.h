#pragma once

#include <wx/string.h>

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/ConnectionState.h"
#include "payloads/LogRateLimit.h"

class OsDeviceBoundEventPayload;

// One remote device: its address on the server and its connection id.
struct DeviceRef
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
};

// The kinds of the lines (and message boxes, which the console writes to
// the log) that a server can cause with every message it sends.
enum class ServerLine : uint8_t
{
    UnkeyableServerPart, // its text cannot be part of a settings key
    ErrorUsingDevice,
    NotAuthorized,
    PasswordCleared,
    UnauthorizedAutoUse,
    RetryingUse,
    SendingPresavedPassword,
    KickedOff,
    PortPowerError,
};

// A device password announced for saving, waiting for the device's next
// successful bind.
struct PendingPassword
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    wxString password;
};

// The application's records: one ConnectionState per connection that is not
// closed, keyed by connection id, guarded by one lock (connectionStatesMutex),
// plus the short lists of devices that the use, bind-result and password
// handlers keep. The lock comes before the configuration lock and before the
// connection manager's lock.
class ConnectionRecords
{
public:
    using StateMap = std::map<uint16_t, std::unique_ptr<ConnectionState>>;

    // The records lock, held for the life of this object; the records are
    // reachable only through it.
    class Locked
    {
    public:
        explicit Locked(ConnectionRecords& records);
        Locked(Locked&&) = default;

        // The record of a connection id, or null.
        ConnectionState* find(uint16_t connectionId);
        // The record's device with this address and connection id, or null;
        // `state` receives the record when it is not null.
        DeviceEvent* findDevice(uint16_t connectionId, uint32_t address, ConnectionState** state = nullptr);
        StateMap& states() { return records_.states_; }
        // For each host name, the connection that a device address with it
        // names (as findConnectionIdByHostname finds it).
        std::unordered_map<wxString, uint16_t> hostnameHolders();

    private:
        ConnectionRecords& records_;
        std::unique_lock<std::mutex> lock_;
    };

    Locked lock() { return Locked(*this); }
    std::mutex& connectionStatesMutex() { return mutex_; }

    // Address qualification, set once at start-up from /General/QualifyByName
    // and /General/QualifyByInterface.
    void setQualification(bool byName, bool byInterface);
    // Reads the two flags from the owner's variables from now on.
    void followQualification(const bool* byName, const bool* byInterface);
    bool qualifyByName() const { return *qualifyByName_; }
    bool qualifyByInterface() const { return *qualifyByInterface_; }

    // The server part of a qualified device address: the server name when
    // qualifying by name, else the serial; then "|" and the interface name
    // when qualifying by interface and that name is not empty. No lock.
    wxString qualifyAddress(const wxString& serverName, const wxString& serverSerial,
                            const wxString& interfaceName) const;
    // The same from a connection report.
    wxString serverPartOf(const ConnectionEvent& connection) const;

    // Bus handlers (main thread): connection reports keep, replace or drop a
    // record; a closed connection also drops its entries from the lists.
    void handleConnectionStateChanged(const ConnectionEvent& report);
    // A local serial port appeared for a device this client uses.
    void handleSerialDeviceBound(const OsDeviceBoundEventPayload& payload);

    // Finders for the USB/IP bridge (any thread; take the records lock).
    // When no record holds the device, `found` is false, the other outputs
    // are untouched and the serial is "".
    wxString findDeviceString(uint16_t connectionId, uint32_t address, uint16_t& idVendor,
                              uint16_t& idProduct, bool& found);
    void findDeviceInfo(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress,
                        std::array<uint8_t, 16>& parentHubContainerID, uint8_t& parentHubContainerIDPrefix,
                        uint8_t& parentHubPort, bool& found);

    // For the control interface's address resolution (take the records lock):
    // the first record whose host name is exactly `hostname`, those of the
    // servers the user chose before the others, each in the records' order;
    // and copies of a connection report and of its device.
    bool findConnectionIdByHostname(const wxString& hostname, uint16_t* connectionId);
    bool copyDevice(uint16_t connectionId, uint32_t address, ConnectionEvent* connection, DeviceEvent* device);

    // Lists of the main thread. A closed connection's entries are removed
    // under the records lock.
    std::list<DeviceRef> pendingBinds;      // binds the server reported pending, one entry per device
    std::list<DeviceRef> kickedOffDevices;  // devices this client was just kicked off
    std::list<DeviceRef> presavedPasswordSends; // saved passwords sent and not yet answered
    std::list<PendingPassword> pendingPasswords;

    // Removes the first entry of the device; true when there was one.
    static bool takeFirst(std::list<DeviceRef>& list, uint32_t address, uint16_t connectionId);

    // The text to append to a line of `kind` that the server of the
    // connection causes; nothing while such lines are left out. A closed
    // connection's counts are forgotten with its lists. Any thread.
    std::optional<std::string> serverLineDue(uint16_t connectionId, ServerLine kind);

private:
    void dropListsOf(uint16_t connectionId);

    std::mutex mutex_;
    StateMap states_;
    // One line a second of each kind for each connection.
    LogRateLimit serverLines_;
    bool ownQualifyByName_ = false;
    bool ownQualifyByInterface_ = false;
    const bool* qualifyByName_ = &ownQualifyByName_;
    const bool* qualifyByInterface_ = &ownQualifyByInterface_;
};
