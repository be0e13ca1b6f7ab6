// The command dispatcher of the IPC server and the operations of the
// commands that take arguments of their own. Main thread only.

#include "ipc/IPCServer.h"

#include <wx/log.h>

#include <map>

#include "ipc/IPCApplication.h"
#include "ipc/ListenFor.h"
#include "ipc/RequestFields.h"
#include "ipc/SyncClass.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/AddressText.h"
#include "payloads/AppExitRequestPayload.h"
#include "payloads/Application.h"
#include "payloads/Bus.h"
#include "payloads/ClearAutoUsePayload.h"
#include "payloads/ConfigKey.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/DeviceEvent.h"
#include "payloads/HostPortPayload.h"
#include "payloads/QualifiedAddressPayload.h"
#include "payloads/RenameServerByHostnamePortEvent.h"
#include "payloads/ReversePayload.h"
#include "payloads/ServerText.h"
#include "payloads/StringPayload.h"

namespace {

// Two spellings of the address error are kept apart: DEVICE INFO and STOP USING answer with the
// lower-case one, the other commands that refuse an address use the capitalised one. Scripts may
// compare the reply text, so merging the two would change the interface.
const char* const invalidAddress = "ERROR: Invalid address";
const char* const invalidAddressLower = "ERROR: invalid address";
const char* const invalidKey = "ERROR: Invalid configuration key";
// A device the client does not show although its server reported it: the
// report was dropped, past the devices the client keeps for that server.
const char* const notKept = "Device not kept: its server reports more devices than the client keeps for it";

// Configuration keys are absolute slash paths; anything else would address
// a key relative to whatever group the store last used. The store writes
// only keys that name a value: the others are refused here rather than
// answered "OK" with nothing written.
bool isValidKey(const wxString& key) { return !key.empty() && key[0] == '/' && configkey::isValueKey(key); }

// Names one device by its address and the connection it hangs on. The address comes first here,
// while findDevice, deviceReportDropped and buildDeviceInfoText take the connection first. Both
// are plain integers, so a swapped call would still compile and merely narrow the address to 16
// bits.
QualifiedAddressPayload qualifiedAddress(uint32_t address, uint16_t connectionId)
{
    QualifiedAddressPayload payload;
    payload.address = address;
    payload.connectionId = connectionId;
    return payload;
}

// The same device pair with a text beside it, used for nicknames and custom events. Clone gives
// the payload characters of its own instead of a buffer it might share with the request's string,
// which matters as soon as another thread reads the payload.
AddressConnIdStringPayload addressString(uint32_t address, uint16_t connectionId, const wxString& text)
{
    AddressConnIdStringPayload payload;
    payload.address = address;
    payload.connectionId = connectionId;
    payload.string = text.Clone();
    return payload;
}

// Wraps a single text for the bus, cloned for the same reason as in addressString. An empty text
// is passed on as it is, for example when STOP USING ALL comes without an argument.
StringPayload stringPayload(const wxString& text)
{
    StringPayload payload;
    payload.string = text.Clone();
    return payload;
}

// Splits at the last ":": the part before it (empty without one) and the
// part after it (the whole text without one).
void splitAtLastColon(const wxString& text, wxString* before, wxString* after)
{
    // The second argument makes Find search from the right, so "nas:7575" gives "nas" and "7575".
    // Only the last colon counts; earlier ones stay in the first part.
    int colon = text.Find(':', true);
    if (colon == wxNOT_FOUND)
    {
        // The first part is written before text is read again, here and in the case with a colon,
        // so neither output may point at the string being split.
        before->clear();
        *after = text;
        return;
    }
    *before = text.Left(colon);
    *after = text.Mid(colon + 1);
}

} // namespace

// Maps each command name to a small function that returns the reply text. The lambdas capture
// nothing: server, fields and sync arrive as arguments, so one table serves every request.
// Commands either answer directly from the host and application, or post an event and return "OK",
// which then says only that the request was posted.
const std::map<wxString, IPCServer::Command>& IPCServer::commandTable()
{
    // One entry per command name; the lambdas, written inside a member,
    // may call the protected operations.
#define ZV_OP(body) [](IPCServer& s, const RequestFields& f, SyncClass* sync) -> wxString { \
        (void)f; (void)sync; (void)s; body }
    // Built once, on the first call. ZV_OP takes a single macro argument, so a comma in a body
    // must stand inside parentheses; that is why address and id are declared in separate
    // statements. The explicit wxString return type lets one body return both literals and
    // strings. Two entries with the same name would compile, but only one would stay in the map.
    static const std::map<wxString, Command> table = {
        // Device use and device commands.
        {"USE", ZV_OP(return s.useDevice(f, sync);)},
        {"STOP USING", ZV_OP(return s.stopUsingDevice(f, sync);)},
        {"STOP USING ALL", ZV_OP(bus::postPayload(EventId::StopUsingAll, stringPayload(f.arg1)); return "OK";)},
        {"STOP USING ALL LOCAL", ZV_OP(bus::post(EventId::StopUsingAllLocal); return "OK";)},
        {"DEVICE RENAME",
         ZV_OP(uint32_t address = 0; uint16_t id = 0;
               if (!s.parseQualifiedAddress(f.arg1, &address, &id)) return invalidAddress;
               bus::postPayload(EventId::SetDeviceNickname, addressString(address, id, f.arg2)); return "OK";)},
        {"DEVICE INFO",
         ZV_OP(uint32_t address = 0; uint16_t id = 0;
               if (!s.parseQualifiedAddress(f.arg1, &address, &id)) return invalidAddressLower;
               const wxString text = s.buildDeviceInfoText(id, address);
               if (text.empty() && s.host_->deviceReportDropped(id, address)) return wxString("ERROR: ") + notKept;
               return text;)},
        {"CUSTOM EVENT", ZV_OP(return s.postCustomDeviceEvent(f.arg1, f.restAfterSecondComma);)},
        // Auto-use rules.
        {"AUTO USE ALL", ZV_OP(bus::post(EventId::ToggleAutoUseAll); return "OK";)},
        {"AUTO USE HUB", ZV_OP(bus::postString(EventId::AutoUseHubRequest, trimAscii(f.arg1)); return "OK";)},
        {"AUTO USE PORT", ZV_OP(return s.postAutoUseRequest(f.arg1, EventId::AutoUsePortRequest);)},
        {"AUTO USE DEVICE", ZV_OP(return s.postAutoUseRequest(f.arg1, EventId::AutoUseDeviceRequest);)},
        {"AUTO USE DEVICE PORT", ZV_OP(return s.postAutoUseRequest(f.arg1, EventId::AutoUseDevicePortRequest);)},
        {"AUTO USE CLEAR ALL", ZV_OP(ClearAutoUsePayload payload; payload.pattern = "*";
                                     bus::postPayload(EventId::ClearAutoUse, payload); return "OK";)},
        // Servers and lookups.
        {"MANUAL HUB ADD", ZV_OP(return s.addManualHub(f.arg1);)},
        {"MANUAL HUB REMOVE", ZV_OP(return s.removeManualHub(f.arg1);)},
        {"MANUAL HUB REMOVE ALL", ZV_OP(return s.removeAllManualHubs();)},
        {"MANUAL HUB LIST", ZV_OP(return s.listManualHubs();)},
        {"ADD REVERSE", ZV_OP(return s.postReverseClientChange(true, f.arg1, f.arg2);)},
        {"REMOVE REVERSE", ZV_OP(return s.postReverseClientChange(false, f.arg1, f.arg2);)},
        {"LIST REVERSE", ZV_OP(return s.listReverseClients(f.arg1, sync);)},
        {"SERVER INFO",
         ZV_OP(const wxString name = trimAscii(f.arg1); const wxString text = s.host_->buildServerInfoText(name);
               if (text.empty()) return "ERROR: No server named \"" + servertext::forLog(name) + "\""; return text;)},
        {"SERVER RENAME", ZV_OP(return s.renameServerByHostnamePort(f.arg1, f.arg2);)},
        {"AUTOFIND", ZV_OP(bus::post(EventId::ToggleAutoFind); return "OK";)},
        {"REVERSE", ZV_OP(return s.setReverseLookup("");)},
        {"REVERSE ON", ZV_OP(return s.setReverseLookup("ON");)},
        {"REVERSE OFF", ZV_OP(return s.setReverseLookup("OFF");)},
        {"SSLREVERSE", ZV_OP(return s.setSSLReverseLookup("");)},
        {"SSLREVERSE ON", ZV_OP(return s.setSSLReverseLookup("ON");)},
        {"SSLREVERSE OFF", ZV_OP(return s.setSSLReverseLookup("OFF");)},
        // Information and the application.
        {"LIST", ZV_OP(return s.buildListText();)},
        {"GET CLIENT STATE", ZV_OP(return s.host_->buildClientStateXml();)},
        {"HELP", ZV_OP(return s.buildHelpText();)},
        {"IS SERVICE", ZV_OP(return s.isService_ ? "TRUE" : "FALSE";)},
        {"SHOW", ZV_OP(bus::post(EventId::ShowUserInterface); return "OK";)},
        {"EXIT", ZV_OP(AppExitRequestPayload payload; payload.confirmIfInUse = false;
                       bus::postPayload(EventId::AppExitRequest, payload); return "OK";)},
        {"VERSION", ZV_OP(return ZV_VERSION_TEXT;)},
        {"GET LOG PATH", ZV_OP(return s.application_->getLogPath();)},
        {"CLEAR LOG", ZV_OP(bus::post(EventId::ClearLog); return "OK";)},
        {"CUSTOM COMMAND", ZV_OP(return s.postCustomCommand(f.raw);)},
        {"DELETE_CONFIG_ON_EXIT", ZV_OP(s.host_->setDeleteConfigOnExit(); return "OK";)},
        {"HAS CMDLINE ARG", ZV_OP(return s.application_->hasCmdLineArg(f.arg1) ? "TRUE" : "FALSE";)},
        {"EVT", ZV_OP(return s.parseXmlRequest(f.restAfterFirstComma);)},
        // Configuration.
        {"CONFIG_WRITE_STRING", ZV_OP(if (!isValidKey(f.arg1)) return invalidKey;
                                      s.application_->writeString(f.arg1, f.restAfterSecondComma); return "OK";)},
        {"CONFIG_WRITE_BOOL", ZV_OP(return s.configWriteBool(f.arg1, f.arg2);)},
        {"CONFIG_WRITE_INT", ZV_OP(return s.configWriteInt(f.arg1, f.arg2, f.arg3);)},
        {"CONFIG_READ_STRING", ZV_OP(if (!isValidKey(f.arg1)) return invalidKey; return s.application_->readString(
                                   f.arg1, f.hasThirdField ? f.restAfterSecondComma : wxString());)},
        {"CONFIG_READ_LONG", ZV_OP(return s.configReadLong(f.arg1, f.arg2);)},
        {"CONFIG_READ_INT", ZV_OP(return s.configReadLong(f.arg1, f.arg2);)},
        {"CONFIG_READ_BOOL", ZV_OP(return s.configReadBool(f.arg1, f.arg2);)},
        {"GET_CONNECTION_IP_AS_STRING", ZV_OP(return s.connectionIpAsString(f.arg1);)},
        {"GET_SSL_PEER_INFO_STRING", ZV_OP(return s.sslPeerInfoString(f.arg1);)},
    };
#undef ZV_OP
    return table;
}

// Turns one request text into its reply: parse the fields, find the command, run it. USE, STOP
// USING and LIST REVERSE also tie a waiter to sync, through which an outcome that comes later can
// be matched to this request. LIST REVERSE writes through sync without testing it, so the caller
// must pass a valid object.
wxString IPCServer::executeRequest(const wxString& request, SyncClass* sync)
{
    // Must stay alive until the command returns, because the operations take references into it;
    // useDevice, for one, keeps a reference to the password text.
    const RequestFields fields = RequestFields::parse(request);
    // No request text is logged: a USE may carry a password.
    const auto& table = commandTable();
    // The whole name is compared, case included, and no prefix matches: "STOP USING", "STOP USING
    // ALL" and "STOP USING ALL LOCAL" are three separate entries.
    auto it = table.find(fields.command);
    if (it == table.end())
        return wxString::Format("ERROR: Unknown IPC request \"%s\"", request);
    // The server is handed over explicitly because the table is static and its functions know no
    // instance.
    return it->second(*this, fields, sync);
}

// ---- device use ----

wxString IPCServer::useDevice(const RequestFields& fields, SyncClass* sync)
{
    // Both values are filled by parseQualifiedAddress. An address that cannot be resolved ends the
    // command before a waiter exists, so that exit has nothing to clean up.
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseQualifiedAddress(fields.arg1, &address, &connectionId))
        return invalidAddress;
    // A device whose report was dropped would wait for the time-out.
    ConnectionEvent connection;
    DeviceEvent device;
    // Both conditions are needed. A device that is merely unknown is not refused and its request
    // goes ahead; only one known to have been dropped gets the immediate failure. The connection
    // and device filled in here are not used further, only the result of the search counts.
    if (!host_->findDevice(connectionId, address, &connection, &device) &&
        host_->deviceReportDropped(connectionId, address))
        return wxString("FAILED: ") + notKept;
    // The password is everything after the second comma: it may hold commas.
    const wxString& password = fields.restAfterSecondComma;
    // "USE,QNAP.114" takes this branch, while "USE,QNAP.114,a,b" goes on below with the password
    // "a,b".
    if (password.empty())
    {
        // The waiter is registered before the event is posted. In the other order a quick outcome
        // could arrive while nobody is listed for it, and the request would wait in vain.
        addListenFor(address, connectionId, 0, sync);
        bus::postPayload(EventId::UseDevice, qualifiedAddress(address, connectionId));
        return "OK";
    }
    // With a password the request goes to the server directly; the
    // application first takes the steps its use handler takes (client
    // driver, before-bind hooks), then posts it. The waiter is registered
    // before, since the outcome may follow at once.
    ListenFor* waiter = addListenFor(address, connectionId, 0, sync);
    // Returns an empty text when the request went out, otherwise the reason it did not. Unlike the
    // posted event above, a failure is therefore known here at once.
    const wxString failure = host_->useDeviceWithPassword(connectionId, address, password);
    if (!failure.empty())
    {
        // No outcome will follow a request that was never sent, so the waiter is taken back. The
        // pointer in sync is cleared first, so that sync does not refer to a waiter already
        // released.
        sync->listenFor = nullptr;
        releaseListenFor(waiter);
        return failure;
    }
    return "OK";
}

// Follows the path of USE without a password: resolve the address, register the waiter, then post.
// The waiter is created with 1 where USE passes 0, and addListenFor has to receive the value that
// belongs to the command.
wxString IPCServer::stopUsingDevice(const RequestFields& fields, SyncClass* sync)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseQualifiedAddress(fields.arg1, &address, &connectionId))
        return invalidAddressLower;
    addListenFor(address, connectionId, 1, sync);
    bus::postPayload(EventId::StopUsingDevice, qualifiedAddress(address, connectionId));
    return "OK";
}

// The table passes everything after the second comma as the event text, so "CUSTOM
// EVENT,QNAP.114,a,b" posts "a,b" for that device. No waiter is registered: the reply does not
// depend on what becomes of the event.
wxString IPCServer::postCustomDeviceEvent(const wxString& addressText, const wxString& eventText)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseQualifiedAddress(addressText, &address, &connectionId))
        return invalidAddress;
    bus::postPayload(EventId::CustomDeviceEvent, addressString(address, connectionId, eventText));
    return "OK";
}

// Shared by the three auto-use commands that name a device address; they differ only in the event
// id. An id passed here must belong to an event that carries a QualifiedAddressPayload. AUTO USE
// HUB names a server by text and so does not come through here.
wxString IPCServer::postAutoUseRequest(const wxString& addressText, EventId id)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseQualifiedAddress(addressText, &address, &connectionId))
        return invalidAddress;
    bus::postPayload(id, qualifiedAddress(address, connectionId));
    return "OK";
}

// ---- server list ----

wxString IPCServer::addManualHub(const wxString& text)
{
    const wxString trimmed = trimAscii(text);
    // Tested before the host and port rules, since a Rendalo address is passed on whole and must
    // not be split at a colon.
    if (isRendaloAddress(trimmed))
    {
        // An entry that cannot be decoded would only be logged as such in
        // every refresh cycle.
        uint8_t id[16];
        // The decoded id and pin serve only as a check and are then discarded; the event carries
        // the trimmed text itself.
        uint8_t pin[4];
        if (!parseRendaloAddress(trimmed, id, pin))
            return "ERROR: Invalid Rendalo address";
        bus::postPayload(EventId::AddRendaloHub, stringPayload(trimmed));
        return "OK";
    }
    // Anything else is stored as "host:port" and read back by the manual
    // lookup: a text that is no server address would be stored mangled (an
    // empty host, a port of 0, a blank inside) and never reached.
    if (!isServerAddress(trimmed))
        return invalidAddress;
    HostPortPayload payload;
    // splitHostPort fills its port through a reference to int, so the value goes through a local
    // before it is stored in the payload.
    int port = 0;
    splitHostPort(trimmed, payload.host, port);
    payload.port = port;
    bus::postPayload(EventId::AddManualHub, payload);
    return "OK";
}

// Takes the same two forms as addManualHub but checks neither. The stored list can also be written
// by CONFIG_WRITE_STRING, and an entry that adding would refuse can thus still be named for
// removal.
wxString IPCServer::removeManualHub(const wxString& text)
{
    const wxString trimmed = trimAscii(text);
    if (isRendaloAddress(trimmed))
    {
        bus::postPayload(EventId::RemoveRendaloHub, stringPayload(trimmed));
        return "OK";
    }
    HostPortPayload payload;
    int port = 0;
    splitHostPort(trimmed, payload.host, port);
    payload.port = port;
    bus::postPayload(EventId::RemoveManualHub, payload);
    return "OK";
}

wxString IPCServer::removeAllManualHubs()
{
    // The list is read into a local copy before the first event is posted, so removals that change
    // the setting do not disturb the loop. Each entry gets its own removal event; the setting is
    // not written here.
    const wxString setting = application_->readString("/Settings/ManualHubs", wxString());
    for (const wxString& entry : splitKeepingInnerEmpties(setting, ','))
    {
        if (isRendaloAddress(entry))
        {
            bus::postPayload(EventId::RemoveRendaloHub, stringPayload(entry));
            continue;
        }
        HostPortPayload payload;
        wxString portText;
        // A stored entry "nas:7575" becomes the host "nas" and the port 7575, the pair the removal
        // event carries.
        splitAtLastColon(entry, &payload.host, &portText);
        payload.port = decimalPrefix(portText);
        bus::postPayload(EventId::RemoveManualHub, payload);
    }
    return "OK";
}

// ---- reverse clients ----

wxString IPCServer::postReverseClientChange(bool add, const wxString& serial, const wxString& client)
{
    // Both texts are required, but neither is checked further; "OK" does not mean that the server
    // knows the serial or accepted the change.
    if (serial.empty() || client.empty())
        return "ERROR: Specify <server serial>,<client[:port]>";
    ReversePayload payload;
    payload.serverSerial = serial.Clone();
    // The port is optional: "pc7" is posted with the default 7573, "pc7:8000" with 8000.
    int colon = client.Find(':', true);
    if (colon == wxNOT_FOUND)
    {
        payload.clientHost = client.Clone();
        payload.clientPort = 7573;
    }
    else
    {
        payload.clientHost = client.Left(colon);
        payload.clientPort = static_cast<uint32_t>(portNumber(client.Mid(colon + 1)));
    }
    // Adding and removing carry the same payload, so the event id alone decides which of the two
    // happens.
    bus::postPayload(add ? EventId::PerformAddReverseClient : EventId::PerformRemoveReverseClient, payload);
    return "OK";
}

wxString IPCServer::listReverseClients(const wxString& serial, SyncClass* sync)
{
    // Built by hand instead of through addListenFor, because the answer is matched by the server's
    // serial and not by a device address. The same object is then referred to by the listener list
    // and by sync, so whoever releases it must leave neither pointing at it.
    auto* waiter = new ListenFor;
    waiter->serverSerial = serial.Clone();
    waiter->matchBySerial = true;
    {
        // The waiter is complete before it enters the list, where other holders of the lock can
        // see it. The lock ends with this block and is not held while posting: a handler that
        // takes the same mutex during the post would otherwise block.
        std::lock_guard<std::mutex> lock(listenersMutex_);
        listeners_.push_back(waiter);
    }
    sync->listenFor = waiter;
    bus::postPayload(EventId::PerformListReverseClients, stringPayload(serial));
    // Empty because the list is not known yet; the answer belongs to the waiter registered above.
    return wxString();
}

// ---- servers and lookups ----

wxString IPCServer::renameServerByHostnamePort(const wxString& hostPort, const wxString& name)
{
    // The server is named by its address, so "nas:7575" with the name "Office" posts the host
    // "nas", the port 7575 and the new name. The change itself is left to the event's handler.
    RenameServerByHostnamePortEvent payload;
    wxString portText;
    splitAtLastColon(hostPort, &payload.hostname, &portText);
    payload.port = static_cast<int32_t>(portNumber(portText));
    payload.serverName = name.Clone();
    bus::postPayload(EventId::PerformRenameServerByHostnamePort, payload);
    return "OK";
}

// The bus event used here can only toggle, so ON and OFF are built from it: the stored setting is
// read and the toggle posted only when it differs from the wish. With the setting on, "ON" posts
// nothing and "OFF" posts one toggle. The reply is "OK" in either case.
wxString IPCServer::setReverseLookup(const wxString& word)
{
    if (word.empty())
    {
        bus::post(EventId::ToggleReverseLookup);
        return "OK";
    }
    // An unset key counts as off. HELP and LIST read the key with the same default, and the three
    // must agree or the shown state would contradict what ON and OFF do.
    bool on = application_->readBool("/General/ReverseLookup", false);
    if ((word == "ON" && !on) || (word == "OFF" && on))
        bus::post(EventId::ToggleReverseLookup);
    return "OK";
}

// Works like setReverseLookup, with a key and a toggle event of its own; the two lookups are
// switched independently.
wxString IPCServer::setSSLReverseLookup(const wxString& word)
{
    if (word.empty())
    {
        bus::post(EventId::ToggleSSLReverseLookup);
        return "OK";
    }
    bool on = application_->readBool("/General/SSLReverseLookup", false);
    if ((word == "ON" && !on) || (word == "OFF" && on))
        bus::post(EventId::ToggleSSLReverseLookup);
    return "OK";
}

// ---- custom command ----

wxString IPCServer::postCustomCommand(const wxString& request)
{
    // Works on the raw request instead of the parsed fields, so the command keeps its commas and
    // blanks exactly as sent. Without a comma an empty text is posted.
    wxString text;
    int comma = request.Find(',');
    if (comma != wxNOT_FOUND)
        text = request.Mid(comma + 1);
    // A request read from the pipe ends with its line end, which is not part
    // of the command ("traceMsgs=on" must arrive as such).
    if (text.EndsWith("\n"))
    {
        // At most one line end goes: "traceMsgs=on\r\n" becomes "traceMsgs=on". A "\r" is removed
        // only when it stood before that "\n".
        text.RemoveLast();
        if (text.EndsWith("\r"))
            text.RemoveLast();
    }
    bus::postPayload(EventId::CustomCommand, stringPayload(text));
    return "OK";
}

// ---- configuration ----

wxString IPCServer::configWriteBool(const wxString& key, const wxString& value)
{
    if (!isValidKey(key))
        return invalidKey;
    // The value is not checked: a text isTrueWord does not accept is stored as false, and the
    // reply is still "OK".
    application_->writeBool(key, isTrueWord(value));
    return "OK";
}

wxString IPCServer::configWriteInt(const wxString& key, const wxString& value, const wxString& flush)
{
    if (!isValidKey(key))
        return invalidKey;
    // The third field of the request is a flag, handed to writeLong along with the number.
    application_->writeLong(key, decimalPrefix(value), isTrueWord(flush));
    return "OK";
}

wxString IPCServer::configReadBool(const wxString& key, const wxString& defaultValue)
{
    if (!isValidKey(key))
        return invalidKey;
    // The default goes through the same word test as a written value, so the reply is TRUE or
    // FALSE whatever spelling the caller used for it.
    return application_->readBool(key, isTrueWord(defaultValue)) ? "TRUE" : "FALSE";
}

wxString IPCServer::configReadLong(const wxString& key, const wxString& defaultValue)
{
    if (!isValidKey(key))
        return invalidKey;
    // Serves both CONFIG_READ_LONG and CONFIG_READ_INT, which therefore answer alike. The cast
    // makes the argument match "%d", since a long is wider than an int on some platforms.
    return wxString::Format("%d", static_cast<int>(application_->readLong(key, decimalPrefix(defaultValue))));
}

wxString IPCServer::connectionIpAsString(const wxString& connectionIdText)
{
    // Connection ids have 16 bits, hence the cast from the parsed number.
    return application_->getConnectionIpAsString(static_cast<uint16_t>(decimalPrefix(connectionIdText)));
}

wxString IPCServer::sslPeerInfoString(const wxString& connectionIdText)
{
    // The certificate's names are the server's choice.
    return servertext::forLog(
        application_->getSslPeerInfoString(static_cast<uint16_t>(decimalPrefix(connectionIdText))));
}
