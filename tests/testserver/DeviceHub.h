#pragma once

// A server personality that shares USB devices: a TestServer whose sessions
// log in, see a device report per device, bind and release devices and
// carry their USB transfers to device models (UsbDeviceModel). Everything
// it sends is built with the test server's own codec.
//
//   login          -> HubInfo (a uuid of its own per session), then one
//                     DeviceInfo per device
//   ClientPing     -> ClientPingAck
//   UseDevice      -> BindAck status 1 with speed, device block and name,
//                     then a DeviceInfo showing the device in use by this
//                     session (to every session); refused: BindAck with the
//                     status (-9 when another session has it)
//   StopUsingDevice-> UnbindAck 0 and a DeviceInfo showing it free (-1 when
//                     this session does not have it)
//   (unasked grant)-> optionally, right after granting one device, a grant
//                     of another that the client never asked for
//   transfers      -> the model's completions as the matching replies; a
//                     held transfer is answered when the model completes it
//   RenameServer   -> the hub takes the name (later logins see it too) and
//                     tells every session with ServerConfigChanged
//   Add/RemoveReverseClient -> the "host:port" joins or leaves the hub's
//                     list of reverse clients (it never connects to them)
//   ListReverseClients -> ListReverseClientsAck: that list, comma-separated
//
// A session that ends (or is dropped) releases its devices.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/testserver/HubMessages.h"
#include "tests/testserver/TestServer.h"
#include "tests/testserver/TransferCodec.h"
#include "tests/testserver/UsbDeviceModel.h"

namespace zvts {

struct HubDevice
{
    uint32_t address = 0; // 0: the next free one (1, 2, ...)
    std::shared_ptr<UsbDeviceModel> model;
    std::string vendor = "zvtest";
    std::string product = "zvtest device";
    std::string serial;
    // 0: taken from the model's device descriptor.
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
};

struct DeviceHubOptions
{
    ServerOptions server;
    // The hub's identity; each session gets this uuid with its last eight
    // bytes replaced by the session id.
    HubInfoFields hubInfo;
    Compression replyCompression = Compression::Off;
    // A hostile server's move: each time it grants a use of device
    // `unaskedAfter`, it also binds device `unaskedDevice` to that session
    // and sends a grant (status 1, full device block) for it that the
    // client never asked for. 0: never.
    uint32_t unaskedAfter = 0;
    uint32_t unaskedDevice = 0;
    // Told what became of those grants, one line each: sent (or not, the
    // device being in use elsewhere), given back with StopUsingDevice, and
    // the first transfer request for the device (it was attached).
    std::function<void(const std::string&)> unaskedNotice;
};

class DeviceHub
{
public:
    explicit DeviceHub(DeviceHubOptions options = DeviceHubOptions());
    ~DeviceHub();
    DeviceHub(const DeviceHub&) = delete;
    DeviceHub& operator=(const DeviceHub&) = delete;

    uint16_t port() const { return server_->port(); }
    TestServer& server() { return *server_; }

    // Adds a device (reported to the sessions already logged in); returns
    // its address.
    uint32_t addDevice(HubDevice device);

    // Fault controls.
    // Closes every client connection abortively; the listener stays.
    void dropConnections();
    // Answers binds with this status from now on (0: bind normally).
    void refuseBinds(int32_t status);
    // Takes a device back from the session that has it, as a server does
    // when its administrator or the device's owner ends the use: UnbindAck
    // and a report showing it free. False when nobody has it.
    bool releaseDevice(uint32_t address);
    // After cancelling a held transfer, also sends its reply (status
    // -104), as a server racing the cancel would.
    void setLateReplyAfterUnlink(bool on);

    // The session that has the device bound, 0 for none.
    uint64_t boundSession(uint32_t address) const;
    bool waitBound(uint32_t address, bool bound,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Sessions that sent a login and are still connected.
    size_t loggedInCount() const;
    bool waitLoggedIn(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::array<uint8_t, 16> sessionUuid(uint64_t session) const;

    struct Counters
    {
        uint64_t binds = 0;
        uint64_t unbinds = 0;
        uint64_t transfers = 0; // transfer requests taken (unlinks included)
        uint64_t bytesToDevice = 0;
        uint64_t bytesFromDevice = 0;
    };
    Counters counters() const;
    // Tags named by every UnlinkTransfer received, in order.
    std::vector<uint32_t> unlinkedTags() const;
    // Requests the hub could not take (malformed, for a device the session
    // has not bound).
    std::vector<std::string> errors() const;
    // The hub's name (a rename changes it) and its list of reverse clients.
    std::string serverName() const;
    std::vector<std::string> reverseClients() const;

private:
    struct SessionInfo
    {
        Session* session = nullptr;
        std::array<uint8_t, 16> uuid{};
        bool loggedIn = false;
        bool dropped = false;
        std::string clientId;
        std::string clientHost;
    };
    struct Pending
    {
        uint64_t session = 0;
        TransferRequest::Kind kind = TransferRequest::Kind::Control;
        ReplyHead head;
        std::array<uint8_t, 8> setup{};
        bool in = false;
    };
    struct Device
    {
        HubDevice description;
        uint64_t boundSession = 0;
        std::unordered_map<uint32_t, Pending> pending; // by tag
        // Bound without being asked (the unasked grant), until released or
        // asked for after all; whether a transfer for it came since.
        bool unasked = false;
        bool unaskedUsed = false;
    };

    void onLogin(Session& session, const Message& message);
    void onUse(Session& session, const Message& message);
    void onStopUsing(Session& session, const Message& message);
    void onTransfer(Session& session, const Message& message);
    void onRename(const Message& message);
    void onReverseClient(const Message& message);
    void onListReverseClients(Session& session);

    bool aliveLocked(uint64_t session) const;
    void releaseDeadSessionsLocked();
    void releaseLocked(Device& device);
    void reportLocked(const Device& device); // to every logged-in session
    Message deviceInfoLocked(const Device& device) const;
    void sendLocked(uint64_t session, const Message& message);
    void completeLocked(Device& device, std::vector<zvtest::UsbCompletion> completions);
    Message replyFor(const Pending& pending, const zvtest::UsbCompletion& completion) const;
    void errorLocked(const std::string& text);
    void grantUnaskedLocked(Session& session);
    void unaskedNoticeLocked(const std::string& text);

    const DeviceHubOptions options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<uint64_t, SessionInfo> sessions_;
    std::map<uint32_t, Device> devices_;
    uint32_t nextAddress_ = 1;
    std::string serverName_;
    std::vector<std::string> reverseClients_;
    int32_t refuseStatus_ = 0;
    bool lateReplyAfterUnlink_ = false;
    Counters counters_;
    std::vector<uint32_t> unlinkedTags_;
    std::vector<std::string> errors_;
    // Last: its sessions call into the members above, so it goes first.
    std::unique_ptr<TestServer> server_;
};

} // namespace zvts
