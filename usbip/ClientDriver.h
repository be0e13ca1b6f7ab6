#pragma once

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "connection/DriverSink.h"
#include "connection/HandOffQueue.h"
#include "connection/MsgHeader.h"
#include "payloads/EventId.h"
#include "payloads/LogRateLimit.h"

class Application;
class DeviceRecordFinder;
class ServerLink;

// One entry of the driver work list; a null message ends the driver
// transmit thread.
struct DriverWorkItem
{
    MsgPtr message;
    int32_t connectionId = 0;
};

// The connection id of a work item the driver queues for itself when a
// kernel USB/IP connection has ended (its message's tag names the device's
// attach token). Connection ids are 16-bit, so no server item has it.
constexpr int32_t kLinkEndedItem = -2;

// The client driver: sits between the local USB side and the server
// connections. Towards the servers ("d->u") messages pass through a table
// indexed by their type byte; towards the local side ("u->d") they are
// queued on the work list that the driver transmit thread alone takes.
// Owns the table of local device ids and the record of attached devices.
// Binds its own bus handlers (each once) when constructed and unbinds them
// when shut down or destroyed.
class ClientDriver : public wxObject, public DriverSink
{
public:
    // serverLink reaches the server connections; deviceRecords the
    // application's records of remote devices (may be null until needed).
    ClientDriver(Application* application, std::shared_ptr<ServerLink> serverLink,
                 std::shared_ptr<DeviceRecordFinder> deviceRecords);
    ~ClientDriver() override;
    ClientDriver(const ClientDriver&) = delete;
    ClientDriver& operator=(const ClientDriver&) = delete;

    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual void emptyHook() {}
    virtual void handleSetDriverDebugLevel(wxThreadEvent& event) = 0;
    virtual void handleDriverCommand(wxThreadEvent& event);
    virtual void dropDriverMessage(MsgPtr msg, uint16_t connectionId);
    // Called just before a StopUsingDevice goes to the server; nothing to
    // do for this driver.
    void notifyStopUsing(uint32_t address, uint16_t connectionId) override;

    // Driver to server: takes ownership of the message.
    void handleDriverRxMsg(MsgPtr msg, uint16_t connectionId);

    // Server (or driver) to the local side: appends to the work list; any
    // thread. The driver owns the message from here on. A transfer reply
    // with nothing ahead of it while the transmit thread runs is handled at
    // once on the caller's thread, in the transmit thread's place.
    void queueDriverWork(MsgPtr msg, int32_t connectionId) override;

    // Removes and returns the oldest work item, waiting while there is none.
    DriverWorkItem driverTxBlockingTake();

    // The local device id (4..254) of a remote device, given out on first
    // use; 0 when all 251 are taken (and a line says so, at most one a
    // second for each connection).
    uint8_t compressAddress(uint32_t address, uint16_t connectionId);
    // The remote device behind a local device id; false for a free slot.
    bool localDeviceSlot(uint32_t id, uint32_t* address, uint16_t* connectionId);
    // Frees every local device id of a connection.
    void freeLocalDeviceIds(uint16_t connectionId);

    // The number of devices attached through this driver.
    size_t attachedDeviceCount() const;

    uint8_t getDriverVersion() const { return driverVersion_.load(); }

    void unbindDriverHandlers();

    // Bus handlers.
    void handleShutdown(wxThreadEvent& event);
    void handleConnectionStateChanged(wxThreadEvent& event);
    // Answers a report of an OS device on a vhci_hcd port with the remote
    // device attached there, on the id after the report's; nothing when no
    // attached device (or no record of it) matches.
    void handleOsDeviceAdded(wxThreadEvent& event);
    // The id that answers an OS-device report id; false for other ids.
    static bool osDeviceBoundIdFor(int addedId, EventId* answerId);

protected:
    // Kinds of the lines a server can cause with every message it sends.
    enum ServerLine : uint8_t
    {
        kNotAReply,
        kShortReply,
        kRepeatedBindAck,
        kSuperSpeed,
        kNoFreePort,
        kOutOfLocalIds,
    };

    // The text to append to a line of `kind` that the server of the
    // connection causes; nothing while such lines are left out.
    std::optional<std::string> serverLineDue(uint16_t connectionId, ServerLine kind);
    // Forgets what a closed connection's lines left out.
    void forgetServerLines(uint16_t connectionId);

    // Records an attached device (port + 1) unless it is recorded already.
    void addBoundDevice(uint32_t address, uint16_t connectionId, int port);
    void removeBoundDevice(uint32_t address, uint16_t connectionId);
    // Queues an UnbindAck for every attached device and forgets them.
    void queueUnbindForAllBoundDevices();

    bool isTracing() const;

    // The transmit thread's part of the work list: claims in its place are
    // allowed while it runs.
    void openWorkList() { workList_.open(); }
    void closeWorkList() { workList_.close(); }
    // Handles a transfer reply in the transmit thread's place (the item's
    // message then belongs to the callee); false when that would mean
    // waiting, and the transmit thread takes the item next.
    virtual bool handleReplyNow(DriverWorkItem& item);

    Application* const application_;
    const std::shared_ptr<ServerLink> serverLink_;
    const std::shared_ptr<DeviceRecordFinder> deviceRecordFinder_;

private:
    using RxHandler = void (ClientDriver::*)(MsgPtr, uint16_t);

    void forwardToServer(MsgPtr msg, uint16_t connectionId);
    void forwardCtrlTransfer(MsgPtr msg, uint16_t connectionId);
    void forwardIsoTransfer(MsgPtr msg, uint16_t connectionId);
    void forwardDriverRequest50(MsgPtr msg, uint16_t connectionId);
    void forwardDriverRequest51(MsgPtr msg, uint16_t connectionId);
    void forwardDriverRequest53(MsgPtr msg, uint16_t connectionId);
    void handleHubLoginAck(MsgPtr msg, uint16_t connectionId);
    // Re-types the message when the server's version meets the rule, then
    // forwards it; frees it when the connection is gone.
    void forwardRetyped(MsgPtr msg, uint16_t connectionId,
                        const std::function<bool(uint8_t, uint8_t, uint8_t)>& rule, MsgType newType);
    void queueUnbindAck(uint32_t address, uint16_t connectionId);

    struct BoundKey
    {
        uint32_t address;
        uint16_t connectionId;
        bool operator==(const BoundKey& o) const { return address == o.address && connectionId == o.connectionId; }
    };
    struct BoundKeyHash
    {
        size_t operator()(const BoundKey& k) const { return std::hash<uint32_t>()(k.address); }
    };
    struct AddressSlot
    {
        uint32_t address = 0;
        uint16_t connectionId = 0;
    };

    std::array<RxHandler, 256> driverRxHandlers_{};
    std::atomic<uint8_t> driverVersion_{255};
    std::unordered_map<BoundKey, uint16_t, BoundKeyHash> boundDevices_;
    mutable std::mutex boundDevicesMutex_;
    HandOffQueue<DriverWorkItem> workList_;
    std::mutex addressTableMutex_;
    std::array<AddressSlot, 255> addressTable_{};
    bool handlersBound_ = false;
    // The lines servers' messages cause: for each connection, one a second
    // of each kind.
    LogRateLimit serverLines_;
};

// The text shown when the driver cannot start.
wxString clientDriverFailureMessage();
