#pragma once

#include <wx/event.h>
#include <wx/object.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "connection/AskedDevices.h"
#include "connection/AskedReplies.h"
#include "connection/DriverSink.h"
#include "connection/EventCredit.h"
#include "connection/HandOffQueue.h"
#include "connection/HeldReports.h"
#include "connection/MsgHeader.h"
#include "connection/ReportedDevices.h"
#include "connection/ServerInfo.h"
#include "payloads/LogRateLimit.h"

class Connection;

// The dispatcher between one server connection and the rest of the program.
// Server to client: the connection's dispatch thread queues every message
// that is not a connection-level exchange, and the worker thread hands each
// one, in arrival order, to the handler of its type. Client to server: 27 bus
// handlers turn requests for this connection into server messages on the
// connection's transmit list (and one keeps the set of mass-storage devices);
// the connection router (ConnectionRouter) calls each for the events that
// concern this connection.
//
// Created and bound on the main thread by the connection once the server's
// hub information was taken over; unbound on the main thread by the close
// request; stopped and deleted by the close routine.
class ProtocolHandler : public wxObject
{
public:
    ProtocolHandler(Connection* connection, DriverLookup driverLookup);
    ~ProtocolHandler() override;
    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;

    // Registers the 27 bus handlers with the connection router, and takes
    // them out again (main thread).
    void bindBusHandlers();
    void unbindBusHandlers();

    void start();
    // Appends a null entry and joins the worker; every message queued before
    // is handled first (their events no longer wait for the main thread).
    void stop();

    // Ownership of the message passes to the handler (dispatch thread, or
    // the receive thread for a transfer reply with nothing queued ahead).
    void queueRxMsg(MsgPtr msg);

    // Hands one message to the handler of its type on the calling thread
    // (the worker does this for every queued message); ownership passes.
    void dispatch(MsgPtr msg);

    // The user chose the server (listed it, or asked for one of its
    // devices): the worker shows the devices it held back while the server
    // was a stranger's, without waiting for the server's next report. Any
    // thread that knows the handler alive.
    void serverChosen();

    // Whether a request naming a server by host name and port names this
    // connection's server.
    bool matchesHostPort(const wxString& hostname, int port) const;

    // True when the device is one of this server's mass-storage devices
    // that its latest reports show present.
    bool isMassStorageDevice(uint32_t address) const;

    // The use and stop-using requests this client sent to the server, which
    // decide whether a bind or unbind answer is acted on.
    AskedDevices& askedDevices() { return asked_; }
    // The other requests whose replies it takes (see AskedReplies).
    AskedReplies& askedReplies() { return replies_; }

    // Request handlers (bus, main thread).
    void handlePerformUseDevice(wxThreadEvent& event);
    void handlePerformStopUsingDevice(wxThreadEvent& event);
    void handlePerformRenameServer(wxThreadEvent& event);
    void handlePerformRenameServerByHostnamePort(wxThreadEvent& event);
    void handlePerformSetDeviceNickname(wxThreadEvent& event);
    void handlePerformCustomDeviceEvent(wxThreadEvent& event);
    void handlePerformPortPowerControl(wxThreadEvent& event);
    void handlePerformStartServerAdmin(wxThreadEvent& event);
    void handlePerformEncryptedRequest(wxThreadEvent& event);
    void handlePerformEncryptedRequestAlt(wxThreadEvent& event);
    void handlePerformIgnoreDevice(wxThreadEvent& event);
    void handlePerformAddReverseClient(wxThreadEvent& event);
    void handlePerformRemoveReverseClient(wxThreadEvent& event);
    void handlePerformRequest80(wxThreadEvent& event);
    void handlePerformListReverseClients(wxThreadEvent& event);
    void handlePerformRequest78(wxThreadEvent& event);
    void handlePerformAddressRequest81(wxThreadEvent& event);
    void handlePerformUseDeviceWithPassword(wxThreadEvent& event);
    void handlePerformToggleRendalo(wxThreadEvent& event);
    void handleDeviceInfo(wxThreadEvent& event);
    void handlePerformClaimPort(wxThreadEvent& event);
    void handlePerformReleasePort(wxThreadEvent& event);
    void handlePerformAddressRequest85(wxThreadEvent& event);
    void handlePerformAutoprobeOff(wxThreadEvent& event);
    void handlePerformAutoprobeOn(wxThreadEvent& event);
    void handlePerformListAvailableGadgets(wxThreadEvent& event);
    void handlePerformSendToGadget(wxThreadEvent& event);

private:
    using MsgHandler = void (ProtocolHandler::*)(MsgPtr msg);

    void workerThreadRoutine();

    // Server message handlers (worker thread); each owns the message.
    void forwardToDriver(MsgPtr msg);
    void handleIsoReply(MsgPtr msg);
    void handleCtrlTransferAck(MsgPtr msg);
    void handleUnbindAckMsg(MsgPtr msg);
    void handleDeviceInfoMsg(MsgPtr msg);
    void handleCoalescableMessage(MsgPtr msg);
    void handleBindAckMsg(MsgPtr msg);
    void handleServerConfigChangedMsg(MsgPtr msg);
    void handleSingleMessage(MsgPtr msg);
    void handlePortPowerControlAckMsg(MsgPtr msg);
    void handleStartServerAdminReply(MsgPtr msg);
    void handleRemoteExecResponse(MsgPtr msg);
    void handleCallbackReply(MsgPtr msg);
    void handleListReverseClientsAck(MsgPtr msg);
    void handleRequestUseDevice(MsgPtr msg);
    void handleText79(MsgPtr msg);
    void handleAddressTimeReply82(MsgPtr msg);
    void handleAddressTimeReply86(MsgPtr msg);
    void handleAvailableGadgets(MsgPtr msg);
    void handleChosen(MsgPtr msg);

    // Device reports (worker thread). A report goes on with its server's
    // texts as they are now.
    void showDevice(DeviceEvent& device, const ServerInfo& server);
    // The report of one device more than the server's own bound.
    void dropOverBound(uint32_t address);
    // What a stranger's texts add to each of its devices in its allowance.
    static size_t serverShare(const ServerInfo& server);
    // Room freed in the allowance: the oldest held reports that fit go on.
    void showHeldReports(const ServerInfo& server);
    // Once the server is chosen, its devices leave the allowance and every
    // held report goes on.
    void leaveStrangersIfChosen();

    // Drops a message too short for the fields its handler reads.
    void dropShort(const MsgHeader* msg, uint32_t needed);
    // Whether a reply answers a request of ours (see AskedReplies); one that
    // does not is to be dropped, and a line says so.
    bool asked(const MsgHeader* msg);
    // Whether an opaque reply is larger than the client takes (it is to be
    // dropped, and a line says so).
    bool tooLarge(const MsgHeader* msg);
    // The text at the offset, at most `maxBytes` of it; a line says when it
    // was cut.
    void readBoundedText(const MsgHeader* msg, uint32_t offset, size_t maxBytes, wxString& text,
                         bool localeEncoding = false);
    // Queues a request on the connection, first noting the reply it waits for.
    void sendRequest(MsgPtr msg);
    // A bind answer that answers no request of ours: nothing comes of it; a
    // grant is given back to the server.
    void dropUnaskedBindAnswer(const MsgHeader* msg, int32_t status);

    // The common request shapes.
    void sendAddressRequest(wxThreadEvent& event, MsgType type, bool passOn, bool carryAddress = true);
    void sendStringRequest(wxThreadEvent& event, MsgType type, bool passOn);
    void sendEncrypted(wxThreadEvent& event, MsgType type);
    void sendReverseClient(wxThreadEvent& event, MsgType type);

    std::array<MsgHandler, 256> handlerTable_{};

    // Transfer replies are handled by the thread that hands them over when
    // the worker has nothing queued.
    HandOffQueue<MsgPtr> msgQueue_;

    DriverLookup driverLookup_;
    Connection* connection_;
    std::thread workerThread_;
    bool busHandlersBound_ = false;
    // The lines the server's messages cause, at most one a second of each
    // kind: of this connection for a server the user chose, of every
    // connection its lookup found for a stranger's (StrangerLines).
    LogRateLimit ownServerLines_;
    LogRateLimit& serverLines_;
    AskedDevices asked_;
    AskedReplies replies_;
    // The bus events of the server's messages: a bounded number, holding a
    // bounded number of bytes, wait for the main thread at a time, on the
    // connection's way there.
    std::shared_ptr<EventCredit> events_;
    // The devices the server reported, at most a bound of them (worker).
    ReportedDevices reported_;
    // The latest reports of a stranger's devices beyond its allowance
    // (worker).
    HeldReports held_;
    // The user has asked for a device of the server: its devices count
    // among the strangers' no more (set on the thread that sent the
    // request, read by the worker).
    std::atomic<bool> deviceAsked_{false};

    mutable std::mutex addressSetMutex_;
    std::set<uint32_t> massStorageAddresses_;
};
