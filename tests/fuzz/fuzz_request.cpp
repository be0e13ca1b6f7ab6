// Fuzzes the control interface's request handling: the input is what a
// local caller writes to the control socket (up to the end mark 0x04),
// decoded as the socket channel decodes it and executed by the command
// dispatcher on this thread, with the settings in a real store and two
// servers to name devices of. An "EVT" request's XML also goes through the
// reader of every payload class the request can name.
//
// Every request must get its answer and leave no waiter behind, and every
// event it posts must carry exactly the argument its id carries on the bus:
// an id that no request may post, or a payload of another class, is a
// finding, since the handlers of that id would misread it.

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>

#include "ipc/IPCServer.h"
#include "ipc/RequestFields.h"
#include "ipc/SyncClass.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/AppExitRequestPayload.h"
#include "payloads/ClearAutoUsePayload.h"
#include "payloads/HostPortPayload.h"
#include "payloads/IgnoreDevicePayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/RenameServerByHostnamePortEvent.h"
#include "payloads/RenameServerPayload.h"
#include "payloads/ReversePayload.h"
#include "payloads/SetDeviceNicknamePayload.h"
#include "payloads/StringPayload.h"
#include "payloads/ToggleAutoUsePayload.h"
#include "payloads/Utf8.h"
#include "tests/fuzz/support/FuzzHarness.h"
#include "tests/fuzz/support/FuzzHost.h"

using fuzzharness::require;

namespace {

class BareServer : public IPCServer
{
public:
    explicit BareServer(fuzzharness::FuzzHost* host) : IPCServer(host, host, false) {}
    ~BareServer() override { IPCServer::stop(); }
    bool start() override { return true; }
};

fuzzharness::FuzzHost* host = nullptr;
BareServer* server = nullptr;

using ArgumentCheck = std::function<bool(const wxThreadEvent&)>;

template <class T>
ArgumentCheck carries()
{
    return [](const wxThreadEvent& event) { return bus::hasPayload<T>(event); };
}

// The argument of every id a request may post.
const std::map<int, ArgumentCheck>& argumentOfId()
{
    static const std::map<int, ArgumentCheck> table = [] {
        std::map<int, ArgumentCheck> t;
        auto add = [&t](std::initializer_list<int> ids, const ArgumentCheck& check) {
            for (int id : ids)
                t[id] = check;
        };
        add({16, 17, 53, 54, 56, 57, 58, 71, 88, 110, 111, 145, 147, 148, 152}, carries<QualifiedAddressPayload>());
        add({23, 24, 62, 76, 86}, carries<StringPayload>());
        add({72, 73}, carries<IgnoreDevicePayload>());
        add({2, 3, 26, 80, 81, 83, 101, 103, 106}, carries<AddressConnIdStringPayload>());
        add({25}, carries<SetDeviceNicknamePayload>());
        add({49, 50, 51, 52}, carries<ToggleAutoUsePayload>());
        add({18}, carries<RenameServerPayload>());
        add({21, 22}, carries<HostPortPayload>());
        add({74, 75}, carries<ReversePayload>());
        add({84}, carries<RenameServerByHostnamePortEvent>());
        add({85}, carries<ClearAutoUsePayload>());
        add({29}, carries<AppExitRequestPayload>());
        // No argument, or (55) the server name as the event's text.
        add({4, 5, 10, 13, 35, 37, 42, 43, 47, 48, 55, 59, 60, 61, 87, 89, 95, 108, 109, 151, 155},
            [](const wxThreadEvent& event) { return bus::payloadOf(event).IsNull(); });
        return t;
    }();
    return table;
}

// The readers of every payload class the request can name agree with the
// request on whether the text is a document with an element.
template <class T>
void readsAs(const wxString& xml, bool wellFormed)
{
    T payload;
    require(payload.fromXml(xml) == wellFormed, "payload reader agrees on the document");
}

void checkEveryReader(const wxString& xml, const wxString& reply)
{
    const bool wellFormed = reply != "ERROR:XML load failed";
    require(wellFormed ? reply == "OK" : true, "EVT answers OK or the load failure");
    readsAs<QualifiedAddressPayload>(xml, wellFormed);
    readsAs<StringPayload>(xml, wellFormed);
    readsAs<IgnoreDevicePayload>(xml, wellFormed);
    readsAs<AddressConnIdStringPayload>(xml, wellFormed);
    readsAs<SetDeviceNicknamePayload>(xml, wellFormed);
    readsAs<ToggleAutoUsePayload>(xml, wellFormed);
    readsAs<RenameServerPayload>(xml, wellFormed);
    readsAs<HostPortPayload>(xml, wellFormed);
    readsAs<ReversePayload>(xml, wellFormed);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzharness::start();
    host = new fuzzharness::FuzzHost;
    server = new BareServer(host);
    fuzzharness::takeEvents();
    fuzzharness::takeLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const void* mark = std::memchr(data, 0x04, size);
    const size_t length = mark ? static_cast<size_t>(static_cast<const uint8_t*>(mark) - data) : size;
    const wxString request = utf8::decode(reinterpret_cast<const char*>(data), length);

    SyncClass sync;
    const wxString reply = server->executeRequest(request, &sync);
    if (sync.listenFor)
        server->releaseListenFor(sync.listenFor);
    require(server->waiterCount() == 0, "no waiter outlives its request");

    const auto events = fuzzharness::takeEvents();
    fuzzharness::takeLog();
    for (const auto& event : events)
    {
        auto it = argumentOfId().find(event->GetId());
        require(it != argumentOfId().end(), "only ids a request may post");
        require(it->second(*event), "the argument the id carries");
    }
    if (reply.StartsWith("ERROR: Unknown IPC request"))
        require(events.empty(), "an unknown request posts nothing");

    const RequestFields fields = RequestFields::parse(request);
    if (fields.command == "EVT")
    {
        require(events.size() <= 1, "EVT posts at most one event");
        checkEveryReader(fields.restAfterFirstComma, reply);
    }
    if (fields.command.StartsWith("CONFIG_WRITE"))
        host->clearConfig();
    return 0;
}
