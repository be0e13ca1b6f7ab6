// Fuzzes what the client does with one server message, through the protocol
// handler's own dispatch: the input is a flags byte, then the message as the
// frame layer delivers it (type byte, header fields and payload; its
// payloadLength is always the number of bytes that follow). Flag bit 0 makes
// the header's device a present mass-storage device of this server first,
// as its device report would, so that the descriptor rewrite is reached.
// Flag bit 1 has the client ask for the header's device first (a use
// request for a bind answer, a stop-using request for an unbind answer, and
// every request that gets a reply of its own), so that the answer is one to
// its own request; bit 2 makes the server one the user chose, whose
// requests to use a device are honoured.
//
// The handler runs against a real connection that never gets past its
// connect step; what it posts on the bus and hands to the client driver is
// recorded instead of delivered. Every type must end in exactly the
// outcome its handler promises (one event of the right payload class, the
// driver's copy, or a drop with one log line for a message too short for its
// fields); the isochronous conversion and the descriptor rewrite are checked
// byte by byte against what they may change. ASan sees every read, since
// the message block is exactly as long as the input says.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "connection/AvailableGadgetsPayload.h"
#include "connection/Connection.h"
#include "connection/HubCodec.h"
#include "connection/ProtocolHandler.h"
#include "connection/QuafliedAddressTimePayload.h"
#include "connection/RemoteExecResponse.h"
#include "connection/StartServerAdminPayload.h"
#include "connection/Transport.h"
#include "payloads/BindAckEvent.h"
#include "payloads/ByteOrder.h"
#include "payloads/DeviceEvent.h"
#include "payloads/ListReverseClientsAckPayload.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/PortPowerControlAckPayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/ServerConfigChangedEvent.h"
#include "payloads/ServerText.h"
#include "payloads/UnbindAckEvent.h"
#include "tests/fuzz/support/FuzzHarness.h"

using fuzzharness::payloadOf;
using fuzzharness::require;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kConnectionId = 7;
const char* const kServerSerial = "FZ-0001";
constexpr uint32_t kDataOffset = 33;

// Its connect returns only when released, with a failure, so the connection
// starts no session thread; its id, server texts, host and port and transmit
// list are all real.
class ParkedTransport : public Transport
{
public:
    ParkedTransport() : Transport(nullptr, "fuzzhub", 7575, false) {}
    wxString getName() const override { return "ParkedTransport"; }
    bool needsConnect() const override { return true; }
    wxString connect() override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        parked_.wait(lock, [this] { return released_; });
        return "released";
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        parked_.notify_all();
    }
    void close() override {}
    wxString getPeerCertificateInfo() override { return wxString(); }
    void freeSSL() override {}
    int getLastSSLError() const override { return 0; }
    int recv(void*, size_t) override { return 0; }
    int sslRead(void*, size_t) override { return 0; }
    int send(const void*, size_t count, bool) override { return static_cast<int>(count); }
    int sslWrite(const void*, size_t count) override { return static_cast<int>(count); }
    int getPeerName(sockaddr*, socklen_t*) override { return ENOTCONN; }

private:
    std::mutex mutex_;
    std::condition_variable parked_;
    bool released_ = false;
};

class RecordingDriver : public DriverSink
{
public:
    void queueDriverWork(MsgPtr msg, int32_t connectionId) override
    {
        require(connectionId == kConnectionId, "driver work carries the connection's id");
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg.get());
        work.emplace_back(bytes, bytes + msgSize(msg));
    }
    void notifyStopUsing(uint32_t, uint16_t) override {}

    std::vector<Bytes> work;
};

RecordingDriver* driver = nullptr;
ParkedTransport* parked = nullptr;
Connection* connection = nullptr;

// The transmit list of a connection that never sends only grows (a bind
// answer too short for its device queues a release): a new connection now
// and then keeps a long run's memory flat.
void renewConnection()
{
    if (connection)
    {
        parked->release();
        delete connection; // and its transport
    }
    parked = new ParkedTransport;
    connection = new Connection(kConnectionId, kServerSerial, parked, nullptr,
                                [] { return static_cast<DriverSink*>(driver); });
    fuzzharness::takeEvents();
    fuzzharness::takeLog();
}

struct Outcome
{
    std::vector<std::unique_ptr<wxThreadEvent>> events;
    std::vector<fuzzharness::LogLine> log;
    size_t warnings = 0;
    size_t messages = 0;
};

int32_t s32(const uint8_t* p) { return static_cast<int32_t>(byteorder::le32(p)); }

// Slots may be megabytes long: compared in blocks, not byte by byte.
bool allZero(const uint8_t* p, uint64_t n)
{
    static const uint8_t zeros[4096] = {};
    while (n > 0)
    {
        const size_t chunk = n < sizeof zeros ? static_cast<size_t>(n) : sizeof zeros;
        if (std::memcmp(p, zeros, chunk) != 0)
            return false;
        p += chunk;
        n -= chunk;
    }
    return true;
}

// The one event of the outcome, which must have this id.
const wxThreadEvent& onlyEvent(const Outcome& out, EventId id)
{
    require(out.events.size() == 1 && out.events[0]->GetId() == toInt(id), "exactly the event of its type");
    return *out.events[0];
}

void requireNothing(const Outcome& out)
{
    require(out.events.empty() && driver->work.empty() && out.log.empty(), "no outcome");
}

// What the client keeps of a text at the payload's offset: up to its zero
// byte, at most `limit` bytes; whether it is cut.
bool textCut(const uint8_t* p, uint32_t length, uint32_t offset, size_t limit)
{
    const size_t width = length - offset;
    const void* zero = std::memchr(p + offset, 0, width);
    const size_t text = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - (p + offset)) : width;
    return text > limit;
}

// A cut text is said once, in a warning.
void requireCutSaid(const Outcome& out, bool cut)
{
    require(out.messages == 0 && out.warnings == (cut ? 1u : 0u), "a cut text gives its line");
}

// Too short for the handler's fields: dropped with one warning.
bool droppedWhenShort(const Outcome& out, uint32_t length, uint64_t needed)
{
    if (length >= needed)
        return false;
    require(out.events.empty() && driver->work.empty(), "a short message is dropped");
    require(out.log.size() == 1 && out.warnings == 1, "a dropped message is logged once");
    return true;
}

void requireForwardedUnchanged(const Outcome& out, const Bytes& in)
{
    require(out.events.empty() && out.log.empty(), "forwarded without events");
    require(driver->work.size() == 1 && driver->work[0] == in, "the driver gets the message unchanged");
}

// The isochronous conversion against a plain model of it: the packets'
// bytes move from back to back to the starts of their slots, the rest of
// each slot is zero, and the head and descriptors stay as they were.
void checkIsoReply(const Outcome& out, const Bytes& in)
{
    require(out.events.empty(), "no event for a transfer reply");
    require(driver->work.size() == 1, "the converted reply reaches the driver");
    const Bytes& got = driver->work[0];
    require(got.size() >= kDataOffset && got[0] == toByte(MsgType::IsoTransferAck), "re-typed as 37");
    require(std::equal(in.begin() + 1, in.begin() + 29, got.begin() + 1), "header kept");
    const uint32_t length = static_cast<uint32_t>(in.size() - kDataOffset);
    const uint8_t* p = in.data() + kDataOffset;
    const uint8_t* q = got.data() + kDataOffset;
    const uint32_t gotLength = byteorder::le32(got.data() + 29);
    require(got.size() == kDataOffset + gotLength, "length field matches the block");

    auto failed = [&] {
        require(out.log.size() == 1 && out.warnings == 1, "an inconsistent reply is logged once");
        require(gotLength >= 12 && s32(q) == -71, "an inconsistent reply fails with -71");
    };
    if (length < 4)
        return failed();
    const int32_t result = s32(p);
    if (result < 0)
    {
        require(out.log.empty(), "a failed transfer is not logged");
        Bytes expected = in;
        expected[0] = toByte(MsgType::IsoTransferAck);
        require(got == expected, "a failed transfer is only re-typed");
        return;
    }
    const uint64_t r = static_cast<uint64_t>(result);
    if (12 + r > length)
        return failed();
    const uint64_t n = (length - r - 12) / 12;
    if (n < 1 || n > 65535)
        return failed();
    uint64_t slots = 0, actuals = 0;
    for (uint64_t i = 0; i < n; ++i)
    {
        const uint32_t slot = byteorder::le32(p + 12 + 12 * i);
        const uint32_t actual = byteorder::le32(p + 16 + 12 * i);
        if (actual > slot)
            return failed();
        slots += slot;
        actuals += actual;
    }
    if (r == 0 && actuals != 0 && 12 + 12 * n == length)
    {
        // The answer to an OUT transfer: nothing to spread.
        require(out.log.empty() && got.size() == in.size(), "an OUT answer is kept");
        require(std::equal(in.begin() + 1, in.end(), got.begin() + 1), "an OUT answer is only re-typed");
        return;
    }
    if (actuals != r || kDataOffset + 12 + 12 * n + slots > kMaxFrameSize)
        return failed();

    require(out.log.empty(), "a consistent reply is not logged");
    require(gotLength == 12 + 12 * n + slots, "converted length");
    require(std::memcmp(p, q, 12 + 12 * n) == 0, "head and descriptors kept");
    const uint8_t* packed = p + 12 + 12 * n;
    const uint8_t* spread = q + 12 + 12 * n;
    uint64_t from = 0, to = 0;
    for (uint64_t i = 0; i < n; ++i)
    {
        const uint32_t slot = byteorder::le32(p + 12 + 12 * i);
        const uint32_t actual = byteorder::le32(p + 16 + 12 * i);
        require(std::memcmp(packed + from, spread + to, actual) == 0, "packet at the start of its slot");
        require(allZero(spread + to + actual, slot - actual), "the rest of a slot is zero");
        from += actual;
        to += slot;
    }
}

// The descriptor rewrite may only turn UAS protocol bytes into bulk-only
// ones, and only for a known mass-storage device. A server can send such
// replies as fast as it likes, so the line saying so is written at most
// once a second: a fresh handler writes it for the first rewritten interface
// and leaves the rest of the same reply out.
void checkCtrlReply(const Outcome& out, const Bytes& in, bool massStorage)
{
    require(out.events.empty() && out.warnings == 0, "no event or warning for a control reply");
    require(driver->work.size() == 1 && driver->work[0].size() == in.size(), "the reply reaches the driver");
    const Bytes& got = driver->work[0];
    size_t rewritten = 0;
    for (size_t i = 0; i < in.size(); ++i)
    {
        if (got[i] == in[i])
            continue;
        require(i >= kDataOffset + 16 && in[i] == 0x62 && got[i] == 0x50, "only UAS protocol bytes change");
        ++rewritten;
    }
    require(massStorage || rewritten == 0, "only known mass-storage devices are rewritten");
    require(out.messages == out.log.size() && (rewritten == 0 ? out.log.empty() : !out.log.empty()),
            "a rewrite is logged");
    require(out.log.size() <= rewritten, "at most one line per rewritten interface");
}

// An answer to nothing the client asked: dropped with one warning line.
void requireUnaskedDrop(const Outcome& out)
{
    require(out.events.empty() && driver->work.empty() && out.warnings == 1 && out.messages == 0,
            "an answer to nothing asked only gives its line");
}

void checkOutcome(const Outcome& out, const Bytes& in, bool massStorage, bool asked, bool chosen)
{
    const uint8_t type = in[0];
    const uint32_t address = byteorder::le32(in.data() + 25);
    const uint32_t length = static_cast<uint32_t>(in.size() - kDataOffset);
    const uint8_t* p = in.data() + kDataOffset;

    switch (type)
    {
    case 19: case 21: case 23: case 27: case 29: case 31: case 32: case 34: case 37: case 71: case 73:
        return requireForwardedUnchanged(out, in);
    case 76:
        return checkIsoReply(out, in);
    case 14:
        return checkCtrlReply(out, in, massStorage);
    case 39: {
        if (droppedWhenShort(out, length, 4))
            return;
        const int32_t status = s32(p);
        if (!asked)
            return requireUnaskedDrop(out);
        if (status == -6)
        {
            const auto pending = payloadOf<QualifiedAddressPayload>(onlyEvent(out, EventId::BindPending));
            require(pending.address == address && pending.connectionId == kConnectionId, "pending device");
            require(driver->work.empty() && out.log.empty(), "a pending bind goes nowhere else");
            return;
        }
        const auto ack = payloadOf<BindAckEvent>(onlyEvent(out, EventId::BindAck));
        require(ack.address == address && ack.connectionId == kConnectionId, "bind result names the device");
        if (status == 1 && length >= 65558)
        {
            require(ack.result == 0 && out.log.empty(), "bound");
            require(driver->work.size() == 1 && driver->work[0] == in, "a bound device goes to the driver");
        }
        else if (status == 1)
        {
            require(ack.result == 1 && out.warnings == 1 && driver->work.empty(), "no device block: released");
        }
        else
        {
            const int32_t result = status == -1 ? 1 : status == -7 ? 6 : status == -8 ? 7 : status == -9 ? 8 : 4;
            require(ack.result == result && driver->work.empty() && out.log.empty(), "bind failure result");
        }
        return;
    }
    case 7: {
        if (droppedWhenShort(out, length, 4))
            return;
        const int32_t status = s32(p);
        if (!asked)
            return requireUnaskedDrop(out);
        if (status < 0)
        {
            const auto box = payloadOf<MessageBoxEvent>(onlyEvent(out, EventId::DisplayCoalescableMessageBox));
            require(box.style == 516 && driver->work.empty(), "a failed unbind is only shown");
            return;
        }
        const auto ack = payloadOf<UnbindAckEvent>(onlyEvent(out, EventId::UnbindAck));
        require(ack.address == address && ack.connectionId == kConnectionId && ack.result == status, "unbind");
        require(driver->work.size() == 1 && driver->work[0] == in, "an unbind goes to the driver");
        return;
    }
    case 16: {
        if (droppedWhenShort(out, length, 226))
            return;
        const auto device = payloadOf<DeviceEvent>(onlyEvent(out, EventId::DeviceInfo));
        require(device.connectionId == kConnectionId && device.serverSerial == kServerSerial, "own connection");
        require(device.address == byteorder::le32(p + 132) && device.state <= 3, "address and state");
        require(device.vendor.length() <= 64 && device.product.length() <= 64 && device.nickname.length() <= 64 &&
                    device.clientId.length() <= 64 && device.deviceSerial.length() <= 128 &&
                    device.boundClientHostname.length() <= 64 && device.boundTime.length() <= 32,
                "texts within their fields");
        require(driver->work.empty() && out.log.empty(), "a device report goes nowhere else");
        return;
    }
    case 24: {
        const auto box = payloadOf<MessageBoxEvent>(onlyEvent(out, EventId::DisplayCoalescableMessageBox));
        require(box.style == 2052 && box.message.EndsWith(" (fuzzhub:7575)"), "message with the server");
        // A message key's own text, or at most 4096 bytes of the server's,
        // each written out in at most four characters.
        require(box.message.length() <= 4 * 4096 + 15, "message text bounded");
        require(driver->work.empty(), "a message goes nowhere else");
        requireCutSaid(out, textCut(p, length, 0, 4096));
        return;
    }
    case 45: {
        if (droppedWhenShort(out, length, 32))
            return;
        const auto box = payloadOf<MessageBoxEvent>(onlyEvent(out, EventId::DisplaySingleMessageBox));
        // The server's text, on one line: each character written out takes
        // at most four.
        require(box.style == 2052 && !servertext::hasControl(box.message) &&
                    box.message.length() <= 4 * std::min<size_t>(length - 32, 4096),
                "message text");
        require(driver->work.empty(), "a message goes nowhere else");
        requireCutSaid(out, textCut(p, length, 32, 4096));
        return;
    }
    case 41: {
        if (droppedWhenShort(out, length, 165))
            return;
        const auto update = payloadOf<ServerConfigChangedEvent>(onlyEvent(out, EventId::ServerConfigChanged));
        require(update.connectionId == kConnectionId, "own connection");
        require(update.serverName.length() <= 128 && update.serverSerial.length() <= 37, "texts within fields");
        require(length > 186 || (!update.rendaloAvailable && !update.rendaloEnabled), "absent flags are off");
        require(length > 191 || update.rendaloAuthorized == 0, "absent authorisation is 0");
        return;
    }
    case 49: {
        if (droppedWhenShort(out, length, 4))
            return;
        if (!asked)
            return requireUnaskedDrop(out);
        const auto ack = payloadOf<PortPowerControlAckPayload>(onlyEvent(out, EventId::PortPowerControlAck));
        require(ack.address == address && ack.connectionId == kConnectionId && ack.result == s32(p), "port power");
        return;
    }
    case 55: {
        // Unasked, or too large to be taken: dropped with its line.
        if (!asked || length > 65536)
            return requireUnaskedDrop(out);
        const auto reply = payloadOf<StartServerAdminPayload>(onlyEvent(out, EventId::StartServerAdminReply));
        require(reply.size == length && reply.data == Bytes(p, p + length), "admin reply bytes");
        require(reply.connectionId == kConnectionId, "own connection");
        return;
    }
    case 57: {
        if (!asked || length > 65536)
            return requireUnaskedDrop(out);
        const auto reply = payloadOf<RemoteExecResponse>(onlyEvent(out, EventId::RemoteExecResponse));
        require(reply.size == length && reply.data == Bytes(p, p + length), "remote exec bytes");
        return;
    }
    case 65: {
        if (!asked)
            return requireUnaskedDrop(out);
        const auto list = payloadOf<ListReverseClientsAckPayload>(onlyEvent(out, EventId::ListReverseClientsAck));
        require(list.serverSerial == kServerSerial && list.reverseClients.length() <= std::min<size_t>(length, 65536),
                "reverse clients");
        requireCutSaid(out, textCut(p, length, 0, 65536));
        return;
    }
    case 67:
    case 91: {
        if (!chosen)
        {
            // One line a second for all strangers: this one may be left out.
            require(out.events.empty() && driver->work.empty() && out.warnings <= 1 && out.messages == 0,
                    "a stranger's request to use a device is ignored");
            return;
        }
        const auto use = payloadOf<QualifiedAddressPayload>(onlyEvent(out, EventId::UseDevice));
        require(use.address == address && use.connectionId == kConnectionId, "use request");
        return;
    }
    case 79:
        if (!asked)
            return requireUnaskedDrop(out);
        require(onlyEvent(out, EventId::Text79).GetString().length() <= std::min<size_t>(length, 65536),
                "text within the payload");
        requireCutSaid(out, textCut(p, length, 0, 65536));
        return;
    case 82: {
        if (droppedWhenShort(out, length, 8))
            return;
        if (!asked)
            return requireUnaskedDrop(out);
        const auto reply = payloadOf<QuafliedAddressTimePayload>(onlyEvent(out, EventId::AddressTimeReply82));
        require(reply.address == address && reply.time == static_cast<int64_t>(byteorder::le64(p)), "time 82");
        return;
    }
    case 86: {
        if (droppedWhenShort(out, length, 4))
            return;
        if (!asked)
            return requireUnaskedDrop(out);
        const auto reply = payloadOf<QuafliedAddressTimePayload>(onlyEvent(out, EventId::AddressTimeReply86));
        require(reply.address == address && reply.time == s32(p), "time 86");
        return;
    }
    case 90: {
        const uint64_t needed = length < 4 ? 4 : 4 + uint64_t{byteorder::le32(p)} * 130;
        if (droppedWhenShort(out, length, needed))
            return;
        if (!asked)
            return requireUnaskedDrop(out);
        const auto gadgets = payloadOf<AvailableGadgetsPayload>(onlyEvent(out, EventId::AvailableGadgets));
        const uint32_t listed = byteorder::le32(p);
        require(gadgets.size == static_cast<int32_t>(std::min<uint32_t>(listed, 256)) &&
                    gadgets.data.size() == uint64_t(gadgets.size) * 130 &&
                    std::equal(gadgets.data.begin(), gadgets.data.end(), p + 4),
                "the first 256 gadget entries at most");
        requireCutSaid(out, listed > 256);
        require(gadgets.address == address && gadgets.connectionId == kConnectionId, "gadgets of the device");
        return;
    }
    default:
        // No handler (60 has one that only frees): nothing at all happens.
        return requireNothing(out);
    }
}

// The hub information is read by the connection itself, before a protocol
// handler exists; its reader gets the same bytes.
void checkHubInfo(const MsgHeader* msg)
{
    hubcodec::HubInfo info;
    const bool read = hubcodec::parseHubInfo(msg, info);
    require(read == (msg->payloadLength >= hubcodec::kHubInfoBaseLength), "hub information read when long enough");
    require(info.serverName.length() <= 128 && info.serverSerial.length() <= 37 && info.hostname.length() <= 256 &&
                info.interfaceName.length() <= 256,
            "hub texts within their fields");
}

// What a device report tells the handler's own bus handler.
void reportDevice(ProtocolHandler& handler, const DeviceEvent& device)
{
    wxThreadEvent event(wxEVT_THREAD, toInt(EventId::DeviceInfo));
    event.SetPayload(device);
    handler.handleDeviceInfo(event);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzharness::start();
    driver = new RecordingDriver;
    renewConnection();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 + kDataOffset || size - 1 - kDataOffset > kMaxFrameSize)
        return 0;
    static unsigned runs = 0;
    if (++runs % 65536 == 0)
        renewConnection();
    const bool massStorage = (data[0] & 1) != 0;
    const bool asked = (data[0] & 2) != 0;
    const bool chosen = (data[0] & 4) != 0;
    connection->setOrigin(chosen ? ServerOrigin::Listed : ServerOrigin::Announced);
    Bytes in(data + 1, data + size);
    const uint32_t payloadLength = static_cast<uint32_t>(in.size() - kDataOffset);
    byteorder::putLe32(in.data() + 29, payloadLength);
    MsgPtr msg = allocMsg(MsgType::HubLogin, payloadLength);
    if (!msg)
        return 0;
    std::memcpy(msg.get(), in.data(), in.size());
    if (msgType(msg) == MsgType::HubInfo)
        checkHubInfo(msg.get());

    ProtocolHandler handler(connection, [] { return static_cast<DriverSink*>(driver); });
    if (massStorage)
    {
        DeviceEvent device;
        device.connectionId = kConnectionId;
        device.address = msg->address;
        device.numConfigurations = 1;
        device.firstInterfaceClass = 8;
        device.state = 1;
        reportDevice(handler, device);
        require(handler.isMassStorageDevice(msg->address), "a present mass-storage device is known");
    }

    if (asked)
    {
        handler.askedDevices().useSent(msg->address);
        handler.askedDevices().stopSent(msg->address);
        handler.askedDevices().useSent(msg->address);
        for (MsgType request : {MsgType::PortPowerControl, MsgType::StartServerAdmin, MsgType::EncryptedRequest,
                                MsgType::ListReverseClients, MsgType::Request78, MsgType::AddressRequest81,
                                MsgType::AddressRequest85, MsgType::ListAvailableGadgets})
            handler.askedReplies().sent(request, msg->address);
    }

    driver->work.clear();
    handler.dispatch(std::move(msg));
    Outcome out;
    out.events = fuzzharness::takeEvents();
    out.log = fuzzharness::takeLog();
    for (const auto& line : out.log)
    {
        require(line.level == wxLOG_Warning || line.level == wxLOG_Message, "only warnings and messages");
        (line.level == wxLOG_Warning ? out.warnings : out.messages)++;
    }
    checkOutcome(out, in, massStorage, asked, chosen);

    // Reports go on to the handler's own bus handler, as on the bus.
    for (const auto& event : out.events)
    {
        if (event->GetId() != toInt(EventId::DeviceInfo))
            continue;
        const auto device = payloadOf<DeviceEvent>(*event);
        reportDevice(handler, device);
        if (device.numConfigurations == 1 && device.firstInterfaceClass == 8)
            require(handler.isMassStorageDevice(device.address) == (device.state != 0), "mass-storage set follows");
    }
    driver->work.clear();
    return 0;
}
