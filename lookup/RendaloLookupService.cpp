/*
 * Keeps trying to open paths to the servers whose rendezvous addresses are listed in the settings,
 * and turns each opened path into a transport. A refresh thread walks the list in cycles and
 * starts a detached peer thread for each address that is due. That thread runs a rendezvous client
 * on a further thread, waits for its end, the time limit or the stop, then joins it and reports.
 * Results return as bus events, whose handlers edit the list, build transports and follow their
 * connections. Peer threads work from their request and the shared block, not from the service
 * object.
 */
#include "lookup/RendaloLookupService.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "lookup/RendaloRandom.h"
#include "lookup/RendaloRendezvous.h"
#include "lookup/RendaloRendezvousConnectionAvailablePayload.h"
#include "lookup/RendaloTransport.h"
#include "payloads/AddressText.h"
#include "payloads/Application.h"
#include "payloads/Base58.h"
#include "payloads/Bus.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/LogRateLimit.h"
#include "payloads/StringPayload.h"
#include "payloads/UniqueFd.h"
#include "payloads/Utf8.h"

// What the service shares with its peer threads. A peer thread keeps its
// own reference, so one that outlives the service's bounded wait at
// destruction still finds it.
struct RendaloServiceShared
{
    // Raised by stop() and lowered by start(). Peer threads poll it too, and an attempt or
    // connection that ends without success while it is up is not recorded as a failure.
    std::atomic<bool> refreshStop{false};
    // Wakes the refresh thread's waits at a stop.
    std::mutex wakeMutex;
    std::condition_variable wake;
    // Running peer threads, and those ended.
    mutable std::mutex attemptsMutex;
    // Signalled after `attempts` has dropped; waitForAttempts() waits on it for zero.
    std::condition_variable attemptsEnded;
    // Raised before the thread is created, so a wait for zero cannot miss an attempt that is just
    // being launched.
    int attempts = 0;
    // Counts peer threads that ran to their end. A thread that could not be created lowers
    // `attempts` without raising this.
    int ended = 0;

    // Why each rendezvous address (as listed) last failed, in the two
    // stages of reaching a server: the rendezvous itself, then the
    // connection over the path. Empty: no failure told.
    struct Causes
    {
        std::string rendezvous;
        std::string connection;
    };
    std::mutex causesMutex;
    // The first failure of an address creates its entry; a success empties the text but keeps the
    // entry. Peer threads and the main thread both write here, hence the mutex.
    std::map<std::string, Causes> causes;
};

// The two stages are remembered apart. A server that is reached in each cycle but then drops the
// connection succeeds in the first and fails in the second, and the first success must not wipe
// the connection cause, or that cause would be logged again every cycle.
enum class CauseStage
{
    Rendezvous,
    Connection
};

// The address fails for `cause`: one log line, unless that is what it
// failed for last time (or `alreadyTold`, when another line said it).
void noteFailure(RendaloServiceShared& shared, const std::string& address, CauseStage stage, const std::string& cause,
                 bool alreadyTold = false)
{
    {
        // The lock covers the map alone; the block ends before the log call, so logging does not
        // hold up other attempts.
        std::lock_guard<std::mutex> lock(shared.causesMutex);
        RendaloServiceShared::Causes& causes = shared.causes[address];
        std::string& last = stage == CauseStage::Rendezvous ? causes.rendezvous : causes.connection;
        // Comparison is with the last cause, not with all earlier ones: causes A, A, B, A give
        // three lines, for the first, third and fourth failure.
        if (last == cause)
            return;
        // Stored even with `alreadyTold`, so that a later success still counts as a recovery and
        // gets its line.
        last = cause;
    }
    if (!alreadyTold)
        wxLogMessage("Rendalo: %s: %s", wxString::FromUTF8(address), wxString::FromUTF8(cause));
}

// The stage succeeded: one line when it had failed before.
void noteSuccess(RendaloServiceShared& shared, const std::string& address, CauseStage stage)
{
    {
        std::lock_guard<std::mutex> lock(shared.causesMutex);
        // A lookup with find() rather than [], so an address that has not failed gets no entry.
        auto it = shared.causes.find(address);
        if (it == shared.causes.end())
            return;
        std::string& last = stage == CauseStage::Rendezvous ? it->second.rendezvous : it->second.connection;
        if (last.empty())
            return;
        // Forgetting the cause makes the same failure worth a new line if it comes back after this
        // success.
        last.clear();
    }
    wxLogMessage(stage == CauseStage::Rendezvous ? "Rendalo: %s reached" : "Rendalo: %s connected",
                 wxString::FromUTF8(address));
}

// One rendezvous attempt, made by the refresh thread and freed by the peer
// thread that runs it. It carries a copy of what the context needs.
struct RendaloPeerRequest
{
    std::shared_ptr<RendaloServiceShared> shared;
    uint8_t targetId[16] = {};
    uint8_t targetPin[4] = {};
    // Set by the peer thread before the client thread starts, because the callbacks reach the
    // context through it. It stays valid until that client has been joined.
    RendaloRendezvousContext* context = nullptr;
    // Set by the ended callback and polled by the peer thread, which then stops waiting before the
    // time limit.
    std::atomic<bool> done{false};

    // For the log: the address as listed, its id part, and the rendezvous
    // server as configured ("host:port").
    std::string address;
    std::string idText;
    std::string serverText;
    std::chrono::milliseconds attemptLength{7000};
    // How far the attempt came (set on the core's threads, read after the
    // client thread was joined).
    std::atomic<bool> registered{false};
    // Tells reportAttempt() that the refusal callback has dealt with the log line, so the cause is
    // recorded without a second one.
    std::atomic<bool> wrongPin{false};
    std::atomic<bool> pathOpened{false};
    // The lines refusals cause: whoever can send from the rendezvous
    // server's address can send them as often as it likes.
    LogRateLimit refusalLines;

    std::string serverHost;
    std::string serverPort;
    uint8_t ownId[16] = {};
    uint8_t ownPin[4] = {};
    uint8_t registrationValue[4] = {};
    uint8_t iv[8] = {};
};

namespace {

constexpr const char* kHostnameKey = "/Transport/RendaloHostname";
constexpr const char* kPortKey = "/Transport/RendaloPort";
constexpr const char* kIvKey = "/Transport/RendaloIV";
constexpr const char* kIdKey = "/Transport/RendaloId";
constexpr const char* kPinKey = "/Transport/RendaloPin";
constexpr const char* kManualHubsKey = "/Settings/ManualHubs";
constexpr const char* kCAFileKey = "/General/SSLCAFile";
constexpr const char* kDefaultPort = "443";
// Has to satisfy parseIv() itself: the constructor falls back to it without looking at the result.
constexpr const char* kDefaultIv = "0000000000000000";
// Both limits count UTF-8 bytes, not characters. The check in the constructor matters because
// copyText() cuts an overlong text silently, which would yield another host name.
constexpr size_t kMaxHostBytes = 254;
constexpr size_t kMaxPortBytes = 8;

// Kinds of the lines a rendezvous attempt's refusals cause.
enum LineKind : uint64_t
{
    kOtherAddressRefused,
    kAddressRefused,
};

// The longest a peer thread sleeps before it looks at `done` and the stop flag again.
constexpr auto kStep = std::chrono::milliseconds(500);
constexpr uint8_t kKeepAliveSeconds = 10;
// At destruction: an attempt notices the stop within a second or two.
constexpr auto kAttemptsWaitLimit = std::chrono::seconds(10);

// The '\0' turns off wxSplit's escape character, so a backslash in an entry stays as it is. Empty
// pieces are kept: "a,,b" gives three, and the callers have to skip the middle one.
wxArrayString splitList(const wxString& list) { return wxSplit(list, ',', '\0'); }

bool allZero(const uint8_t* bytes, size_t length)
{
    return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

// `width` is the number of bytes to fill: 16 for an id, 4 for a PIN.
bool decodeText(const wxString& text, uint8_t* out, size_t width)
{
    return base58DecodeNumber(std::string(text.utf8_str().data()), out, width);
}

// The Base58 value under `key`, or a new random one, stored there, when the
// setting is missing or cannot be read. False without a random source.
bool loadOrMakeValue(Application* application, const char* key, uint8_t* out, size_t width, bool refuseAllZero,
                     const char* undecodable, const char* noRandom)
{
    const wxString text = application->readString(key, wxString());
    if (!text.empty())
    {
        // A value that decodes but is all zero counts as unreadable when `refuseAllZero` is set,
        // as it is for the id but not for the PIN. Either way the code falls through to making a
        // new value.
        if (decodeText(text, out, width) && !(refuseAllZero && allZero(out, width)))
            return true;
        wxLogError("%s", undecodable);
    }
    // Reached for a missing setting as well as an unreadable one. When it fails nothing is
    // written, so the stored text stays as it was.
    if (!rendaloRandom_nonZeroBytes(out, width))
    {
        wxLogError("%s", noRandom);
        return false;
    }
    // The widest value, 16 bytes, takes at most 22 Base58 digits and a terminator.
    char made[32];
    if (base58Encode(out, width, made, sizeof made))
        application->writeString(key, made);
    return true;
}

// ---- callbacks of the rendezvous core (on its threads) ----

void rendaloRendezvous_logWriter(const char* text) { wxLogMessage("%s", wxString::FromUTF8(text)); }

// Handles a refusal in three steps: match it against this attempt, rebuild the address text, then
// mark the attempt and ask over the bus for the entry's removal. It runs on a core thread, so it
// leaves the list itself to handleRemoveRendaloHub().
void rendaloRendezvous_wrongPin(const uint8_t id[16], const uint8_t pin[4], void* user)
{
    auto* request = static_cast<RendaloPeerRequest*>(user);
    // Only the refusal of what this attempt asked for can remove an entry.
    if (std::memcmp(id, request->targetId, 16) != 0 || std::memcmp(pin, request->targetPin, 4) != 0)
    {
        if (const auto note = request->refusalLines.due(kOtherAddressRefused))
            wxLogMessage("Rendalo refusal for another address than the one requested ignored%s", *note);
        // Leaves before `wrongPin` is set, so the attempt carries on as if the refusal had not
        // come.
        return;
    }
    char idText[30];
    if (!base58Encode(id, 16, idText, sizeof idText))
    {
        wxLogMessage("Cannot encode peerRendaloId on wrongPin!");
        return;
    }
    // Four bytes take at most 6 Base58 digits, since 58^6 exceeds 2^32.
    char pinText[20];
    if (!base58Encode(pin, 4, pinText, sizeof pinText))
    {
        wxLogMessage("Cannot encode peerRendaloPin on wrongPin!");
        return;
    }
    // The removal handler compares whole entries, so this text has to read exactly like the listed
    // one: id, dash, PIN.
    const wxString address = wxString::Format("%s-%s", idText, pinText);
    // The limit applies to the line alone. The flag and the removal follow on each matching
    // refusal; a removal that finds no entry writes nothing.
    if (const auto note = request->refusalLines.due(kAddressRefused))
        wxLogMessage("%s is no longer a valid Rendalo address, removing...%s", address, *note);
    request->wrongPin.store(true);
    StringPayload removal;
    removal.string = address;
    bus::postPayload(EventId::RemoveRendaloHub, removal);
}

// Second step of an attempt: once the registration stands, a request for a connection to the
// target id and PIN is queued for the rendezvous server, carrying the context's token.
void rendaloRendezvous_registered(void* user)
{
    auto* request = static_cast<RendaloPeerRequest*>(user);
    request->registered.store(true);
    RendaloRendezvousContext* context = request->context;
    RendaloPacket connect = rendaloPacket_make(RendaloPacketType::ConnectRequest);
    connect.token = context->token;
    std::memcpy(connect.id, request->targetId, sizeof connect.id);
    std::memcpy(connect.pin, request->targetPin, sizeof connect.pin);
    // A null item accompanies the stop flag elsewhere, so an item that could not be made must not
    // be queued here.
    if (RendaloRendezvousItem* item = rendaloRendezvous_newItem(connect, context->serverAddress, context->ownKey))
        rendaloRendezvous_enqueue(context->queue, item);
}

// Lets both sides finish: `done` releases the waiting peer thread, while the stop flag and the
// null item release whoever waits on the queue. The flag goes up before the item is queued, so
// that the one who takes it finds the stop already set.
void rendaloRendezvous_ended(void* user)
{
    auto* request = static_cast<RendaloPeerRequest*>(user);
    request->done.store(true);
    request->context->stop.store(true);
    rendaloRendezvous_enqueue(request->context->queue, nullptr);
}

// Packs the opened path into a bus payload, so that the transport is built in
// handleConnectionAvailable() and not on a core thread. What the handler cannot learn from the
// peer, the PIN and the listed address, is added from the request.
void rendaloRendezvous_connectionAvailable(int socket, const sockaddr_storage* remoteAddress,
                                           const sockaddr_storage* localAddress, const uint8_t peerId[16],
                                           const uint8_t peerName[37], const uint8_t ownKey[32],
                                           const uint8_t peerKey[32], bool clientMode, void* user)
{
    auto* request = static_cast<RendaloPeerRequest*>(user);
    request->pathOpened.store(true);
    // Closes the descriptor on leaving the function unless it is released. If posting fails, no
    // handler will take the socket, and it would otherwise stay open.
    UniqueFd owned(socket); // until the bus has the payload
    RendaloRendezvousConnectionAvailablePayload path;
    path.socket = socket;
    path.remoteAddress = *remoteAddress;
    path.localAddress = *localAddress;
    std::memcpy(path.peerId.data(), peerId, path.peerId.size());
    // The names change here: the core's `ownKey` travels on as `sessionKey` and its `peerKey` as
    // `extraData`, and the transport receives them under those names.
    std::memcpy(path.sessionKey.data(), ownKey, path.sessionKey.size());
    std::memcpy(path.extraData.data(), peerKey, path.extraData.size());
    const char* name = reinterpret_cast<const char*>(peerName);
    // The name may fill all 37 bytes without a terminator, so its length is bounded by the field.
    path.peerName = utf8::decode(name, strnlen(name, 37));
    path.clientMode = clientMode;
    std::memcpy(path.targetPin.data(), request->targetPin, path.targetPin.size());
    path.address = wxString::FromUTF8(request->address);
    if (bus::postPayload(EventId::RendaloConnectionAvailable, path))
        owned.release();
}

const char* rendaloRendezvous_role() { return "client"; }

void rendaloRendezvous_negotiated(void*, uint8_t*, uint8_t) {}

// Why an attempt that ended without a path failed; empty when it says
// nothing (it was stopped before it tried).
std::string attemptCause(const RendaloPeerRequest& request, const RendaloRendezvousContext& context)
{
    // After a registration `lastFailure` is not consulted. What remains is how far the attempt
    // got: with peer information the path itself failed, without it the rendezvous server had
    // nothing to give for this id.
    if (request.registered.load())
        return context.peerInfoReceived ? "the server did not answer on the path that the rendezvous server gave"
                                        : "the rendezvous server does not know " + request.idText;
    switch (context.lastFailure)
    {
    case RendaloRendezvousFailure::None:
        return std::string();
    case RendaloRendezvousFailure::KeySetup:
        return "no key could be made for the rendezvous server";
    case RendaloRendezvousFailure::NoLocalAddress:
        return "no local IPv4 address other than 127.0.0.1 to register from";
    case RendaloRendezvousFailure::Unresolved:
        return "cannot resolve the rendezvous server " + request.serverText + " (" +
               ::gai_strerror(context.resolveError) + ")";
    case RendaloRendezvousFailure::NoAnswer:
        return "no answer from the rendezvous server " + request.serverText;
    case RendaloRendezvousFailure::Refused:
        return "the rendezvous server " + request.serverText + " refused this client's registration";
    }
    return std::string();
}

// Tells how the attempt ended (after its client thread was joined).
void reportAttempt(const RendaloPeerRequest& request, const RendaloRendezvousContext& context)
{
    RendaloServiceShared& shared = *request.shared;
    // Comes before the stop check, so a path that opened just as the service stops still counts as
    // a success.
    if (request.pathOpened.load())
    {
        noteSuccess(shared, request.address, CauseStage::Rendezvous);
        return;
    }
    // Ending with the service says nothing about the address.
    if (shared.refreshStop.load())
        return;
    // Has to precede attemptCause(): an attempt that registered and was then refused would
    // otherwise be put down to an unknown id.
    if (request.wrongPin.load())
    {
        noteFailure(shared, request.address, CauseStage::Rendezvous, "wrong PIN", true);
        return;
    }
    const std::string cause = attemptCause(request, context);
    if (!cause.empty())
        noteFailure(shared, request.address, CauseStage::Rendezvous, cause);
}

// Cuts the text to fit and terminates it: with a capacity of 8, a text of 10 bytes leaves 7 and
// the null. The capacity must be at least 1, since `capacity - 1` would wrap around at 0.
void copyText(char* out, size_t capacity, const std::string& text)
{
    const size_t length = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

} // namespace

bool RendaloLookupService::parseIv(const wxString& text, uint8_t iv[8])
{
    if (text.length() != 16)
        return false;
    // Digits are collected here first, so a bad one late in the text cannot leave the caller's
    // `iv` half written.
    uint8_t bytes[8];
    for (size_t i = 0; i < 16; ++i)
    {
        const wxUniChar c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = static_cast<int>(c.GetValue() - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<int>(c.GetValue() - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<int>(c.GetValue() - 'A' + 10);
        if (digit < 0)
            return false;
        // An even position holds the high half of a byte and the next one the low half. For "3f",
        // the 3 first gives 0x30, then the f adds 15 to make 0x3f.
        if (i % 2 == 0)
            bytes[i / 2] = static_cast<uint8_t>(digit << 4);
        else
            bytes[i / 2] = static_cast<uint8_t>(bytes[i / 2] | digit);
    }
    std::memcpy(iv, bytes, sizeof bytes);
    return true;
}

RendaloLookupService::RendaloLookupService(Application* application, ConnectedCheck isConnected)
    : RendaloLookupService(application, std::move(isConnected), Options())
{
}

RendaloLookupService::RendaloLookupService(Application* application, ConnectedCheck isConnected, Options options)
    : LookupService(application, "Rendalo Lookup", "Easily finds USB servers wherever they are"),
      isConnected_(std::move(isConnected)), options_(options), shared_(std::make_shared<RendaloServiceShared>())
{
    // Host, port and vector are read once, here. A later change of these settings does not reach
    // this object, unlike the address list, which is read anew for each use.
    rendezvousHost_ = application_->readString(kHostnameKey, kDefaultHostname);
    rendezvousPort_ = application_->readString(kPortKey, kDefaultPort);
    const wxString ivText = application_->readString(kIvKey, kDefaultIv);
    if (!parseIv(ivText, iv_))
    {
        wxLogError("Invalid %s \"%s\" (16 hex digits expected), using the default", kIvKey, ivText);
        parseIv(kDefaultIv, iv_);
    }
    // A disabled service is still fully constructed. Its handlers stay bound, so addresses can be
    // added and removed while no attempt is made.
    if (rendezvousHost_.empty())
    {
        wxLogMessage("Rendalo is disabled: %s is empty", kHostnameKey);
        disabled_ = true;
        disabledCause_ = wxString::Format("the rendezvous service is off (%s is empty)", kHostnameKey);
    }
    else if (std::strlen(rendezvousHost_.utf8_str()) > kMaxHostBytes ||
             std::strlen(rendezvousPort_.utf8_str()) > kMaxPortBytes)
    {
        wxLogError("Rendalo is disabled: the host name or port of the rendezvous server is too long");
        disabled_ = true;
        disabledCause_ = "the rendezvous service is off (the host name or port of the rendezvous server is too long)";
    }

    // Bound before start(), so that the events of the first attempts find their handlers.
    bus::bind(EventId::AddRendaloHub, &RendaloLookupService::handleAddRendaloHub, this);
    bus::bind(EventId::RemoveRendaloHub, &RendaloLookupService::handleRemoveRendaloHub, this);
    bus::bind(EventId::RendaloConnectionAvailable, &RendaloLookupService::handleConnectionAvailable, this);
    bus::bind(EventId::ConnectionStateChanged, &RendaloLookupService::handleConnectionStateChanged, this);
    handlersBound_ = true;

    // The service's own hold on the generator, given back in the destructor. A nonzero result is
    // logged and construction goes on; loadRendaloId() fails later if random bytes are needed and
    // cannot be had.
    const int seeded = rendaloRandom_acquire();
    if (seeded != 0)
        rendaloRendezvous_logf(rendaloRendezvous_logWriter, "Error %d initializing entropy", seeded);

    // Called from a constructor, this runs this class's start(), even if the object is of a
    // derived class.
    start();
}

// The order matters: the refresh thread has to be joined before the wait, or it could launch new
// attempts during it. When the wait times out the remaining threads go on with their own hold on
// the shared block and the generator.
RendaloLookupService::~RendaloLookupService()
{
    RendaloLookupService::shutdown();
    if (!waitForAttempts(kAttemptsWaitLimit))
        wxLogWarning("Rendalo: %d rendezvous attempts still running at shutdown", runningAttempts());
    rendaloRandom_release();
}

void RendaloLookupService::shutdown()
{
    // First, so that no new attempt starts while the handlers are taken away.
    stop();
    // Makes a second call harmless to the bindings: an explicit shutdown() is followed by the one
    // in the destructor.
    if (handlersBound_)
    {
        bus::unbind(EventId::AddRendaloHub, &RendaloLookupService::handleAddRendaloHub, this);
        bus::unbind(EventId::RemoveRendaloHub, &RendaloLookupService::handleRemoveRendaloHub, this);
        bus::unbind(EventId::RendaloConnectionAvailable, &RendaloLookupService::handleConnectionAvailable, this);
        bus::unbind(EventId::ConnectionStateChanged, &RendaloLookupService::handleConnectionStateChanged, this);
        handlersBound_ = false;
    }
    LookupService::shutdown();
}

void RendaloLookupService::start()
{
    if (disabled_)
        reportDisabled();
    // Assigning to a std::thread that is still joinable would end the program, so a running
    // refresh thread must be left alone.
    if (disabled_ || refreshThread_.joinable())
        return;
    // The identity must be complete before the thread exists, because startAttempt() reads it
    // there without a lock.
    if (!loadRendaloId())
        return;
    // Lowered before the thread is created; with the flag left up from an earlier stop() it would
    // return at once.
    shared_->refreshStop.store(false);
    try
    {
        refreshThread_ = std::thread(&RendaloLookupService::refreshThreadRoutine, this);
    }
    catch (const std::system_error& e)
    {
        wxLogError("Rendalo lookup cannot start its thread: %s", e.what());
    }
}

void RendaloLookupService::stop()
{
    // Only the call that raises the flag goes on to wake and join; a repeated one returns here.
    if (shared_->refreshStop.exchange(true))
        return;
    {
        // Under the wake mutex, so that a refresh thread about to wait sees it.
        std::lock_guard<std::mutex> lock(shared_->wakeMutex);
    }
    shared_->wake.notify_all();
    // Not joinable when start() created no thread, as in a disabled service. After the join the
    // member is free for another start().
    if (refreshThread_.joinable())
        refreshThread_.join();
}

void RendaloLookupService::restart()
{
    if (disabled_)
        reportDisabled();
}

void RendaloLookupService::reportDisabled()
{
    const std::string cause(disabledCause_.utf8_str());
    for (const wxString& piece : splitList(application_->readString(kManualHubsKey, wxString())))
        if (isRendaloAddress(piece))
            noteFailure(*shared_, std::string(piece.utf8_str()), CauseStage::Rendezvous, cause);
}

int RendaloLookupService::runningAttempts() const
{
    std::lock_guard<std::mutex> lock(shared_->attemptsMutex);
    return shared_->attempts;
}

int RendaloLookupService::endedAttempts() const
{
    std::lock_guard<std::mutex> lock(shared_->attemptsMutex);
    return shared_->ended;
}

// Returns at once when nothing runs, and false when the limit passes with attempts still counted.
bool RendaloLookupService::waitForAttempts(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(shared_->attemptsMutex);
    return shared_->attemptsEnded.wait_for(lock, limit, [this] { return shared_->attempts == 0; });
}

bool RendaloLookupService::loadRendaloId()
{
    // Local copies, so both members change together or not at all. If the PIN fails after a new id
    // was made, that id is already stored in the settings but not yet taken over.
    std::array<uint8_t, 16> id{};
    std::array<uint8_t, 4> pin{};
    // An all-zero id is what a failed identity source once stored.
    if (!loadOrMakeValue(application_, kIdKey, id.data(), id.size(), true,
                         "Cannot decode your rendaloId, regenerating...",
                         "Cannot make a Rendalo id: no random source") ||
        !loadOrMakeValue(application_, kPinKey, pin.data(), pin.size(), false,
                         "Cannot decode your rendaloPin, regenerating...",
                         "Cannot make a Rendalo PIN: no random source"))
        return false;
    ownRendaloId_ = id;
    ownRendaloPin_ = pin;
    return true;
}

void RendaloLookupService::refreshThreadRoutine()
{
    const auto stopRequested = [this] { return shared_->refreshStop.load(); };
    {
        std::unique_lock<std::mutex> lock(shared_->wakeMutex);
        // wait_for() returns the value of the predicate: true means a stop was asked for, false
        // that the delay passed and the first cycle is due.
        if (shared_->wake.wait_for(lock, options_.firstDelay, stopRequested))
            return;
    }
    for (;;)
    {
        if (stopRequested())
            return;
        // Read again in each cycle, so an address added or removed by the handlers counts from the
        // next one.
        for (const wxString& piece : splitList(application_->readString(kManualHubsKey, wxString())))
        {
            if (!isRendaloAddress(piece))
                continue;
            // The Base58 alphabet has no dash, so the first one divides id and PIN.
            const int dash = piece.Find('-');
            const wxString idText = piece.Left(dash);
            const wxString pinText = piece.Mid(dash + 1);
            std::array<uint8_t, 16> id{};
            if (!decodeText(idText, id.data(), id.size()))
            {
                wxLogMessage("Rendalo failed to decode '%s'", idText);
                continue;
            }
            // Called with no lock held, so the check may take its own. Without a check function
            // every address is tried.
            if (isConnected_ && isConnected_(id))
                continue;
            std::array<uint8_t, 4> pin{};
            if (!decodeText(pinText, pin.data(), pin.size()))
            {
                wxLogMessage("Rendalo failed to decode '%s'", pinText);
                continue;
            }
            // The result is not needed: an address whose thread could not be started comes up
            // again in the next cycle.
            startAttempt(piece, idText, id, pin);
        }
        // The period runs from the end of one pass to the start of the next. With the defaults an
        // attempt of 7 seconds is over before the 9 seconds have passed; with `attemptLength`
        // above `cyclePeriod`, two attempts for one address could overlap.
        std::unique_lock<std::mutex> lock(shared_->wakeMutex);
        if (shared_->wake.wait_for(lock, options_.cyclePeriod, stopRequested))
            return;
    }
}

bool RendaloLookupService::startAttempt(const wxString& address, const wxString& idText,
                                        const std::array<uint8_t, 16>& id, const std::array<uint8_t, 4>& pin)
{
    // Everything the thread needs is copied into the request, because the service may be gone
    // while it runs. The thread frees it; only when no thread could be created is it freed here.
    auto* request = new RendaloPeerRequest;
    request->shared = shared_;
    request->address = address.utf8_str().data();
    request->idText = idText.utf8_str().data();
    request->serverText = std::string(rendezvousHost_.utf8_str()) + ":" + std::string(rendezvousPort_.utf8_str());
    request->attemptLength = options_.attemptLength;
    std::memcpy(request->targetId, id.data(), id.size());
    std::memcpy(request->targetPin, pin.data(), pin.size());
    request->serverHost = rendezvousHost_.utf8_str().data();
    request->serverPort = rendezvousPort_.utf8_str().data();
    std::memcpy(request->ownId, ownRendaloId_.data(), ownRendaloId_.size());
    std::memcpy(request->ownPin, ownRendaloPin_.data(), ownRendaloPin_.size());
    // Lowest byte first, whatever the machine's byte order: 0x01020304 would be laid out as 04 03
    // 02 01.
    for (int i = 0; i < 4; ++i)
        request->registrationValue[i] = static_cast<uint8_t>(registrationValue_ >> (8 * i));
    std::memcpy(request->iv, iv_, sizeof iv_);

    {
        std::lock_guard<std::mutex> lock(shared_->attemptsMutex);
        ++shared_->attempts;
    }
    // The attempt draws from the generator; its hold keeps the generator
    // alive even past the service.
    rendaloRandom_acquire();
    try
    {
        // From this point the request belongs to the new thread, which may already have deleted
        // it, so nothing after a successful start may touch it.
        std::thread(&RendaloLookupService::rendezvousPeerThreadRoutine, request).detach();
        return true;
    }
    catch (const std::system_error& e)
    {
        wxLogError("Rendalo cannot start a rendezvous attempt: %s", e.what());
    }
    // Takes back what was done for the thread that did not start: the generator hold, the count
    // and the request.
    rendaloRandom_release();
    {
        std::lock_guard<std::mutex> lock(shared_->attemptsMutex);
        --shared_->attempts;
    }
    shared_->attemptsEnded.notify_all();
    delete request;
    return false;
}

void RendaloLookupService::rendezvousPeerThreadRoutine(RendaloPeerRequest* request)
{
    // An own reference, since the request is deleted before the counters below are changed.
    const std::shared_ptr<RendaloServiceShared> shared = request->shared;
    auto* context = new RendaloRendezvousContext();
    context->roleFlag = 0;
    context->keepAliveSeconds = kKeepAliveSeconds;
    context->user = request;
    context->onLog = rendaloRendezvous_logWriter;
    context->onWrongPin = rendaloRendezvous_wrongPin;
    context->onRegistered = rendaloRendezvous_registered;
    context->onRendezvousEnded = rendaloRendezvous_ended;
    context->onConnectionAvailable = rendaloRendezvous_connectionAvailable;
    context->getRoleName = rendaloRendezvous_role;
    context->onNegotiated = rendaloRendezvous_negotiated;
    context->queue = rendaloRendezvous_newQueue();
    copyText(context->serverHost, sizeof context->serverHost, request->serverHost);
    copyText(context->serverPort, sizeof context->serverPort, request->serverPort);
    std::memcpy(context->ownId, request->ownId, sizeof context->ownId);
    std::memcpy(context->ownPin, request->ownPin, sizeof context->ownPin);
    std::memcpy(context->registrationValue, request->registrationValue, sizeof context->registrationValue);
    std::memcpy(context->iv, request->iv, sizeof context->iv);
    context->checkPeerId = true;
    std::memcpy(context->expectedPeerId, request->targetId, sizeof context->expectedPeerId);
    // Must be set before the client thread starts, as its callbacks read it without waiting.
    request->context = context;

    std::thread client;
    try
    {
        client = std::thread(rendaloRendezvous_clientThreadRoutine, context);
    }
    catch (const std::system_error& e)
    {
        wxLogError("Rendalo cannot start the rendezvous client: %s", e.what());
    }
    // Without a client thread there is nothing to wait for or report; the cleanup below still
    // runs, and the attempt counts as ended.
    if (client.joinable())
    {
        // The steady clock keeps the limit right when the system time is changed.
        const auto end = std::chrono::steady_clock::now() + request->attemptLength;
        while (!request->done.load() && !shared->refreshStop.load())
        {
            const auto left = end - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                break;
            // Sleeps in short steps so that a stop is noticed soon, and no longer than the time
            // left: a full 7 seconds takes about 14 steps, and with 200 ms left it sleeps 200 ms.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStep));
        }
        // Time limit or service stop: the client has not ended by itself and has to be told. If it
        // has, the ended callback did the same already.
        if (!request->done.load())
        {
            context->stop.store(true);
            rendaloRendezvous_enqueue(context->queue, nullptr);
        }
        // The client works with the context and the request until it returns, so reading the
        // results and freeing both have to wait for this.
        client.join();
        reportAttempt(*request, *context);
    }
    // Also frees items that were still queued when the client stopped.
    rendaloRendezvous_freeQueue(context->queue, rendaloRendezvous_freeItem);
    delete context;
    delete request;
    rendaloRandom_release();
    {
        // Lowered last, after all freeing and the release of the generator, so that a count of
        // zero means that no attempt still holds any of these.
        std::lock_guard<std::mutex> lock(shared->attemptsMutex);
        --shared->attempts;
        ++shared->ended;
    }
    shared->attemptsEnded.notify_all();
}

// Appends the address to the stored list and starts nothing itself; the refresh thread picks it up
// in its next cycle. A disabled service tells its cause but keeps the address all the same.
void RendaloLookupService::handleAddRendaloHub(wxThreadEvent& event)
{
    event.Skip();
    StringPayload hub;
    if (!bus::readPayload(event, hub))
        return;
    if (disabled_ && isRendaloAddress(hub.string))
        noteFailure(*shared_, std::string(hub.string.utf8_str()), CauseStage::Rendezvous,
                    std::string(disabledCause_.utf8_str()));
    const wxString list = application_->readString(kManualHubsKey, wxString());
    // Listed when an entry equals it: an address inside a longer entry is
    // another address.
    for (const wxString& item : splitList(list))
        if (item == hub.string)
            return;
    // An empty list takes the address alone, since a comma in front would make an empty entry: ""
    // and "b" give "b", "a" and "b" give "a,b".
    application_->writeString(kManualHubsKey, list.empty() ? hub.string : list + "," + hub.string);
}

void RendaloLookupService::handleRemoveRendaloHub(wxThreadEvent& event)
{
    event.Skip();
    StringPayload hub;
    if (!bus::readPayload(event, hub))
        return;
    bool dropped = false;
    // The list is rebuilt from the entries that stay, which drops duplicates of the removed
    // address and empty pieces as well: "a,,b,a" without "a" becomes "b".
    wxString kept;
    for (const wxString& item : splitList(application_->readString(kManualHubsKey, wxString())))
    {
        if (item == hub.string)
        {
            dropped = true;
            continue;
        }
        if (item.empty())
            continue;
        if (!kept.empty())
            kept += ",";
        kept += item;
    }
    // Without a match the setting is left as it is, empty pieces included.
    if (dropped)
        application_->writeString(kManualHubsKey, kept);
}

// Does not call Skip(), unlike the other handlers: the payload carries a bare descriptor, and a
// further handler would receive a socket that the transport has already taken.
void RendaloLookupService::handleConnectionAvailable(wxThreadEvent& event)
{
    RendaloRendezvousConnectionAvailablePayload path;
    if (!bus::readPayload(event, path))
        return;
    char host[255] = {};
    char service[32] = {};
    // The numeric flags avoid a name lookup, which could block the main thread. On failure both
    // texts are emptied, so the transport gets an empty host and port 0.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&path.remoteAddress), sizeof path.remoteAddress, host,
                      sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    {
        host[0] = '\0';
        service[0] = '\0';
    }
    // TLS is chosen by one thing alone, whether a CA file is set, and so applies to all servers
    // reached this way.
    const bool secure = !application_->readString(kCAFileKey, wxString()).empty();
    // Noted before the transport exists, so that its first state report already finds the address.
    reachedAddresses_[path.peerId] = path.address;
    openTransport(path, wxString::FromUTF8(host), std::atoi(service), secure, serverIdentifier(path));
}

void RendaloLookupService::handleConnectionStateChanged(wxThreadEvent& event)
{
    event.Skip();
    const ConnectionEvent* reported = bus::readPayloadRef<ConnectionEvent>(event);
    if (!reported)
        return;
    const ConnectionEvent& report = *reported;
    // Keeps out connections of other origin: their transport id is not among the reached ones. An
    // all-zero id is left out as well, since it tells no server apart.
    auto reached = reachedAddresses_.find(report.transportId);
    if (reached == reachedAddresses_.end() || report.transportId == std::array<uint8_t, 16>{})
        return;
    const std::string address(reached->second.utf8_str());
    if (report.state != ConnectionStatus::Closed)
    {
        // Creates the entry on the first report that is not a closing one, whatever its state.
        OpenedConnection& opened = openedConnections_[report.connectionId];
        if (report.state == ConnectionStatus::Started ||
            report.state == (ConnectionStatus::Started | ConnectionStatus::Bound))
            opened.started = true;
        // `bound` stays set once reached, so the success is noted once per connection, however
        // often the state is reported.
        if (report.state == (ConnectionStatus::Started | ConnectionStatus::Bound) && !opened.bound)
        {
            opened.bound = true;
            noteSuccess(*shared_, address, CauseStage::Connection);
        }
        return;
    }
    auto it = openedConnections_.find(report.connectionId);
    if (it == openedConnections_.end())
        return;
    // Copied because the erase invalidates the iterator. Erasing matters too, or a later
    // connection with the same id would inherit these flags. Started, then Closed, leaves
    // `started` without `bound` and may be told as a failure; Started, Started with Bound, then
    // Closed is an ordinary end.
    const OpenedConnection opened = it->second;
    openedConnections_.erase(it);
    // A plain connection whose server ends it before the login answer: most
    // likely a TLS server, which drops a client that does not speak TLS.
    // Not when the service ends or the address left the list (the closing
    // was this side's).
    if (!opened.started || opened.bound || report.secure || shared_->refreshStop.load())
        return;
    bool listed = false;
    // Compared with whole entries, as in the add and remove handlers. An address removed in the
    // meantime is no longer found, and the closing is not held against it.
    for (const wxString& piece : splitList(application_->readString(kManualHubsKey, wxString())))
        listed = listed || piece == reached->second;
    if (listed)
        noteFailure(*shared_, address, CauseStage::Connection,
                    wxString::Format("the server closed the connection before it answered the login; if it uses "
                                     "TLS, set %s",
                                     kCAFileKey)
                        .utf8_str()
                        .data());
}

wxString RendaloLookupService::serverIdentifier(const RendaloRendezvousConnectionAvailablePayload& path)
{
    // A side that connects took the server's data from its answer, whose
    // name field only carries this client's own name back; and servers
    // are told apart by their identifier.
    if (path.clientMode && !path.peerName.empty())
        return path.peerName;
    return wxString(base58Encode(path.peerId.data(), path.peerId.size()));
}

void RendaloLookupService::openTransport(const RendaloRendezvousConnectionAvailablePayload& payload,
                                         const wxString& host, int port, bool secure, const wxString& serverSerial)
{
    // The path is copied field by field, the socket as a bare number; the payload has no part in
    // closing it.
    RendaloPath path;
    path.socket = payload.socket;
    path.localAddress = payload.localAddress;
    path.remoteAddress = payload.remoteAddress;
    path.peerId = payload.peerId;
    path.sessionKey = payload.sessionKey;
    path.extraData = payload.extraData;
    path.clientMode = payload.clientMode;
    // The socket is the transport's from here on, also if it never connects.
    auto* transport = new RendaloTransport(application_, host, port, secure, path);
    // Set before the transport is announced, so whoever receives it finds the PIN in place.
    transport->setTransportPin(payload.targetPin);
    postLookupStateChange(transport, serverSerial);
}
