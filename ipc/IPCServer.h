#pragma once

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "payloads/EventId.h"

class Application;
class IPCApplication;
class ListenFor;
class SyncClass;
struct RequestFields;

// The text command API of the running client. Requests arrive on channel
// threads (PosixIPCServer) and are executed on the main thread:
// processRequest posts each one as EventId::IPCRequest and blocks until the
// request handler has answered. USE, STOP USING and LIST REVERSE also
// register a waiter whose outcome, reported later on the bus, replaces the
// first answer (at most 3 seconds later).
class IPCServer : public wxObject
{
public:
    // How long a waiter waits for its outcome.
    static constexpr int waiterTimeoutSeconds = 3;
    // The answer to a request that arrives while the server stops.
    static constexpr const char* stoppingReply = "ERROR: IPC server is stopping";
    // What the answer to LIST REVERSE begins with, before the server's list.
    static constexpr const char* reverseClientsPrefix = "REVERSE CLIENTS: ";

    // Binds the four bus handlers on the application object.
    IPCServer(Application* application, IPCApplication* host, bool isService);
    ~IPCServer() override;
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    virtual bool start() = 0;
    // Unbinds the handlers, refuses new requests and answers every request
    // still pending or waiting with an "ERROR:" text. Main thread. Safe to
    // call more than once.
    virtual void stop();

    // Channel threads: executes one request and returns its answer.
    wxString processRequest(const wxString& request);

    // Main thread: registers a USE (stopUsing 0) or STOP USING (1) waiter for
    // the request whose SyncClass is given and stores it there.
    ListenFor* addListenFor(uint32_t address, uint16_t connectionId, int32_t stopUsing, SyncClass* sync);
    // Main thread: resolves a device address given as "<host name>.<address>"
    // or as one decimal number (connection id * 2^32 + address).
    bool parseQualifiedAddress(const wxString& text, uint32_t* address, uint16_t* connectionId);

    // Bus handlers (main thread).
    void handleDeviceInfo(wxThreadEvent& event);
    void handleBindAck(wxThreadEvent& event);
    void handleListReverseClientsAck(wxThreadEvent& event);
    void handleIPCRequest(wxThreadEvent& event);

    // Executes one request text on the main thread and returns the reply;
    // a waiter it registers is stored in `sync`. The body of
    // handleIPCRequest.
    wxString executeRequest(const wxString& request, SyncClass* sync);

    // The "EVT" request: posts the payload an XML document describes.
    wxString parseXmlRequest(const wxString& xml);

    // Reply texts of HELP, LIST, DEVICE INFO and MANUAL HUB LIST.
    wxString buildHelpText();
    wxString buildListText();
    wxString buildDeviceInfoText(uint16_t connectionId, uint32_t address);
    wxString listManualHubs();

    // Removes a waiter from the list and deletes it (its channel thread, or a
    // test that registered one).
    void releaseListenFor(ListenFor* listenFor);
    size_t waiterCount();
    // Requests handed to the main thread and not answered yet.
    size_t pendingCount();

    bool isStopRequested() const { return stopRequested_.load(); }

protected:
    void bindEvents();
    void unbindEvents();
    // Answers the pending requests and waiters with the stop text.
    void cancelOutstandingRequests();

    // Command operations with arguments of their own.
    wxString postCustomDeviceEvent(const wxString& addressText, const wxString& eventText);
    wxString postAutoUseRequest(const wxString& addressText, EventId id);
    wxString addManualHub(const wxString& text);
    wxString removeManualHub(const wxString& text);
    wxString removeAllManualHubs();
    wxString postReverseClientChange(bool add, const wxString& serial, const wxString& client);
    wxString listReverseClients(const wxString& serial, SyncClass* sync);
    wxString renameServerByHostnamePort(const wxString& hostPort, const wxString& name);
    wxString setReverseLookup(const wxString& word);
    wxString setSSLReverseLookup(const wxString& word);
    wxString postCustomCommand(const wxString& request);
    wxString configWriteBool(const wxString& key, const wxString& value);
    wxString configWriteInt(const wxString& key, const wxString& value, const wxString& flush);
    wxString configReadBool(const wxString& key, const wxString& defaultValue);
    wxString configReadLong(const wxString& key, const wxString& defaultValue);
    wxString connectionIpAsString(const wxString& connectionIdText);
    wxString sslPeerInfoString(const wxString& connectionIdText);

    wxString useDevice(const RequestFields& fields, SyncClass* sync);
    wxString stopUsingDevice(const RequestFields& fields, SyncClass* sync);
    bool readAutoFind();

    std::atomic<bool> stopRequested_{false};
    const bool isService_;
    Application* const application_;
    IPCApplication* const host_;

    std::mutex listenersMutex_;
    std::vector<ListenFor*> listeners_;

private:
    using Command = wxString (*)(IPCServer&, const RequestFields&, SyncClass*);
    static const std::map<wxString, Command>& commandTable();

    // Requests handed to the main thread and not answered yet, by ticket.
    std::mutex pendingMutex_;
    std::map<uint64_t, SyncClass*> pending_;
    bool eventsBound_ = false;
};
