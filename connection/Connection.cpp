#include "connection/Connection.h"

#include <wx/log.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>
#include <system_error>

#include "connection/ConnectFailureLog.h"
#include "connection/ConnectionRouter.h"
#include "connection/HubCodec.h"
#include "connection/ProtocolHandler.h"
#include "connection/StrangerLines.h"
#include "connection/Transport.h"
#include "payloads/Application.h"
#include "payloads/Bus.h"
#include "payloads/ProgramName.h"
#include "payloads/ServerConfigChangedEvent.h"
#include "payloads/SetDebugLevelPayload.h"
#include "connection/SteadyNanos.h"

// The page named in the protocol-version message; a build setting.
#ifndef ZV_DOWNLOAD_URL
#define ZV_DOWNLOAD_URL "the download page"
#endif

namespace {

constexpr int kDefaultPingInterval = 3;
constexpr int kDefaultPingTimeout = 10;
constexpr auto kDelayedCloseWait = std::chrono::seconds(3);

// The line of a thread that cannot start is a kind of its own for each of
// the connection's threads.
StrangerLines::Kind noThreadLine(const char* name)
{
    static const char* const kThreads[] = {
        "connect", "transmit", "receive", "dispatch", "ping", "close", "delayed close", "protocol handler",
    };
    for (size_t i = 0; i < std::size(kThreads); ++i)
        if (std::strcmp(kThreads[i], name) == 0)
            return static_cast<StrangerLines::Kind>(StrangerLines::kNoThread + i);
    return StrangerLines::kNoThread;
}

// The user and host lookups of the login are not reentrant; logins of
// several connections are built one at a time.
std::mutex& loginMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

Connection::Connection(uint16_t connectionId, const wxString& serverSerial, Transport* transport,
                       Application* application, DriverLookup driverLookup, bool android, ThreadFactory threadFactory)
    : connectionId_(connectionId), application_(application), transport_(transport),
      driverLookup_(std::move(driverLookup)), android_(android), threadFactory_(std::move(threadFactory))
{
    serverInfo_.serverSerial = serverSerial;
    flags_.connectionId.store(connectionId);
    flags_.state.store(ConnectionStatus::New);
    lastRxNanos_.store(steadyNanos());
    transport_->setConnection(this, &flags_);

    if (application_)
    {
        pingInterval_ = static_cast<int>(application_->readInt("/Transport/PingInterval", kDefaultPingInterval));
        pingTimeout_ = static_cast<int>(application_->readInt("/Transport/PingTimeout", kDefaultPingTimeout));
    }
    // A ping loop without a pause, or a time-out that closes at once, is
    // never what a setting below 1 means.
    if (pingInterval_ < 1)
        pingInterval_ = 1;
    if (pingTimeout_ < 1)
        pingTimeout_ = kDefaultPingTimeout;

    ConnectionRouter::instance().add(this);

    if (transport_->needsConnect())
    {
        if (!startThread(connectThread_, &Connection::connectThreadRoutine, "connect"))
            failStart();
    }
    else
    {
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        startSession();
    }
}

Connection::~Connection()
{
    ConnectionRouter::instance().remove(this);

    // Deleted without a close (only when its owner goes away early): close
    // here, so that no thread outlives the object.
    if (!closeStarted_.load())
    {
        requestClose();
        runClose();
    }
    if (closeThread_.joinable())
        closeThread_.join();

    // What is still queued goes with the queues.
    delete transport_;
}

void Connection::queueTx(MsgPtr msg)
{
    if (!msg)
    {
        txQueue_.close(); // nothing after the stop may be sent
        txQueue_.push(TxEntry());
        return;
    }
    TxEntry entry;
    entry.cost = TransmitRoom::cost(msg.get());
    entry.msg = std::move(msg);
    txRoom_->addAnswer(entry.cost);
    pushTx(std::move(entry));
}

bool Connection::queueTxCoalesced(MsgPtr msg, unsigned most)
{
    if (!msg || !txRoom_->admit(TransmitRoom::coalesceKey(msg.get()), most))
        return false;
    TxEntry entry;
    entry.cost = TransmitRoom::cost(msg.get());
    entry.coalesced = true;
    entry.msg = std::move(msg);
    txRoom_->addAnswer(entry.cost);
    pushTx(std::move(entry));
    return true;
}

void Connection::queueReserved(MsgPtr msg)
{
    TxEntry entry;
    entry.cost = TransmitRoom::cost(msg.get());
    entry.own = true;
    entry.msg = std::move(msg);
    pushTx(std::move(entry));
}

void Connection::pushTx(TxEntry entry)
{
    txQueue_.push(std::move(entry));
}

void Connection::releaseTx(const TxEntry& entry)
{
    if (entry.own)
        txRoom_->releaseOwn(entry.cost);
    else
        txRoom_->releaseAnswer(entry.cost);
}

bool Connection::claimTx()
{
    return transport_->canSendWithoutWaiting() && txQueue_.tryClaim();
}

void Connection::sendClaimed(MsgPtr msg)
{
    TxEntry entry;
    entry.cost = TransmitRoom::cost(msg.get());
    entry.own = true;
    switch (transport_->trySendMsg(msg.get()))
    {
    case Transport::SendResult::Sent:
        msg.reset();
        releaseTx(entry);
        txQueue_.release();
        break;
    case Transport::SendResult::Failed:
        releaseTx(entry);
        endTransmit(std::move(msg));
        txQueue_.release();
        break;
    case Transport::SendResult::Pending:
    case Transport::SendResult::Declined:
        // The stream is full, or the message is to be compressed: the
        // transmit thread writes it (the rest of it), first of all, and the
        // caller goes on.
        entry.msg = std::move(msg);
        txQueue_.releaseFront(std::move(entry));
        break;
    }
}

void Connection::endTransmit(MsgPtr unsent)
{
    unsent.reset();
    txQueue_.halt();
    flags_.txEnded.store(true);
    // A connection that can no longer send is of no use: every later
    // request would be lost without a word.
    if (!closeRequested_.load())
        lane_->postInt(EventId::CloseConnection, connectionId_);
}

ConnectionEvent Connection::makeConnectionEvent() const
{
    ServerInfo info = serverInfo();
    ConnectionEvent event;
    event.serverName = std::move(info.serverName);
    event.interfaceName = std::move(info.interfaceName);
    event.hostname = std::move(info.hostname);
    event.serverSerial = std::move(info.serverSerial);
    event.rendaloAvailable = info.rendaloAvailable;
    event.rendaloEnabled = info.rendaloEnabled;
    event.rendaloId = info.rendaloId;
    event.rendaloPin = info.rendaloPin;
    event.rendaloAuthorized = info.rendaloAuthorized;
    event.uuid = info.uuid;
    event.host = transport_->getHost().Clone();
    event.serverMajor = info.serverMajor;
    event.serverMinor = info.serverMinor;
    event.serverRevision = info.serverRevision;
    event.remoteAdmin = info.remoteAdmin;
    event.port = transport_->getPort();
    event.error = flags_.error.load();
    event.secure = transport_->isSecure();
    event.connectionId = connectionId_;
    event.state = flags_.state.load();
    event.connectedTime = info.connectedTime;
    event.transportId = transport_->getTransportId();
    event.chosenByUser = chosenByUser(origin_.load());
    return event;
}

void Connection::postConnectionEvent() { lane_->postPayload(EventId::ConnectionStateChanged, makeConnectionEvent()); }

ServerInfo Connection::serverInfo() const
{
    std::lock_guard<std::mutex> lock(serverInfoMutex_);
    return serverInfo_.clone();
}

bool Connection::hasServerSerial(const wxString& serial, bool onceLoggedIn) const
{
    std::lock_guard<std::mutex> lock(serverInfoMutex_);
    return (!onceLoggedIn || serverInfo_.protocolVersion != 0) && serverInfo_.serverSerial == serial;
}

std::array<uint8_t, 3> Connection::serverVersion() const
{
    std::lock_guard<std::mutex> lock(serverInfoMutex_);
    return {serverInfo_.serverMajor, serverInfo_.serverMinor, serverInfo_.serverRevision};
}

bool Connection::serverVersionAtLeast(uint8_t major, uint8_t minor, uint8_t revision) const
{
    std::lock_guard<std::mutex> lock(serverInfoMutex_);
    return serverInfo_.versionAtLeast(major, minor, revision);
}

void Connection::setBindHooks(std::function<void()> before, std::function<void()> after)
{
    std::lock_guard<std::mutex> lock(hooksMutex_);
    beforeHandlerRequest_ = std::move(before);
    afterHandlerRequest_ = std::move(after);
}

void Connection::setBindEntryHook(std::function<void()> entry)
{
    std::lock_guard<std::mutex> lock(hooksMutex_);
    bindEntry_ = std::move(entry);
}

// ---- threads ----

bool Connection::startThread(std::thread& thread, void (Connection::*routine)(), const char* name)
{
    try
    {
        std::function<void()> run = [this, routine] { (this->*routine)(); };
        thread = threadFactory_ ? threadFactory_(std::move(run)) : std::thread(std::move(run));
        return true;
    }
    catch (const std::system_error& e)
    {
        if (const auto note = StrangerLines::due(transport_->strangerLines(), noThreadLine(name)))
            wxLogError("Connection %u: its %s thread cannot be started (%s)%s", static_cast<unsigned>(connectionId_),
                       name, e.what(), *note);
        return false;
    }
}

void Connection::failStart()
{
    flags_.error.store(true);
    if (!closeRequested_.load())
        lane_->postInt(EventId::CloseConnection, connectionId_);
}

void Connection::connectThreadRoutine()
{
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    if (closeRequested_.load())
        return;
    flags_.state.store(ConnectionStatus::Connecting);
    postConnectionEvent();

    const wxString failure = transport_->connect();
    // A server the user listed (no stranger lines) is named at warning
    // level when it cannot be reached, the same failure once in a while.
    const bool chosen = transport_->strangerLines() == nullptr;
    const std::string server = wxString::Format("%s:%d", transport_->getHost(), transport_->getPort()).utf8_string();
    if (failure.empty())
    {
        if (chosen)
            ConnectFailureLog::shared().reached(server);
        startSession();
        return;
    }
    flags_.error.store(true);
    if (!chosen)
    {
        if (const auto note = StrangerLines::due(transport_->strangerLines(), StrangerLines::kConnectFailed))
            wxLogMessage("%s%s", failure, *note);
    }
    else if (const auto note = ConnectFailureLog::shared().due(server, failure.utf8_string()))
    {
        wxLogWarning("%s%s", failure, *note);
    }
    // Without its thread the close comes at once.
    if (!startThread(delayedCloseThread_, &Connection::delayedCloseThreadRoutine, "delayed close"))
        lane_->postInt(EventId::CloseConnection, connectionId_);
}

void Connection::setOrigin(ServerOrigin origin)
{
    origin_.store(origin);
    receiveCredit_->setChosen(ReceiveCredit::kChosenByUser, chosenByUser(origin));
    // A stranger the user lists shows the devices held back from its
    // allowance now. Only the close routine, started on this thread,
    // deletes the handler.
    ProtocolHandler* handler = protocolHandler_.load();
    if (handler && chosenByUser(origin) && !closeStarted_.load())
        handler->serverChosen();
}

void Connection::delayedCloseThreadRoutine()
{
    std::unique_lock<std::mutex> lock(wakeMutex_);
    if (wakeCondition_.wait_for(lock, kDelayedCloseWait, [this] { return closeRequested_.load(); }))
        return; // closed by someone else meanwhile
    lock.unlock();
    lane_->postInt(EventId::CloseConnection, connectionId_);
}

void Connection::startSession()
{
    {
        std::lock_guard<std::mutex> lock(serverInfoMutex_);
        serverInfo_.connectedTime = static_cast<int64_t>(std::time(nullptr));
    }
    flags_.state.store(ConnectionStatus::Started);
    postConnectionEvent();

    // The close routine ends the threads that did start.
    // A frame of this server that holds the shared receive room others
    // need without keeping pace is cut: the connection closes.
    // (By its lane: once the connection has closed, its id may be another's.)
    receiveCredit_->setCutHandler([id = connectionId_, lane = lane_, lines = transport_->sharedStrangerLines()] {
        if (const auto note = StrangerLines::due(lines.get(), StrangerLines::kHeldRoom))
            wxLogMessage("Server held receive room others need without keeping pace, shutting down connection %u...%s",
                         static_cast<unsigned>(id), *note);
        lane->postInt(EventId::CloseConnection, id);
    });
    if (!startThread(txThread_, &Connection::txThreadRoutine, "transmit") ||
        !startThread(rxThread_, &Connection::rxThreadRoutine, "receive") ||
        !startThread(dispatchThread_, &Connection::dispatchThreadRoutine, "dispatch"))
    {
        failStart();
        return;
    }
    txQueue_.open();
    rxQueue_.open();

    if (MsgPtr login = buildLogin())
        queueTx(std::move(login));

    if (!startThread(pingThread_, &Connection::serverPingThreadRoutine, "ping"))
        failStart();
}

MsgPtr Connection::buildLogin()
{
    const wxString setting = application_ ? application_->readString("/General/ClientId", wxString()) : wxString();
    std::lock_guard<std::mutex> lock(loginMutex());
    wxString sudoUser;
    if (!wxGetEnv("SUDO_USER", &sudoUser))
        sudoUser.clear();
    const wxString clientId = hubcodec::resolveClientId(setting, android_, sudoUser, wxGetUserName(), wxGetUserId());
    return hubcodec::buildHubLogin(clientId, wxGetHostName(), hubcodec::versionBytes(getAppVersionText()));
}

void Connection::txThreadRoutine()
{
    TxEntry entry;
    bool more = false;
    while (txQueue_.take(&entry, &more))
    {
        if (!entry.msg)
            break;
        // No longer waiting: the next one of its kind is queued again.
        if (entry.coalesced)
            txRoom_->taken(TransmitRoom::coalesceKey(entry.msg.get()));
        const bool sent = transport_->sendMsg(entry.msg.get(), more);
        releaseTx(entry);
        if (!sent)
        {
            endTransmit(std::move(entry.msg));
            return;
        }
        entry.msg.reset();
    }
    flags_.txEnded.store(true);
}

void Connection::pushRx(MsgPtr msg)
{
    if (!msg)
        rxQueue_.close();
    rxQueue_.push(std::move(msg));
}

void Connection::rxThreadRoutine()
{
    while (!flags_.rxStopRequested.load())
    {
        // While what was received waits to be consumed, nothing more is
        // taken from the stream: the server is held back by the transport's
        // own flow control instead of filling this process.
        if (!receiveCredit_->waitForRoom())
            break;
        // Nor while the answers to what was read wait to be sent.
        if (!txRoom_->waitForAnswerRoom())
            break;
        // The frame also waits for the budget that all connections share.
        MsgPtr msg = transport_->readMsg(receiveCredit_.get());
        if (!msg)
            break;
        // A transfer reply with nothing ahead of it is dispatched here: one
        // thread switch less on the way to the kernel.
        if (isTransferReply(msg->type) && rxQueue_.tryClaim())
        {
            dispatchMessage(std::move(msg));
            rxQueue_.release();
        }
        else
        {
            pushRx(std::move(msg));
        }
    }
    flags_.rxEnded.store(true);
}

void Connection::dispatchThreadRoutine()
{
    MsgPtr msg;
    while (rxQueue_.take(&msg))
    {
        if (!msg)
            return;
        dispatchMessage(std::move(msg));
    }
}

void Connection::dispatchMessage(MsgPtr msg)
{
    lastRxNanos_.store(steadyNanos());

    const MsgType type = msgType(msg);
    ProtocolHandler* handler = protocolHandler_.load();
    if (type == MsgType::ServerPing)
    {
        // A few answers waiting are enough, however fast the pings come.
        if (MsgPtr ack = hubcodec::buildServerPingAck(static_cast<uint64_t>(std::time(nullptr))))
            queueTxCoalesced(std::move(ack), TransmitRoom::kAnswersWaiting);
    }
    else if (type == MsgType::ClientPingAck)
    {
        // Its arrival, noted above, is all it says.
    }
    else if (handler)
    {
        handler->queueRxMsg(std::move(msg));
    }
    else if (type == MsgType::HubInfo && !(flags_.state.load() & ConnectionStatus::Bound) && !closeRequested_.load())
    {
        const bool taken = bindToProtocolHandler(msg.get());
        msg.reset();
        if (taken && !closeRequested_.load())
        {
            flags_.state.fetch_or(ConnectionStatus::Bound);
            postConnectionEvent();
        }
    }
}

void Connection::serverPingThreadRoutine()
{
    const auto interval = std::chrono::seconds(pingInterval_);
    for (;;)
    {
        if (MsgPtr ping = hubcodec::buildClientPing())
            queueTxCoalesced(std::move(ping));
        {
            std::unique_lock<std::mutex> lock(wakeMutex_);
            if (wakeCondition_.wait_for(lock, interval, [this] { return pingStopRequested_.load(); }))
                return;
        }
        const int64_t now = steadyNanos();
        if (closeIfNotReading(now))
            return;
        // Time in which this side held the server back does not count: the
        // server's messages then wait for our consumer, for room in the
        // receive budget or for our answers to be sent, not the other way
        // round. Nor is a server silent while the bytes of a large frame
        // keep coming.
        if (receiveCredit_->holdingBack() || txRoom_->holdingBack())
            continue;
        const int64_t nowSeconds = now / 1000000000;
        const int64_t lastSeconds = std::max({lastRxNanos_.load(), receiveCredit_->lastHeldBackNanos(),
                                              receiveCredit_->lastProgressNanos(), txRoom_->lastHeldBackNanos()}) /
                                    1000000000;
        if (nowSeconds - lastSeconds >= pingTimeout_)
        {
            if (const auto note = StrangerLines::due(transport_->strangerLines(), StrangerLines::kPingTimeout))
                wxLogMessage("Server ping timeout, shutting down connection %u...%s",
                             static_cast<unsigned>(connectionId_), *note);
            lane_->postInt(EventId::CloseConnection, connectionId_);
            return;
        }
    }
}

bool Connection::closeIfNotReading(int64_t nowNanos)
{
    // A transmit side that failed has said so, and asked for the close.
    if (flags_.txEnded.load() || closeRequested_.load())
        return false;
    const int64_t stalled = txRoom_->stalledNanos(nowNanos, flags_.txProgressNanos.load());
    if (stalled / 1000000000 < pingTimeout_)
        return false;
    if (const auto note = StrangerLines::due(transport_->strangerLines(), StrangerLines::kWriteTimeout))
        wxLogMessage("Server write timeout, nothing sent to it was taken for %d seconds, shutting down connection "
                     "%u...%s",
                     pingTimeout_, static_cast<unsigned>(connectionId_), *note);
    lane_->postInt(EventId::CloseConnection, connectionId_);
    return true;
}

// ---- hub information ----

bool Connection::bindToProtocolHandler(const MsgHeader* msg)
{
    hubcodec::HubInfo info;
    if (!hubcodec::parseHubInfo(msg, info))
    {
        StrangerLines* strangerLines = transport_->strangerLines();
        const auto note =
            strangerLines ? StrangerLines::due(strangerLines, StrangerLines::kShortHubInfo) : hubInfoLines_.due(0);
        if (note)
            wxLogWarning("Connection %u: hub information of %u bytes is shorter than %u bytes, dropped%s",
                         static_cast<unsigned>(connectionId_), static_cast<unsigned>(msg->payloadLength),
                         static_cast<unsigned>(hubcodec::kHubInfoBaseLength), *note);
        return false;
    }
    if (info.protocolVersion != hubcodec::kProtocolVersion)
    {
        if (const auto note = StrangerLines::due(transport_->strangerLines(), StrangerLines::kProtocolVersion))
            wxLogError("Protocol version %d is not handled. You need to upgrade your client AND server. Please visit "
                       "%s to download%s",
                       static_cast<int>(info.protocolVersion), ZV_DOWNLOAD_URL, *note);
        return true;
    }
    applyHubInfo(info);

    std::function<void()> entry, before, after;
    {
        std::lock_guard<std::mutex> lock(hooksMutex_);
        entry = bindEntry_;
        before = beforeHandlerRequest_;
        after = afterHandlerRequest_;
    }
    if (entry)
        entry();
    std::unique_lock<std::mutex> lock(handlerReadyMutex_);
    // A close requested before this point has already looked for a pending
    // binding and found none: waiting for the main thread now could wait on
    // a main thread that is itself joining this thread.
    if (closeRequested_.load())
        return true;
    handlerRequested_ = true;
    handlerDecided_ = false;
    if (before)
        before();
    if (!lane_->postInt(EventId::CreateProtocolHandler, connectionId_))
        handlerDecided_ = true; // nobody can create it: go on without one
    if (after)
        after();
    handlerReadyCondition_.wait(lock, [this] { return handlerDecided_ || closeRequested_.load(); });
    handlerRequested_ = false;
    return true;
}

void Connection::applyHubInfo(const hubcodec::HubInfo& info)
{
    std::lock_guard<std::mutex> lock(serverInfoMutex_);
    ServerInfo& known = serverInfo_;
    known.protocolVersion = hubcodec::kProtocolVersion;
    known.serverSerial = info.serverSerial;
    known.uuid = info.uuid;
    if (!info.serverName.empty())
        known.serverName = info.serverName;
    if (info.hasHostname)
        known.hostname = info.hostname;
    if (info.hasInterfaceName)
        known.interfaceName = info.interfaceName;
    if (info.hasRendalo)
    {
        known.rendaloAvailable = info.rendaloAvailable;
        known.rendaloEnabled = info.rendaloEnabled;
        known.rendaloId = info.rendaloId;
    }
    if (info.hasRendaloPin)
    {
        known.rendaloPin = info.rendaloPin;
        known.rendaloAuthorized = info.rendaloAuthorized;
    }
    known.serverMajor = info.serverMajor;
    known.serverMinor = info.serverMinor;
    known.serverRevision = info.serverRevision;
    if (info.hasRemoteAdmin)
        known.remoteAdmin = info.remoteAdmin;
    if (info.hasUasp)
        known.uaspSupported = info.uaspSupported;
}

// ---- bus handlers ----

void Connection::handleCreateProtocolHandler(wxThreadEvent& event)
{
    if (event.GetInt() != connectionId_)
    {
        event.Skip();
        return;
    }
    // Refused: the server gets no acknowledgement, and its connection
    // carries nothing before it closes.
    if (admissionCheck_ && bindingPending() && !admissionCheck_(*this))
    {
        beginClose();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(handlerReadyMutex_);
        // Created only for a pending binding, and never once a close was
        // requested: the close request unbinds only a handler that exists.
        if (handlerRequested_ && !handlerDecided_ && !closeRequested_.load() && !protocolHandler_.load())
        {
            auto* handler = new ProtocolHandler(this, driverLookup_);
            handler->bindBusHandlers();
            if (MsgPtr ack = hubcodec::buildHubInfoAck())
                queueTx(std::move(ack));
            try
            {
                handler->start();
                protocolHandler_.store(handler);
            }
            catch (const std::system_error& e)
            {
                const auto note = StrangerLines::due(transport_->strangerLines(), noThreadLine("protocol handler"));
                if (note)
                    wxLogError("Connection %u: its protocol handler thread cannot be started (%s)%s",
                               static_cast<unsigned>(connectionId_), e.what(), *note);
                delete handler; // unbinds its handlers
                failStart();
            }
        }
        if (handlerRequested_)
            handlerDecided_ = true;
    }
    handlerReadyCondition_.notify_one();
}

void Connection::handleCloseConnection(wxThreadEvent& event)
{
    event.Skip();
    const int id = event.GetInt();
    if (id != -1 && id != connectionId_)
        return;
    beginClose();
}

bool Connection::bindingPending()
{
    std::lock_guard<std::mutex> lock(handlerReadyMutex_);
    return handlerRequested_ && !handlerDecided_ && !closeRequested_.load();
}

void Connection::beginClose()
{
    if (closeStarted_.exchange(true))
        return; // the close routine already runs or ran
    requestClose();
    // Without a thread of its own the close runs here, as when the
    // connection is deleted unclosed.
    if (!startThread(closeThread_, &Connection::closeThreadRoutine, "close"))
        runClose();
}

void Connection::requestClose()
{
    closeStarted_.store(true);
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        closeRequested_.store(true);
    }
    wakeCondition_.notify_all();
    // A binding that waits for its protocol handler gets none: the handler
    // would be created after this request and stay bound behind the close.
    {
        std::lock_guard<std::mutex> lock(handlerReadyMutex_);
        if (handlerRequested_)
            handlerDecided_ = true;
    }
    handlerReadyCondition_.notify_one();
    if (ProtocolHandler* handler = protocolHandler_.load())
        handler->unbindBusHandlers();
}

void Connection::closeThreadRoutine()
{
    runClose();
}

void Connection::runClose()
{
    // The end of the stream that our own close causes is no news to log.
    flags_.rxStopRequested.store(true);
    // A receive thread that waits for its messages to be consumed, or for
    // its answers to be sent, stops; so does a producer waiting for room.
    receiveCredit_->cancel();
    txRoom_->cancel();
    // A connect in progress holds the lifecycle lock for its whole run: the
    // transport's close comes first and cuts its waits short (a connect,
    // a link or a TLS handshake); a session it still started is closed below.
    bool transportClosed = false;
    if (connectThread_.joinable())
    {
        transport_->close();
        transportClosed = true;
        connectThread_.join();
    }

    ConnectionEvent closed;
    {
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        if (flags_.state.load() == ConnectionStatus::Closed)
            return;

        if (!transportClosed)
            transport_->close();

        if (rxThread_.joinable())
            rxThread_.join();

        if (dispatchThread_.joinable())
        {
            pushRx(nullptr);
            dispatchThread_.join();
        }

        {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            pingStopRequested_.store(true);
        }
        wakeCondition_.notify_all();
        if (pingThread_.joinable())
            pingThread_.join();

        if (txThread_.joinable())
        {
            queueTx(nullptr);
            txThread_.join();
        }
        if (delayedCloseThread_.joinable())
            delayedCloseThread_.join();

        if (ProtocolHandler* handler = protocolHandler_.exchange(nullptr))
        {
            handler->stop();
            delete handler;
        }

        transport_->freeSSL();
        transport_->releaseCompressionBuffer();
        flags_.state.store(ConnectionStatus::Closed);
        closed = makeConnectionEvent();
    }
    // The connection's last event: nothing it posts after it is handed on.
    auto* report = new wxThreadEvent(wxEVT_THREAD, toInt(EventId::ConnectionStateChanged));
    report->SetPayload(closed);
    lane_->queueLast(report);
}

void Connection::handleServerConfigChanged(wxThreadEvent& event)
{
    event.Skip();
    ServerConfigChangedEvent update;
    if (!bus::readPayload(event, update) || update.connectionId != connectionId_)
        return;
    {
        std::lock_guard<std::mutex> lock(serverInfoMutex_);
        serverInfo_.serverName = update.serverName.Clone();
        serverInfo_.rendaloAvailable = update.rendaloAvailable;
        serverInfo_.rendaloEnabled = update.rendaloEnabled;
        serverInfo_.rendaloId = update.rendaloId;
        serverInfo_.rendaloAuthorized = update.rendaloAuthorized;
    }
    postConnectionEvent();
}

void Connection::handleSetDebugLevel(wxThreadEvent& event)
{
    // Not passed on: the connection bound last sends it.
    SetDebugLevelPayload payload;
    if (!bus::readPayload(event, payload))
        return;
    if (MsgPtr msg = hubcodec::buildSetDebugLevel(payload.on, payload.marker))
        queueTx(std::move(msg));
}
