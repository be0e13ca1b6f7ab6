#include "ipc/IPCServer.h"

#include <wx/log.h>

#include <algorithm>
#include <chrono>

#include "ipc/IPCApplication.h"
#include "ipc/IPCRequestPayload.h"
#include "ipc/ListenFor.h"
#include "ipc/SyncClass.h"
#include "payloads/Application.h"
#include "payloads/BindAckEvent.h"
#include "payloads/Bus.h"
#include "payloads/DeviceEvent.h"
#include "payloads/ListReverseClientsAckPayload.h"
#include "payloads/ServerText.h"

namespace {

std::atomic<uint64_t> nextTicket{1};

// Completes a waiter once; the caller holds listenersMutex.
void completeWaiter(ListenFor* waiter)
{
    std::lock_guard<std::mutex> lock(waiter->mutex);
    if (waiter->done)
        return;
    waiter->done = true;
    waiter->condition.notify_one();
}

// Reads an unsigned decimal number that makes up the whole text after
// optional leading blanks; no sign. False on anything else or when the
// value exceeds `limit`.
bool readUnsigned(const wxString& text, uint64_t limit, uint64_t* out)
{
    size_t i = 0;
    while (i < text.length() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\v' ||
                                 text[i] == '\f' || text[i] == '\r'))
        ++i;
    if (i == text.length())
        return false;
    uint64_t value = 0;
    for (; i < text.length(); ++i)
    {
        wxUniChar c = text[i];
        if (c < '0' || c > '9')
            return false;
        uint64_t digit = static_cast<uint64_t>(c.GetValue() - '0');
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

} // namespace

IPCServer::IPCServer(Application* app, IPCApplication* ipcHost, bool service)
    : isService_(service), application_(app), host_(ipcHost)
{
    bindEvents();
}

IPCServer::~IPCServer()
{
    // A server is stopped before it is deleted; this only guards against a
    // handler left bound to a deleted object.
    unbindEvents();
}

void IPCServer::bindEvents()
{
    bus::bind(EventId::DeviceInfo, &IPCServer::handleDeviceInfo, this);
    bus::bind(EventId::BindAck, &IPCServer::handleBindAck, this);
    bus::bind(EventId::IPCRequest, &IPCServer::handleIPCRequest, this);
    bus::bind(EventId::ListReverseClientsAck, &IPCServer::handleListReverseClientsAck, this);
    eventsBound_ = true;
}

void IPCServer::unbindEvents()
{
    if (!eventsBound_)
        return;
    eventsBound_ = false;
    bus::unbind(EventId::DeviceInfo, &IPCServer::handleDeviceInfo, this);
    bus::unbind(EventId::BindAck, &IPCServer::handleBindAck, this);
    bus::unbind(EventId::IPCRequest, &IPCServer::handleIPCRequest, this);
    bus::unbind(EventId::ListReverseClientsAck, &IPCServer::handleListReverseClientsAck, this);
}

void IPCServer::stop()
{
    unbindEvents();
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        stopRequested_ = true;
    }
    cancelOutstandingRequests();
}

void IPCServer::cancelOutstandingRequests()
{
    {
        std::lock_guard<std::mutex> lock(listenersMutex_);
        for (ListenFor* waiter : listeners_)
        {
            std::lock_guard<std::mutex> waiterLock(waiter->mutex);
            if (waiter->done)
                continue;
            waiter->cancelled = true;
            waiter->done = true;
            waiter->condition.notify_one();
        }
    }
    std::lock_guard<std::mutex> lock(pendingMutex_);
    for (auto& entry : pending_)
    {
        SyncClass* sync = entry.second;
        std::lock_guard<std::mutex> syncLock(sync->mutex);
        if (sync->done)
            continue;
        sync->response = stoppingReply;
        sync->done = true;
        sync->condition.notify_one();
    }
}

wxString IPCServer::processRequest(const wxString& request)
{
    // Every path returns `answer` itself: a reply of many megabytes is not
    // copied on its way out (the string class has no move).
    wxString answer;
    SyncClass sync;
    const uint64_t ticket = nextTicket++;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        if (stopRequested_)
        {
            answer = stoppingReply;
            return answer;
        }
        pending_[ticket] = &sync;
    }

    if (!bus::postPayload(EventId::IPCRequest, IPCRequestPayload(&sync, request, ticket)))
    {
        answer = "ERROR: IPC request could not be queued";
    }
    else
    {
        std::unique_lock<std::mutex> lock(sync.mutex);
        sync.condition.wait(lock, [&] { return sync.done; });
        // The main thread is done with it: taken over, not copied (a reply
        // may be many megabytes).
        answer.swap(sync.response);
    }
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pending_.erase(ticket);
    }

    // The main thread set listenFor before it set done.
    ListenFor* waiter = sync.listenFor;
    if (!waiter)
        return answer;

    {
        std::unique_lock<std::mutex> lock(waiter->mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waiterTimeoutSeconds);
        if (!waiter->condition.wait_until(lock, deadline, [&] { return waiter->done; }))
            answer = wxString::Format("FAILED: API Timeout %d sec", waiterTimeoutSeconds);
        if (waiter->done)
        {
            if (waiter->cancelled)
                answer = stoppingReply;
            else if (waiter->matchBySerial)
                answer = waiter->reverseClients.Clone();
            else if (!waiter->response.empty())
                answer = waiter->response.Clone();
        }
    }
    releaseListenFor(waiter);
    return answer;
}

ListenFor* IPCServer::addListenFor(uint32_t address, uint16_t connectionId, int32_t stopUsing, SyncClass* sync)
{
    auto* waiter = new ListenFor;
    waiter->address = address;
    waiter->connectionId = connectionId;
    waiter->stopUsing = stopUsing;
    {
        std::lock_guard<std::mutex> lock(listenersMutex_);
        listeners_.push_back(waiter);
    }
    sync->listenFor = waiter;
    return waiter;
}

void IPCServer::releaseListenFor(ListenFor* waiter)
{
    {
        std::lock_guard<std::mutex> lock(listenersMutex_);
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), waiter), listeners_.end());
    }
    delete waiter;
}

size_t IPCServer::waiterCount()
{
    std::lock_guard<std::mutex> lock(listenersMutex_);
    return listeners_.size();
}

size_t IPCServer::pendingCount()
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return pending_.size();
}

void IPCServer::handleDeviceInfo(wxThreadEvent& event)
{
    event.Skip();
    // Every report passes here, most with nobody waiting: read in place.
    const DeviceEvent* device = bus::viewPayload<DeviceEvent>(event);
    if (!device)
        return;
    const bool inUse = (device->state & 2) != 0;
    const bool inUseByUs = inUse && device->boundConnectionUUID == device->connectionUUID;

    std::lock_guard<std::mutex> lock(listenersMutex_);
    for (ListenFor* waiter : listeners_)
    {
        if (waiter->matchBySerial || waiter->address != device->address || waiter->connectionId != device->connectionId)
            continue;
        if (inUse ? (waiter->stopUsing == 0 && inUseByUs) : waiter->stopUsing == 1)
            completeWaiter(waiter);
    }
}

void IPCServer::handleBindAck(wxThreadEvent& event)
{
    event.Skip();
    if (!bus::hasPayload<BindAckEvent>(event))
        return;
    BindAckEvent ack;
    bus::readPayload(event, ack);
    const char* text = nullptr;
    switch (ack.result)
    {
    case 0:
    case 5:
    case 6:
    case 7:
        // Success shows in the device report; the application handles the others.
        return;
    case 1:
        text = "FAILED: Error";
        break;
    case 4:
        text = "FAILED: Unauthorized";
        break;
    case 8:
        text = "FAILED: Already in use";
        break;
    default:
        text = "FAILED";
        break;
    }

    // Only a USE request waits for a bind result: the first one of this
    // device that is still waiting takes it.
    std::lock_guard<std::mutex> lock(listenersMutex_);
    for (ListenFor* waiter : listeners_)
    {
        if (waiter->matchBySerial || waiter->stopUsing != 0 || waiter->address != ack.address ||
            waiter->connectionId != ack.connectionId)
            continue;
        std::lock_guard<std::mutex> waiterLock(waiter->mutex);
        if (waiter->done)
            continue;
        waiter->response = text;
        waiter->done = true;
        waiter->condition.notify_one();
        return;
    }
}

void IPCServer::handleListReverseClientsAck(wxThreadEvent& event)
{
    event.Skip();
    if (!bus::hasPayload<ListReverseClientsAckPayload>(event))
        return;
    ListReverseClientsAckPayload ack;
    bus::readPayload(event, ack);
    // The server's text, written out, is one line after a word of the
    // client's own: whatever the server sends, it cannot choose the reply's
    // first word, which `zvclient -t` reads for its exit code.
    const wxString list = reverseClientsPrefix + servertext::forLog(ack.reverseClients);

    std::lock_guard<std::mutex> lock(listenersMutex_);
    for (ListenFor* waiter : listeners_)
    {
        if (!waiter->matchBySerial || waiter->serverSerial != ack.serverSerial)
            continue;
        std::lock_guard<std::mutex> waiterLock(waiter->mutex);
        if (waiter->done)
            continue;
        waiter->reverseClients = list.Clone();
        waiter->done = true;
        waiter->condition.notify_one();
    }
}

void IPCServer::handleIPCRequest(wxThreadEvent& event)
{
    // Other posters of this id cannot exist; an event without the request
    // payload is ignored, since no channel thread waits for it.
    if (!bus::hasPayload<IPCRequestPayload>(event))
        return;
    IPCRequestPayload payload;
    bus::readPayload(event, payload);

    SyncClass* sync = nullptr;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        auto it = pending_.find(payload.ticket);
        if (it == pending_.end() || it->second != payload.sync)
            return; // already answered (the server stopped) or not ours
        sync = it->second;
    }
    // The channel thread keeps `sync` alive until it is done, and only the
    // main thread completes it.
    wxString reply = executeRequest(payload.request, sync);
    std::lock_guard<std::mutex> lock(sync->mutex);
    sync->response.swap(reply);
    sync->done = true;
    sync->condition.notify_one();
}

bool IPCServer::parseQualifiedAddress(const wxString& text, uint32_t* address, uint16_t* connectionId)
{
    int dot = text.Find('.', true);
    if (dot == wxNOT_FOUND)
    {
        // One number: connection id above the low 32 bits. Values that do not
        // fit 48 bits would name another device after truncation.
        uint64_t value = 0;
        if (!readUnsigned(text, (uint64_t(1) << 48) - 1, &value))
            return false;
        *address = static_cast<uint32_t>(value & 0xFFFFFFFFu);
        *connectionId = static_cast<uint16_t>(value >> 32);
        return true;
    }
    uint64_t value = 0;
    if (!readUnsigned(text.Mid(dot + 1), 0xFFFFFFFFu, &value))
        return false;
    const wxString server = text.Left(dot);
    if (server.empty())
        return false;
    uint16_t id = 0;
    if (!host_->findConnectionIdByHostname(server, &id))
        return false;
    *address = static_cast<uint32_t>(value);
    *connectionId = id;
    return true;
}
