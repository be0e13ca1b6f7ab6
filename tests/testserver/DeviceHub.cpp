/*
 * Acts as a USB sharing hub on top of TestServer: sessions log in, bind devices and send
 * transfers, which the device models carry out. The constructor routes each message type to a
 * handler, and those that use the hub's state hold mutex_ while they change it and reply. A
 * control or bulk transfer waits in its device's pending map, under its tag, until submit()
 * returns a completion with that tag. A device belongs to one session at a time, and binding or
 * releasing it sends a fresh report to the logged-in sessions. Methods ending in Locked expect the
 * caller to hold mutex_.
 */
#include "tests/testserver/DeviceHub.h"

#include <algorithm>

namespace zvts {

namespace {

constexpr int32_t kStatusBound = 1;
constexpr int32_t kStatusError = -1;
constexpr int32_t kStatusInUse = -9;
constexpr int32_t kNoDevice = -19;  // -ENODEV: a transfer for a device the session has not bound
constexpr int32_t kNotFound = -2;   // -ENOENT: a cancel that found nothing held
constexpr int32_t kCancelled = -104; // -ECONNRESET

// Reads a little-endian value, so the bytes 34 12 give 0x1234. Data that ends too early gives 0.
uint16_t le16(const std::vector<uint8_t>& d, size_t at)
{
    return d.size() >= at + 2 ? static_cast<uint16_t>(d[at] | (d[at + 1] << 8)) : 0;
}

// The status travels as its 32-bit pattern: -1 is passed on as 0xFFFFFFFF.
Message unbindAck(uint32_t address, int32_t status)
{
    Bytes payload;
    putU32(payload, static_cast<uint32_t>(status));
    return makeMessage(kUnbindAck, payload, address);
}

} // namespace

// serverName_ is read from options_, not from the moved-from parameter, so options_ has to be
// declared before it in the class.
DeviceHub::DeviceHub(DeviceHubOptions options) : options_(std::move(options)), serverName_(options_.hubInfo.serverName)
{
    server_ = std::make_unique<TestServer>(options_.server);
    // Records the Session pointer under the session's id. aliveLocked() treats an entry without
    // that pointer as dead.
    server_->setSessionStarter([this](Session& session) {
        std::lock_guard<std::mutex> lock(mutex_);
        SessionInfo& info = sessions_[session.id()];
        info.session = &session;
        info.uuid = options_.hubInfo.uuid;
        // The first eight bytes stay those of the hub and the last eight become the session id,
        // highest byte first, so sessions can be told apart. Id 5 gives zeros in bytes 8 to 14 and
        // 5 in byte 15.
        for (int i = 0; i < 8; ++i)
            info.uuid[8 + i] = static_cast<uint8_t>(session.id() >> (56 - 8 * i));
    });
    server_->setHandler(kHubLogin, [this](Session& s, const Message& m) { onLogin(s, m); });
    // Uses none of the hub's state and so needs no lock.
    server_->setHandler(kClientPing, [](Session& s, const Message&) { s.send(makeMessage(kClientPingAck)); });
    server_->setHandler(kUseDevice, [this](Session& s, const Message& m) { onUse(s, m); });
    server_->setHandler(kStopUsingDevice, [this](Session& s, const Message& m) { onStopUsing(s, m); });
    // One handler serves all six types; decodeTransferRequest() sorts them into kinds.
    for (uint8_t type : {kCtrlTransfer, kBulkIntTransfer, kClearHalt, kUnlinkTransfer, kIsoTransfer, kIsoTransferV2})
        server_->setHandler(type, [this](Session& s, const Message& m) { onTransfer(s, m); });
    server_->setHandler(kRenameServer, [this](Session&, const Message& m) { onRename(m); });
    for (uint8_t type : {kAddReverseClient, kRemoveReverseClient})
        server_->setHandler(type, [this](Session&, const Message& m) { onReverseClient(m); });
    server_->setHandler(kListReverseClients, [this](Session& s, const Message&) { onListReverseClients(s); });
}

DeviceHub::~DeviceHub()
{
    // The sessions' threads run the handlers, which use server_ and the
    // state: they end while both are still whole.
    server_->stop();
}

// Returns the address the device ended up with, where address 0 in the description asks for a free
// one. Giving an address that is already present replaces that device's description. Sessions
// already logged in are told through reportLocked().
uint32_t DeviceHub::addDevice(HubDevice description)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (description.address == 0)
    {
        // Steps over addresses that were given explicitly: with nextAddress_ at 3 and 3 taken, the
        // device gets 4 and nextAddress_ becomes 5.
        while (devices_.count(nextAddress_))
            ++nextAddress_;
        description.address = nextAddress_++;
    }
    // Ids left at 0 are filled from the device descriptor, which holds the vendor in bytes 8 and 9
    // and the product in bytes 10 and 11.
    const std::vector<uint8_t> d = description.model->descriptors();
    if (description.idVendor == 0)
        description.idVendor = le16(d, 8);
    if (description.idProduct == 0)
        description.idProduct = le16(d, 10);
    // Copied out first, because the description is moved into the map below.
    const uint32_t address = description.address;
    Device& device = devices_[address];
    device.description = std::move(description);
    reportLocked(device);
    return address;
}

// Marks every session as dropped before any device is released. releaseLocked() sends a report to
// each logged-in session not marked so, and would otherwise write to connections that were just
// reset.
void DeviceHub::dropConnections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, info] : sessions_)
    {
        if (info.dropped)
            continue;
        info.dropped = true;
        info.session->reset();
        server_->log().addEvent("hub: dropped session " + std::to_string(id));
    }
    for (auto& [address, device] : devices_)
        if (device.boundSession)
            releaseLocked(device);
    changed_.notify_all();
}

// A status of 0 lets binds through again. Devices already bound stay bound, but a session that
// asks again for its own device is refused too.
void DeviceHub::refuseBinds(int32_t status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    refuseStatus_ = status;
}

// Takes a device away from its session, which sees the same acknowledgement as if it had asked.
// Returns false for an unknown or free device.
bool DeviceHub::releaseDevice(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(address);
    if (it == devices_.end() || !it->second.boundSession)
        return false;
    ++counters_.unbinds;
    // Has to come before releaseLocked(), which clears the session id this is sent to.
    sendLocked(it->second.boundSession, unbindAck(address, 0));
    releaseLocked(it->second);
    return true;
}

// When on, a transfer that was cancelled gets one more reply, with kCancelled, after the
// acknowledgement of its unlink.
void DeviceHub::setLateReplyAfterUnlink(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lateReplyAfterUnlink_ = on;
}

// 0 stands for no session, so an unknown device and a free one give the same answer.
uint64_t DeviceHub::boundSession(uint32_t address) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(address);
    return it == devices_.end() ? 0 : it->second.boundSession;
}

// An unknown address satisfies neither value of `bound`, so waiting for a missing device to be
// free runs into the time-out.
bool DeviceHub::waitBound(uint32_t address, bool bound, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        auto it = devices_.find(address);
        return it != devices_.end() && (it->second.boundSession != 0) == bound;
    });
}

// Entries stay in sessions_ with loggedIn set after their connection ends, so each one also has to
// pass aliveLocked().
size_t DeviceHub::loggedInCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto& [id, info] : sessions_)
        if (info.loggedIn && aliveLocked(id))
            ++count;
    return count;
}

// Waits for at least `count` sessions, not for exactly that many. It recounts after each wake-up
// or 50 ms slice and gives up only at the deadline: with a time-out of 120 ms and no wake-ups it
// counts at about 0, 50 and 100 ms and returns false at 120.
bool DeviceHub::waitLoggedIn(size_t count, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;)
    {
        size_t n = 0;
        for (const auto& [id, info] : sessions_)
            if (info.loggedIn && aliveLocked(id))
                ++n;
        if (n >= count)
            return true;
        // A session ending changes no state of ours: look again now and then.
        if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                             std::chrono::milliseconds(50))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

// An unknown session gives sixteen zero bytes.
std::array<uint8_t, 16> DeviceHub::sessionUuid(uint64_t session) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(session);
    return it == sessions_.end() ? std::array<uint8_t, 16>{} : it->second.uuid;
}

DeviceHub::Counters DeviceHub::counters() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

std::vector<uint32_t> DeviceHub::unlinkedTags() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return unlinkedTags_;
}

std::vector<std::string> DeviceHub::errors() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

std::string DeviceHub::serverName() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return serverName_;
}

std::vector<std::string> DeviceHub::reverseClients() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reverseClients_;
}

// The sender gets no direct answer. Each logged-in session, the sender among them if it is logged
// in, receives the changed configuration instead. Later logins see the new name because onLogin()
// reads serverName_.
void DeviceHub::onRename(const Message& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The new name's bytes, without a terminator; the hub's records hold
    // 127 bytes of it.
    serverName_ = fieldText(message.payload.data(), message.payload.size()).substr(0, 127);
    server_->log().addEvent("hub: renamed to '" + serverName_ + "'");
    const Message changed = serverConfigChangedMessage(serverName_, options_.hubInfo.serverSerial);
    for (auto& [id, info] : sessions_)
        if (info.loggedIn && !info.dropped)
            info.session->send(changed, options_.replyCompression);
}

// Keeps the list free of duplicates and empty names. Adding a known client or removing an unknown
// one changes nothing, though the event is still logged. Neither message is answered.
void DeviceHub::onReverseClient(const Message& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string client = fieldText(message.payload.data(), message.payload.size());
    const auto found = std::find(reverseClients_.begin(), reverseClients_.end(), client);
    if (message.type == kAddReverseClient && found == reverseClients_.end() && !client.empty())
        reverseClients_.push_back(client);
    else if (message.type == kRemoveReverseClient && found != reverseClients_.end())
        reverseClients_.erase(found);
    server_->log().addEvent(std::string("hub: reverse client ") +
                            (message.type == kAddReverseClient ? "added: " : "removed: ") + client);
}

void DeviceHub::onListReverseClients(Session& session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The names are joined with commas and closed by a zero byte: "a" and "b" give "a,b" and the
    // zero, an empty list gives the zero alone.
    std::string list;
    for (const std::string& client : reverseClients_)
        list += (list.empty() ? "" : ",") + client;
    Bytes payload(list.begin(), list.end());
    payload.push_back(0);
    session.send(makeMessage(kListReverseClientsAck, payload), options_.replyCompression);
}

// Goes to errors_ for callers of errors(), and to the server's log, where it stands in order with
// the other events.
void DeviceHub::errorLocked(const std::string& text)
{
    errors_.push_back(text);
    server_->log().addEvent("hub: " + text);
}

bool DeviceHub::aliveLocked(uint64_t id) const
{
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.dropped || !it->second.session)
        return false;
    // Waiting with no time looks at the state without copying it.
    return !it->second.session->waitFor(
        [](const Session::State& s) { return s.peerClosed || s.finished || !s.writeError.empty(); },
        std::chrono::milliseconds(0));
}

// The hub gets no notice when a connection ends, so logins and binds call this first. Without it a
// device held by a vanished client would still be refused as in use.
void DeviceHub::releaseDeadSessionsLocked()
{
    for (auto& [address, device] : devices_)
        if (device.boundSession && !aliveLocked(device.boundSession))
            releaseLocked(device);
}

void DeviceHub::releaseLocked(Device& device)
{
    // Logged first, while boundSession still names the old owner.
    server_->log().addEvent("hub: released device " + std::to_string(device.description.address) + " of session " +
                            std::to_string(device.boundSession));
    device.boundSession = 0;
    device.unasked = false;
    device.unaskedUsed = false;
    // Transfers still waiting are forgotten without a reply. completeLocked() skips any completion
    // that turns up for them later.
    device.pending.clear();
    device.description.model->reset();
    // Sent after the fields are cleared, so that the report shows the device as free.
    reportLocked(device);
    changed_.notify_all();
}

Message DeviceHub::deviceInfoLocked(const Device& device) const
{
    const HubDevice& d = device.description;
    DeviceInfoFields f;
    f.idVendor = d.idVendor;
    f.idProduct = d.idProduct;
    f.vendor = d.vendor;
    f.product = d.product;
    f.address = d.address;
    f.nickname.clear();
    f.deviceSerial = d.serial;
    // The model's bytes are read as an 18-byte device descriptor followed by a 9-byte
    // configuration descriptor. The number of configurations is thus byte 17 and the number of
    // interfaces byte 18 + 4 = 22. Data too short for a field gives 0.
    const std::vector<uint8_t> descriptors = d.model->descriptors();
    f.numConfigurations = descriptors.size() >= 18 ? descriptors[17] : 0;
    // The first interface of the first configuration.
    f.numInterfaces = descriptors.size() >= 18 + 9 ? descriptors[18 + 4] : 0;
    // Takes the first interface descriptor to follow the configuration descriptor directly, at
    // byte 18 + 9 = 27, which puts class, subclass and protocol at bytes 32, 33 and 34.
    const bool hasInterface = descriptors.size() >= 18 + 9 + 9;
    f.interfaceClass = hasInterface ? descriptors[27 + 5] : 0;
    f.interfaceSubClass = hasInterface ? descriptors[27 + 6] : 0;
    f.interfaceProtocol = hasInterface ? descriptors[27 + 7] : 0;
    f.boundConnectionIp6 = {};
    f.hideClientInfo = 0;
    f.parentHubPort = 0;
    f.parentHubAddress = 0;
    f.parentHubContainerID = {};
    f.parentHubContainerIDPrefix = 0;
    f.containerID = {};
    f.containerIDPrefix = 0;
    f.numPorts = 0;
    auto owner = sessions_.find(device.boundSession);
    if (device.boundSession && owner != sessions_.end())
    {
        f.flags = 3; // present, in use
        f.boundConnectionUUID = owner->second.uuid;
        f.boundConnectionIp = {127, 0, 0, 1};
        // A session can bind without having sent its names, so an owner may have no id to show.
        f.clientId = owner->second.clientId.empty() ? "client" : owner->second.clientId;
        f.boundClientHostname = owner->second.clientHost;
        // A fixed text, so the report does not depend on the clock.
        f.boundTime = "2024-01-01 00:00:00";
    }
    else
    {
        f.flags = 1; // present, free
        f.boundConnectionUUID = {};
        f.boundConnectionIp = {0, 0, 0, 0};
        f.clientId.clear();
        f.boundClientHostname.clear();
        f.boundTime.clear();
    }
    return deviceInfoMessage(f);
}

// The message is built once and goes to each logged-in session, including the one whose request
// caused the change.
void DeviceHub::reportLocked(const Device& device)
{
    const Message report = deviceInfoLocked(device);
    for (auto& [id, info] : sessions_)
        if (info.loggedIn && !info.dropped)
            info.session->send(report, options_.replyCompression);
}

// Looks the session up by id, so a message for one that is dropped or unknown is discarded without
// an error.
void DeviceHub::sendLocked(uint64_t id, const Message& message)
{
    auto it = sessions_.find(id);
    if (it != sessions_.end() && !it->second.dropped)
        it->second.session->send(message, options_.replyCompression);
}

void DeviceHub::onLogin(Session& session, const Message& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Done before the device list is sent, so that devices of ended sessions appear free in it.
    releaseDeadSessionsLocked();
    SessionInfo& info = sessions_[session.id()];
    // The payload starts with two 64-byte text fields, the client's id and its host name. A
    // shorter one still logs in, without changing either name.
    if (message.payload.size() >= 128)
    {
        info.clientId = fieldText(message.payload.data(), 64);
        info.clientHost = fieldText(message.payload.data() + 64, 64);
    }
    HubInfoFields fields = options_.hubInfo;
    fields.uuid = info.uuid;
    fields.serverName = serverName_;
    session.send(hubInfoMessage(fields), options_.replyCompression);
    // The lock is held from the hub's information to the last device. No report from another
    // thread can come in between, and any later change reaches this session because it now counts
    // as logged in.
    info.loggedIn = true;
    for (const auto& [address, device] : devices_)
        session.send(deviceInfoLocked(device), options_.replyCompression);
    server_->log().addEvent("hub: session " + std::to_string(session.id()) + " logged in as '" + info.clientId + "'");
    changed_.notify_all();
}

void DeviceHub::onUse(Session& session, const Message& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    releaseDeadSessionsLocked();
    const uint32_t address = message.address;
    auto it = devices_.find(address);
    int32_t status = kStatusBound;
    // The order decides which status wins: an unknown device comes before the status set by
    // refuseBinds(), and that comes before "in use". With a refusal of -5 set, a device held by
    // another session is answered with -5, not -9.
    if (it == devices_.end())
        status = kStatusError;
    else if (refuseStatus_ != 0)
        status = refuseStatus_;
    else if (it->second.boundSession && it->second.boundSession != session.id())
        status = kStatusInUse;
    if (status != kStatusBound)
    {
        server_->log().addEvent("hub: bind of " + std::to_string(address) + " refused with " + std::to_string(status));
        session.send(bindAckRefused(address, status), options_.replyCompression);
        return;
    }
    Device& device = it->second;
    // A session that binds its own device again only gets the acknowledgement once more. Its
    // pending transfers and the model's state are left alone, and the bind is not counted twice.
    if (device.boundSession != session.id())
    {
        device.description.model->reset();
        device.pending.clear();
        device.boundSession = session.id();
        ++counters_.binds;
    }
    device.unasked = false; // asked for now
    const UsbDeviceModel& model = *device.description.model;
    session.send(bindAckWithDevice(address, model.speed(), model.descriptors(), device.description.product),
                 options_.replyCompression);
    reportLocked(device);
    server_->log().addEvent("hub: bound " + std::to_string(address) + " to session " + std::to_string(session.id()));
    // An unaskedDevice of 0 turns this off. Otherwise binding unaskedAfter also grants the other
    // device, after the reply to the real request has been sent.
    if (options_.unaskedDevice && address == options_.unaskedAfter)
        grantUnaskedLocked(session);
    changed_.notify_all();
}

// Sends a bind acknowledgement for a device this session has not asked for in the current request.
// The notices then tell whether the client uses the device or gives it back. An unknown device, or
// one held by another session, leads to a notice and nothing is sent.
void DeviceHub::grantUnaskedLocked(Session& session)
{
    const uint32_t address = options_.unaskedDevice;
    const std::string who = "session " + std::to_string(session.id());
    const std::string what = "device " + std::to_string(address);
    auto it = devices_.find(address);
    if (it == devices_.end())
        return unaskedNoticeLocked("no " + what + ", nothing sent to " + who);
    Device& device = it->second;
    if (device.boundSession && device.boundSession != session.id())
        return unaskedNoticeLocked(what + " not sent to " + who + ": in use by session " +
                                   std::to_string(device.boundSession));
    // If the session already holds the device, the acknowledgement is repeated but its marks stay
    // as they are, so a device it asked for is not treated as unasked.
    if (device.boundSession != session.id())
    {
        device.description.model->reset();
        device.pending.clear();
        device.boundSession = session.id();
        device.unasked = true;
        // Cleared so that onTransfer() gives notice of the first transfer after this grant, and of
        // that one only.
        device.unaskedUsed = false;
        ++counters_.binds;
    }
    const UsbDeviceModel& model = *device.description.model;
    session.send(bindAckWithDevice(address, model.speed(), model.descriptors(), device.description.product),
                 options_.replyCompression);
    reportLocked(device);
    unaskedNoticeLocked(what + " granted to " + who + " unasked, after its use of device " +
                        std::to_string(options_.unaskedAfter));
}

// The callback runs with mutex_ held. It must not call a method of the hub that takes the lock, or
// the thread would block on itself.
void DeviceHub::unaskedNoticeLocked(const std::string& text)
{
    server_->log().addEvent("hub: unasked grant: " + text);
    if (options_.unaskedNotice)
        options_.unaskedNotice("unasked grant: " + text);
}

void DeviceHub::onStopUsing(Session& session, const Message& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(message.address);
    // Only the session that holds the device can give it back; for others the answer is an error
    // and nothing changes.
    if (it == devices_.end() || it->second.boundSession != session.id())
    {
        session.send(unbindAck(message.address, kStatusError), options_.replyCompression);
        return;
    }
    // Has to come before releaseLocked(), which clears the unasked mark.
    if (it->second.unasked)
        unaskedNoticeLocked("session " + std::to_string(session.id()) + " gave device " +
                            std::to_string(message.address) + " back (StopUsingDevice)");
    ++counters_.unbinds;
    session.send(unbindAck(message.address, 0), options_.replyCompression);
    releaseLocked(it->second);
}

// Builds the reply from what was remembered of the request and what the model reports. An OUT
// transfer is answered without data, even if the completion carries some.
Message DeviceHub::replyFor(const Pending& pending, const zvtest::UsbCompletion& c) const
{
    static const std::vector<uint8_t> none;
    const std::vector<uint8_t>& in = pending.in ? c.data : none;
    if (pending.kind == TransferRequest::Kind::Control)
        return ctrlTransferAck(pending.head, pending.setup, c.status, c.actualLength, in);
    // This reply has a single number for both outcomes: a completion with status 0 and 64 bytes
    // gives 64, one with status -104 gives -104. The control reply above carries status and length
    // separately.
    return bulkIntTransferAck(pending.head, c.status < 0 ? c.status : static_cast<int32_t>(c.actualLength), in);
}

// Matches completions to requests by tag, so they may come in another order than the transfers
// were submitted.
void DeviceHub::completeLocked(Device& device, std::vector<zvtest::UsbCompletion> completions)
{
    for (const zvtest::UsbCompletion& c : completions)
    {
        auto it = device.pending.find(c.tag);
        if (it == device.pending.end())
            continue; // cancelled meanwhile
        // A copy, because erasing the entry invalidates the iterator while the reply still needs
        // its contents.
        const Pending pending = it->second;
        device.pending.erase(it);
        if (pending.in)
            counters_.bytesFromDevice += c.data.size();
        sendLocked(pending.session, replyFor(pending, c));
    }
}

// Unlink, clear-halt and isochronous requests are answered completely in here. The remaining kinds
// go through the pending map and completeLocked(). Decoding works on the message alone and is done
// before the lock is taken.
void DeviceHub::onTransfer(Session& session, const Message& message)
{
    TransferRequest request;
    std::string error;
    const bool decoded = decodeTransferRequest(message, &request, &error);
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.transfers;
    // A request that cannot be decoded is counted and recorded as an error, but gets no reply.
    if (!decoded)
    {
        errorLocked("session " + std::to_string(session.id()) + ": " + error);
        return;
    }
    auto it = devices_.find(request.head.address);
    const bool ours = it != devices_.end() && it->second.boundSession == session.id();
    if (ours && it->second.unasked && !it->second.unaskedUsed)
    {
        it->second.unaskedUsed = true;
        unaskedNoticeLocked("session " + std::to_string(session.id()) + " sent a transfer (type " +
                            std::to_string(request.type) + ") for device " + std::to_string(request.head.address) +
                            ": it was attached");
    }
    if (request.kind == TransferRequest::Kind::Unlink)
    {
        // Recorded for each unlink, whether or not the device is bound to this session or the tag
        // is known.
        unlinkedTags_.push_back(request.head.tag);
        bool cancelled = false;
        Pending victim;
        bool hadPending = false;
        if (ours)
        {
            Device& device = it->second;
            // The result tells whether the model still held the transfer, and decides between 0
            // and kNotFound in the acknowledgement. The pending entry is removed in both cases, so
            // no later completion is sent for this tag.
            cancelled = device.description.model->cancel(request.head.tag);
            auto p = device.pending.find(request.head.tag);
            if (p != device.pending.end())
            {
                victim = p->second;
                hadPending = true;
                device.pending.erase(p);
            }
        }
        session.send(unlinkTransferAck(request.head, cancelled ? 0 : kNotFound), options_.replyCompression);
        // Comes after the unlink's acknowledgement, so the client sees a reply for a tag it has
        // already been told is cancelled. It needs the remembered request, since the unlink
        // message does not describe the original transfer.
        if (cancelled && hadPending && lateReplyAfterUnlink_)
        {
            zvtest::UsbCompletion late;
            late.tag = request.head.tag;
            late.status = kCancelled;
            session.send(replyFor(victim, late), options_.replyCompression);
        }
        return;
    }
    // Does not return: each branch below still answers with kNoDevice, so the client is not left
    // waiting for its tag.
    if (!ours)
    {
        errorLocked("session " + std::to_string(session.id()) + ": transfer type " + std::to_string(request.type) +
                    " for device " + std::to_string(request.head.address) + ", which it has not bound");
    }
    const bool in = request.isIn();
    // Counts the bytes received from the client, including those for a device it has not bound.
    if (!in)
        counters_.bytesToDevice += request.data.size();

    switch (request.kind)
    {
    case TransferRequest::Kind::ClearHalt:
        session.send(clearHaltAck(request.head, ours ? it->second.description.model->clearHalt(
                                                           static_cast<uint8_t>(request.endpoint))
                                                     : kNoDevice),
                     options_.replyCompression);
        return;
    case TransferRequest::Kind::Iso:
    {
        // The model returns the result of an isochronous request at once, so nothing is put into
        // the pending map.
        IsoResult result;
        if (ours)
        {
            IsoRequest iso;
            iso.tag = request.head.tag;
            iso.endpoint = static_cast<uint8_t>(request.endpoint);
            iso.startFrame = request.startFrame;
            iso.packetLengths = request.packetLengths;
            iso.data = request.data;
            result = it->second.description.model->iso(iso);
        }
        else
        {
            result.status = kNoDevice;
        }
        // The second form carries each packet's bytes (actual length) back
        // to back, for an OUT transfer the bytes that went out.
        const bool echoOut = !in && request.type == kIsoTransferV2;
        // The reply has one entry for each packet asked for. If the model returns fewer, the rest
        // carry only their requested length, and actual length and status keep their defaults.
        std::vector<IsoReplyPacket> packets(request.packetLengths.size());
        size_t offset = 0;
        for (size_t i = 0; i < packets.size(); ++i)
        {
            packets[i].length = request.packetLengths[i];
            if (i < result.packets.size())
            {
                packets[i].actualLength = result.packets[i].actualLength;
                packets[i].status = result.packets[i].status;
                if (in)
                {
                    packets[i].data = result.packets[i].data;
                    counters_.bytesFromDevice += packets[i].data.size();
                }
                else if (echoOut)
                {
                    // `offset` is where this packet starts in the sent data, and both values are
                    // limited to what the data holds. With lengths 100 and 100 and actual lengths
                    // 60 and 100, the reply carries bytes 0 to 59 and then 100 to 199.
                    const size_t from = std::min(offset, request.data.size());
                    const size_t count = std::min<size_t>(packets[i].actualLength, request.data.size() - from);
                    packets[i].data.assign(request.data.begin() + static_cast<std::ptrdiff_t>(from),
                                           request.data.begin() + static_cast<std::ptrdiff_t>(from + count));
                }
            }
            // Advances by the requested length even when fewer bytes were transferred, because the
            // sent data is laid out by requested lengths.
            offset += request.packetLengths[i];
        }
        session.send(request.type == kIsoTransferV2
                         ? isoTransferV2Ack(request.head, result.status, result.errorCount, result.startFrame, packets)
                         : isoTransferAck(request.head, result.status, result.errorCount, result.startFrame, packets),
                     options_.replyCompression);
        return;
    }
    default:
        break;
    }

    Pending pending;
    pending.session = session.id();
    pending.kind = request.kind;
    pending.head = request.head;
    pending.setup = request.setup;
    pending.in = in;
    // The refusal is built by replyFor() like any other reply, so it has the form that fits the
    // kind of transfer. Nothing is stored as pending.
    if (!ours)
    {
        zvtest::UsbCompletion refused;
        refused.tag = request.head.tag;
        refused.status = kNoDevice;
        session.send(replyFor(pending, refused), options_.replyCompression);
        return;
    }
    zvtest::UsbTransfer transfer;
    transfer.tag = request.head.tag;
    // Control transfers go to endpoint 0 whatever the request says.
    transfer.endpoint = request.kind == TransferRequest::Kind::Control ? 0 : static_cast<uint8_t>(request.endpoint);
    transfer.setup = request.setup;
    // An IN transfer passes on the length asked for, an OUT transfer the number of bytes that
    // came. The size has to be read here, before the data is moved away on the next line.
    transfer.length = in ? request.length : static_cast<uint32_t>(request.data.size());
    transfer.data = std::move(request.data);
    Device& device = it->second;
    // Stored before submit(), because a completion can come back from that very call and
    // completeLocked() would skip a tag it does not find. A transfer the model holds back stays in
    // the map until a later submit() returns its tag, an unlink removes it or the device is
    // released.
    device.pending[transfer.tag] = pending;
    completeLocked(device, device.description.model->submit(std::move(transfer)));
}

} // namespace zvts
