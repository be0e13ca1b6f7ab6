#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "connection/ConnectionFlags.h"
#include "connection/DriverSink.h"
#include "connection/DroppedReports.h"
#include "connection/EventLane.h"
#include "connection/EventScheduler.h"
#include "connection/HandOffQueue.h"
#include "connection/MsgHeader.h"
#include "connection/ReceiveCredit.h"
#include "connection/ServerInfo.h"
#include "connection/TransmitRoom.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/LogRateLimit.h"
#include "payloads/ServerOrigin.h"

class Application;
class ProtocolHandler;
class StrangerDevices;
class Transport;

namespace hubcodec {
struct HubInfo;
}

// The client's end of the conversation with one server. It owns the
// server's transport and, once the server has introduced itself, its
// protocol handler; it runs the connect, transmit, receive, dispatch and ping
// threads, keeps what the server said about itself, reports every change of
// its state as a ConnectionEvent, and closes in a fixed order on request.
//
// Everything it posts goes its own way to the main thread (EventLane), in
// order; the connection router (ConnectionRouter) calls its bus handlers.
//
// Threads: the constructor, the bus handlers and the destructor run on the
// main thread; queueTx may be called from any thread. Only the first close
// request starts the close routine; the connection manager deletes the
// connection once it has reported Closed.
class Connection : public wxEvtHandler
{
public:
    // Starts a thread running the routine, or throws std::system_error when
    // the system has no thread to give, as std::thread does (empty: the
    // thread is a std::thread). Tests make it fail.
    using ThreadFactory = std::function<std::thread(std::function<void()> routine)>;
    // Asked on the main thread when the server's first hub information has
    // been taken over and asks for its protocol handler: false closes the
    // connection instead, before the server is acknowledged.
    using AdmissionCheck = std::function<bool(const Connection& connection)>;

    // Takes ownership of the transport and starts the connection: through
    // the connect thread when the transport must connect first, else the
    // session at once on the calling thread. `driverLookup` finds the client
    // driver at each use (it may be created later). On Android the login's
    // client id defaults to "android". A connection whose threads cannot
    // start logs it and closes with its error flag set.
    Connection(uint16_t connectionId, const wxString& serverSerial, Transport* transport, Application* application,
               DriverLookup driverLookup, bool android = false, ThreadFactory threadFactory = ThreadFactory());
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Appends a message to the transmit list at once, counted as an answer
    // (TransmitRoom); null is the transmit thread's stop signal.
    void queueTx(MsgPtr msg);
    // The same for an answer of which a few waiting are enough: dropped
    // (false) while `most` of the same type and device wait to be sent.
    bool queueTxCoalesced(MsgPtr msg, unsigned most = 1);
    // Appends a message of the client's own data whose room the caller has
    // reserved in transmitRoom().
    void queueReserved(MsgPtr msg);
    // What the transmit list holds; shared, so that a thread may wait for
    // room without holding the connection.
    const std::shared_ptr<TransmitRoom>& transmitRoom() const { return txRoom_; }

    // The transmit thread's turn, for a thread that has a message to send
    // and would otherwise wake the transmit thread for it: true when
    // nothing is queued or being sent, the session sends and the transport
    // can write without waiting; the caller must then pass its message,
    // whose room it has reserved, to sendClaimed, which writes what the
    // stream takes at once, leaves the rest of the frame to the transmit
    // thread, and ends the turn. While a turn is held the connection cannot
    // finish closing, so a caller that found it under the connection
    // manager's lock may send after releasing that lock.
    bool claimTx();
    void sendClaimed(MsgPtr msg);

    // Posts the connection's current state (ConnectionStateChanged).
    void postConnectionEvent();
    // The way of this connection's events to the main thread: its reports,
    // close requests and its protocol handler's events go there, in order.
    const std::shared_ptr<EventLane>& eventLane() const { return lane_; }
    ConnectionEvent makeConnectionEvent() const;

    // Bus handlers (main thread).
    void handleCloseConnection(wxThreadEvent& event);
    void handleServerConfigChanged(wxThreadEvent& event);
    void handleSetDebugLevel(wxThreadEvent& event);
    void handleCreateProtocolHandler(wxThreadEvent& event);

    uint16_t getConnectionId() const { return connectionId_; }
    int getState() const { return flags_.state.load(); }
    bool hasError() const { return flags_.error.load(); }
    bool isCloseRequested() const { return closeRequested_.load(); }
    // What the connection knows of its server, copied under its lock.
    ServerInfo serverInfo() const;
    // Whether its server's serial is `serial`, compared under its lock
    // without a copy; with `onceLoggedIn`, only once its hub information
    // was taken over (before, the serial is the client's name for it).
    bool hasServerSerial(const wxString& serial, bool onceLoggedIn) const;
    // The server's version alone, for the data path (no texts copied).
    std::array<uint8_t, 3> serverVersion() const;
    // True when the server's version is at least major.minor.revision.
    bool serverVersionAtLeast(uint8_t major, uint8_t minor, uint8_t revision) const;
    int getPingInterval() const { return pingInterval_; }
    int getPingTimeout() const { return pingTimeout_; }
    Transport* getTransport() const { return transport_; }
    // The received bytes not yet consumed, and whether the receive thread
    // waits for them to be consumed before it reads on.
    const ReceiveCredit& receiveCredit() const { return *receiveCredit_; }
    ProtocolHandler* getProtocolHandler() const { return protocolHandler_.load(); }
    Application* getApplication() const { return application_; }
    const DriverLookup& getDriverLookup() const { return driverLookup_; }

    // Set by the owner right after construction, on the main thread.
    void setAdmissionCheck(AdmissionCheck check) { admissionCheck_ = std::move(check); }
    // How the server came to the client; until the owner says otherwise, as
    // a stranger's (the least it may do). Main thread.
    void setOrigin(ServerOrigin origin);
    ServerOrigin origin() const { return origin_.load(); }
    // The server's allowance in the strangers' ledger, in which its devices
    // count while it is a stranger's (none: they count nowhere). Set by the
    // owner right after construction, on the main thread.
    void setStrangerDevices(std::shared_ptr<StrangerDevices> ledger) { strangerDevices_ = std::move(ledger); }
    const std::shared_ptr<StrangerDevices>& strangerDevices() const { return strangerDevices_; }
    // Whether this client uses a device of the server, and until when a
    // use request of ours to it waits for its answer (steady-clock ns, 0:
    // none); told by the protocol handler, from any thread. Meanwhile the
    // server's large frames go by the room of the servers the user chose.
    void setDeviceUse(bool used, int64_t askedUntil)
    {
        deviceAsked_.store(used || askedUntil != 0);
        // (The use first: a grant that closes the request keeps the server
        // where it is.)
        receiveCredit_->setChosen(ReceiveCredit::kDeviceUsed, used);
        receiveCredit_->setChosen(ReceiveCredit::kUseAsked, askedUntil != 0, askedUntil);
    }
    // Whether a device of the server is in use by this client or a use
    // request of ours to it is open.
    bool isDeviceAsked() const { return deviceAsked_.load(); }
    // The devices whose latest report the protocol handler dropped; they
    // outlive the handler, for as long as the connection.
    DroppedReports& droppedReports() { return droppedReports_; }
    const DroppedReports& droppedReports() const { return droppedReports_; }

    // Test hooks around the request for the protocol handler, run on the
    // dispatch thread while it binds the first hub information: `before`
    // right before the creation request is posted, `after` right after.
    void setBindHooks(std::function<void()> before, std::function<void()> after);
    // Test hook: runs on the dispatch thread once a hub information was
    // taken over, before the binding asks for its protocol handler.
    void setBindEntryHook(std::function<void()> entry);

private:
    // Runs `routine` on `thread`; false, with a log line, when the thread
    // cannot start.
    bool startThread(std::thread& thread, void (Connection::*routine)(), const char* name);
    // Threads of the connection could not start: it closes with error.
    void failStart();

    void connectThreadRoutine();
    void startSession();
    void txThreadRoutine();
    void rxThreadRoutine();
    void dispatchThreadRoutine();
    void serverPingThreadRoutine();
    void delayedCloseThreadRoutine();
    void closeThreadRoutine();

    // A close request for this connection (main thread): the first starts
    // the close routine, later ones do nothing.
    void beginClose();
    // Whether a hub information waits for its protocol handler.
    bool bindingPending();
    // Marks the close as requested (main thread): wakes the waits of the
    // ping and delayed-close threads, settles a pending binding without a
    // protocol handler and unbinds the handler's bus handlers.
    void requestClose();
    // The close in its fixed order: transport, receive, dispatch, ping and
    // transmit threads, protocol handler, TLS state; then the Closed report.
    void runClose();

    // Takes the first hub information over and waits for the protocol
    // handler. False when the message was too short to read (dropped).
    bool bindToProtocolHandler(const MsgHeader* msg);
    void applyHubInfo(const hubcodec::HubInfo& info);
    MsgPtr buildLogin();
    void pushRx(MsgPtr msg);
    // What the dispatch thread does with one received message.
    void dispatchMessage(MsgPtr msg);
    // A send failed: the transmit side ends (nothing queued is sent any
    // more) and the connection asks to be closed.
    void endTransmit(MsgPtr unsent);

    // A message on the transmit list, with the room it takes.
    struct TxEntry
    {
        MsgPtr msg;
        size_t cost = 0;
        bool own = false;      // the client's own data (reserved room)
        bool coalesced = false; // waits under TransmitRoom::coalesceKey
    };
    void pushTx(TxEntry entry);
    // Gives back the room of an entry that was written or dropped.
    void releaseTx(const TxEntry& entry);
    // The ping thread's look at the transmit side: true (logged, close
    // requested) when what waits to be sent has not moved for the ping
    // time-out.
    bool closeIfNotReading(int64_t nowNanos);

    // Fixed for the life of the connection.
    const uint16_t connectionId_;
    Application* const application_;
    Transport* const transport_;
    const DriverLookup driverLookup_;
    const bool android_;
    const ThreadFactory threadFactory_;
    // Main thread only.
    AdmissionCheck admissionCheck_;
    std::atomic<ServerOrigin> origin_{ServerOrigin::Announced};
    std::shared_ptr<StrangerDevices> strangerDevices_;
    std::atomic<bool> deviceAsked_{false};
    DroppedReports droppedReports_;
    int pingInterval_ = 3;
    int pingTimeout_ = 10;

    // Shared with the transport: state, stop and end flags, error.
    ConnectionFlags flags_;

    // Written by the session start, the hub information and the
    // server-configuration update.
    mutable std::mutex serverInfoMutex_;
    ServerInfo serverInfo_;
    // Until one is taken, a server may send hub information that is too
    // short as often as it likes: one line a second (for a stranger's
    // server, one a second across the connections of its lookup).
    LogRateLimit hubInfoLines_;

    // Steady-clock time of the last received message, in nanoseconds.
    std::atomic<int64_t> lastRxNanos_{0};
    // What was received and is not consumed yet; the receive thread reads
    // on only while it stays below its bound.
    const std::shared_ptr<ReceiveCredit> receiveCredit_ =
        ReceiveCredit::create(ReceiveCredit::kDefaultBound, ReceiveBudget::processWide());
    // In the turns of the servers the user chose while its server counts as
    // one (the receive credit knows).
    const std::shared_ptr<EventLane> lane_ =
        EventScheduler::instance().openLane([credit = std::weak_ptr<ReceiveCredit>(receiveCredit_)] {
            const auto held = credit.lock();
            return held && held->isChosen();
        });

    std::atomic<bool> closeRequested_{false};
    std::atomic<bool> closeStarted_{false};
    std::atomic<bool> pingStopRequested_{false};

    // Serialises the connect with the session start and the close routine.
    std::mutex lifecycleMutex_;

    HandOffQueue<TxEntry> txQueue_;
    const std::shared_ptr<TransmitRoom> txRoom_ = std::make_shared<TransmitRoom>();
    // Transfer replies are dispatched by the receive thread itself when the
    // dispatch thread has nothing queued.
    HandOffQueue<MsgPtr> rxQueue_;

    // The dispatch thread waits here for the main thread to create (or
    // refuse, once a close was requested) the protocol handler.
    std::mutex handlerReadyMutex_;
    std::condition_variable handlerReadyCondition_;
    bool handlerRequested_ = false;
    bool handlerDecided_ = false;
    std::atomic<ProtocolHandler*> protocolHandler_{nullptr};

    // Wakes the ping thread's and the delayed close's waits early.
    std::mutex wakeMutex_;
    std::condition_variable wakeCondition_;

    std::mutex hooksMutex_;
    std::function<void()> bindEntry_;
    std::function<void()> beforeHandlerRequest_;
    std::function<void()> afterHandlerRequest_;

    std::thread connectThread_;
    std::thread txThread_;
    std::thread rxThread_;
    std::thread dispatchThread_;
    std::thread pingThread_;
    std::thread delayedCloseThread_;
    std::thread closeThread_;
};
