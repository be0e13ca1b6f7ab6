// Fuzzes the configuration values: the input is the settings file as an
// admin may have edited it by hand. It is loaded through the program's
// store, every key the client reads is read with the kind and default its
// users give it, and the values with a structure of their own go through
// their users' parsers: the manual server list (the lookup's pass over it and
// the control interface's list and remove-all), the TLS port list, the
// auto-use rules and delays, the event hooks, the earlier form of the saved
// passwords, the client certificate setting, the client id, the language
// and the period of the lookups' refresh.
//
// Nothing may crash, fail a check of the library (its parser's included),
// or read past what it was given; every server the list yields must come
// from an item of the list, a setting written afterwards must still reach
// the file, and a line the store does not read (one holding a NUL byte here)
// must come back in it as it was.

#include <wx/ffile.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "app/AutoUseRules.h"
#include "app/ConfigStoreRemover.h"
#include "app/ConnectionRecords.h"
#include "app/EventHooks.h"
#include "app/PasswordStore.h"
#include "app/UseScheduler.h"
#include "connection/ClientCertificate.h"
#include "connection/ConnectionManager.h"
#include "connection/HubCodec.h"
#include "connection/Transport.h"
#include "ipc/IPCServer.h"
#include "ipc/SyncClass.h"
#include "lookup/ManualLookupService.h"
#include "payloads/HostPortPayload.h"
#include "payloads/LookupStateChangePayload.h"
#include "payloads/StringPayload.h"
#include "payloads/Translation.h"
#include "tests/fuzz/support/FuzzHarness.h"
#include "tests/fuzz/support/FuzzHost.h"

using fuzzharness::payloadOf;
using fuzzharness::require;

namespace {

class BareServer : public IPCServer
{
public:
    explicit BareServer(fuzzharness::FuzzHost* host) : IPCServer(host, host, false) {}
    ~BareServer() override { IPCServer::stop(); }
    bool start() override { return true; }
};

class NoScheduler : public UseScheduler
{
public:
    void scheduleUse(uint32_t, uint16_t, int) override {}
};

// What a transport reads of the settings when it is made.
class IdleTransport : public Transport
{
public:
    explicit IdleTransport(Application* application) : Transport(application, "pi", 7575, false) {}
    wxString getName() const override { return "IdleTransport"; }
    bool needsConnect() const override { return true; }
    wxString connect() override { return "not connected"; }
    void close() override {}
    wxString getPeerCertificateInfo() override { return wxString(); }
    void freeSSL() override {}
    int getLastSSLError() const override { return 0; }
    int recv(void*, size_t) override { return 0; }
    int sslRead(void*, size_t) override { return 0; }
    int send(const void*, size_t, bool) override { return -1; }
    int sslWrite(const void*, size_t) override { return -1; }
    int getPeerName(sockaddr*, socklen_t*) override { return ENOTCONN; }
};

struct Reader
{
    fuzzharness::FuzzHost host;
    BareServer server{&host};
    ConnectionRecords records;
    NoScheduler scheduler;
    ConfigStoreRemover remover{host.store()};
    AutoUseRules rules{host, records, scheduler, remover};
    EventHooks hooks{host, remover};
    ManualLookupService* manual = nullptr;
};

Reader* reader = nullptr;

struct BoolKey
{
    const char* key;
    bool defaultValue;
};

const BoolKey kBoolKeys[] = {
    {"/General/AdminMode", true},          {"/General/AutoFind", true},
    {"/General/AutoFindMulticastResponse", false}, {"/General/QualifyByInterface", false},
    {"/General/QualifyByName", false},     {"/General/QualifyNicknameByAddress", false},
    {"/General/QualifyNicknameBySerial", true}, {"/General/RDPMode", false},
    {"/General/ReverseLookup", false},     {"/General/SSLReverseLookup", false},
    {"/AutoShare/All", false},
};

struct LongKey
{
    const char* key;
    long defaultValue;
};

const LongKey kLongKeys[] = {
    {"/General/AutoRefreshLookupPeriod", 30}, {"/General/BonjourLookupTimeout", 4},
    {"/General/ReverseLookupPort", 7573},     {"/General/SSLReverseLookupPort", 7572},
    {"/Transport/CompressionLimit", 384},     {"/Transport/PingInterval", 3},
    {"/Transport/PingTimeout", 10},
};

const char* const kTextKeys[] = {
    "/General/ClientId",        "/General/Language",        "/General/SSLCAFile",
    "/General/SSLClientCert",   "/General/SSLPort",         "/Settings/ManualHubs",
    "/General/PresavedPasswords", "/General/AutoUseDelaySec", "/General/RetryAutoUseDelaySec",
    "/Transport/RendaloHostname", "/Transport/RendaloPort",
};

wxString request(const wxString& text)
{
    SyncClass sync;
    const wxString reply = reader->server.executeRequest(text, &sync);
    require(sync.listenFor == nullptr, "no waiter for a list request");
    return reply;
}

// The servers the manual list yields: each from an item of the list with
// its port, over TLS exactly when the port is one of the TLS ports.
void checkServersFound(const std::vector<std::unique_ptr<wxThreadEvent>>& events, const wxString& list,
                       const wxString& sslPorts)
{
    for (const auto& event : events)
    {
        if (event->GetId() != toInt(EventId::ServerFound))
            continue;
        const auto found = payloadOf<LookupStateChangePayload>(*event);
        require(found.transport != nullptr, "a found server has a transport");
        wxString host;
        int port = 0;
        require(ManualLookupService::parseHubItem(found.serverSerial, host, port), "found from a listed item");
        require(list.Find(found.serverSerial) != wxNOT_FOUND, "the item is in the list");
        require(found.transport->getHost() == host && found.transport->getPort() == port, "host and port");
        require(found.transport->isSecure() == ManualLookupService::isSSLPort(port, sslPorts), "TLS by port");
        delete found.transport; // the receiver owns it
    }
}

void readEverything()
{
    Application& app = reader->host;
    for (const BoolKey& key : kBoolKeys)
        app.readBool(key.key, key.defaultValue);
    for (const LongKey& key : kLongKeys)
    {
        long value = 0;
        app.readLong(key.key, &value, key.defaultValue);
        app.readInt(key.key, key.defaultValue);
    }
    for (const char* key : kTextKeys)
        app.readString(key, wxString());

    // The client id of the login and its message.
    const wxString clientId = hubcodec::resolveClientId(app.readString("/General/ClientId", wxString()), false,
                                                        wxString(), "Fuzz User", "fuzz");
    const MsgPtr login = hubcodec::buildHubLogin(clientId, "fuzzhost", hubcodec::versionBytes(ZV_VERSION_TEXT));
    require(login && login->payloadLength == hubcodec::kHubLoginPayloadLength, "login built");
    require(msgPayload(login)[63] == 0, "client id ends within its field");

    // The language of the messages.
    setCurrentLanguage(app.readString("/General/Language", "EN-US"));
    require(!translate("PLEASE_WAIT_SEARCHING_HUBS").empty(), "a known key always has a text");
    setCurrentLanguage("EN-US");

    // The periodic refresh waits this long: the wait's end must fit the clock.
    const std::chrono::seconds period =
        ConnectionManager::refreshPeriod(app.readLong("/General/AutoRefreshLookupPeriod", 30));
    if (period.count() > 0)
    {
        const auto now = std::chrono::steady_clock::now();
        require(now + std::chrono::ceil<std::chrono::steady_clock::duration>(period) > now, "refresh ends later");
    }

    // A transport reads its compression limit when it is made.
    IdleTransport transport(&app);

    // Auto-use rules, hooks and delays of a device of the first server, by
    // serial and by name with its interface.
    DeviceEvent device;
    device.connectionId = 1;
    device.address = 5;
    device.idVendor = 0x1234;
    device.idProduct = 0x5678;
    for (const char* serverPart : {"PI-0001", "Pi Hub|eth0"})
    {
        reader->rules.read(serverPart, device).anyOn();
        reader->rules.appliedRuleName(serverPart, device);
        for (HookEvent event : {HookEvent::BeforeBind, HookEvent::AfterBind, HookEvent::BeforeUnbind,
                                HookEvent::AfterUnbind})
            reader->hooks.commandsFor(event, device, serverPart);
    }
    reader->rules.autoUseDelay();
    reader->rules.useNow(5, 1);
    AutoUseRules::toNumber(app.readString("/General/RetryAutoUseDelaySec", "2"));

    // The earlier form of the saved device passwords.
    PasswordStore::parseEarlierForm(app.readString("/General/PresavedPasswords", wxString()));

    // The client certificate for two servers.
    const wxString certSetting = app.readString("/General/SSLClientCert", "");
    wxString path;
    clientcert::selectPath(certSetting, "fuzzhub", 7575, &path);
    clientcert::selectPath(certSetting, "PI", 7574, &path);

    // The manual server list: the lookup's pass, then the control
    // interface's list and remove-all.
    fuzzharness::takeEvents();
    reader->manual->lookupManualHubs();
    checkServersFound(fuzzharness::takeEvents(), app.readString("/Settings/ManualHubs", wxString()),
                      app.readString("/General/SSLPort", "7574"));
    request("MANUAL HUB LIST");
    request("MANUAL HUB REMOVE ALL");
    for (const auto& event : fuzzharness::takeEvents())
    {
        if (event->GetId() == toInt(EventId::RemoveManualHub))
            payloadOf<HostPortPayload>(*event);
        else
            payloadOf<StringPayload>(*event); // a rendezvous address
    }
}

// Each line of the input that holds a NUL byte is in the file again, byte
// for byte, after a write; in a file without a byte-order mark (in UTF-16
// or UTF-32 a NUL byte is part of a character).
void requireNulLinesKept(const std::string& input)
{
    for (const std::string mark : {"\xFF\xFE", "\xFE\xFF", "\xEF\xBB\xBF"})
        if (input.compare(0, mark.size(), mark) == 0)
            return;
    if (input.compare(0, 4, std::string("\0\0\xFE\xFF", 4)) == 0)
        return;
    wxFFile file(reader->host.configPath(), "rb");
    std::string written;
    {
        char buffer[4096];
        size_t n;
        while (file.IsOpened() && (n = file.Read(buffer, sizeof buffer)) > 0)
            written.append(buffer, n);
    }
    // A file left unchanged keeps its own line ends, and may end without one.
    for (char& c : written)
        if (c == '\r')
            c = '\n';
    written = "\n" + written + "\n";
    size_t start = 0;
    while (start < input.size())
    {
        size_t end = input.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = input.size();
        const std::string line = input.substr(start, end - start);
        if (line.find('\0') != std::string::npos)
            require(written.find("\n" + line + "\n") != std::string::npos, "a line with a NUL byte is kept");
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzharness::start();
    reader = new Reader;
    reader->manual = new ManualLookupService(&reader->host);
    // Its first pass would run on a thread of its own a second later.
    reader->manual->shutdown();
    fuzzharness::takeEvents();
    fuzzharness::takeLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        wxFFile file(reader->host.configPath(), "wb");
        require(file.IsOpened() && file.Write(data, size) == size, "settings file written");
    }
    reader->host.reloadConfig();
    readEverything();
    // Whatever the file held, a setting changed now still reaches it.
    require(reader->host.writeString("/General/FuzzSaved", "1") && reader->host.store().flush(),
            "settings can still be saved");
    requireNulLinesKept(std::string(reinterpret_cast<const char*>(data), size));
    fuzzharness::takeEvents();
    fuzzharness::takeLog();
    return 0;
}
