/*
 * Turns the stored list of addresses into transports posted on the bus, and edits that list on
 * request. A helper thread waits after construction and then posts ManualLookup; the handler of
 * that event does the pass, so the helper never touches the list. Each pass, add and remove reads
 * the setting afresh. Shutdown ends the helper thread as well as unbinding the handlers, and may
 * run more than once.
 */
#include "lookup/ManualLookupService.h"

#include <wx/tokenzr.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "connection/TCPTransport.h"
#include "payloads/Application.h"
#include "payloads/Bus.h"
#include "payloads/HostPortPayload.h"

namespace {

constexpr const char* kManualHubsKey = "/Settings/ManualHubs";
constexpr const char* kSSLPortKey = "/General/SSLPort";
constexpr const char* kDefaultSSLPorts = "7574";

wxArrayString splitList(const wxString& list)
{
    return wxSplit(list, ',', '\0');
}

wxString entryText(const wxString& host, int port)
{
    return wxString::Format("%s:%d", host, port).Lower();
}

} // namespace

ManualLookupService::ManualLookupService(Application* application)
    : LookupService(application, "Manual", "Manually specify servers")
{
    bus::bind(EventId::AddManualHub, &ManualLookupService::handleAddManualHub, this);
    bus::bind(EventId::ManualLookup, &ManualLookupService::handleManualLookup, this);
    bus::bind(EventId::RemoveManualHub, &ManualLookupService::handleRemoveManualHub, this);
    handlersBound_ = true;
    // Started last, when the handlers are bound and the mutex, condition and flag it uses exist.
    delayedLookupThread_ = std::thread(&ManualLookupService::delayedLookupThreadRoutine, this);
}

ManualLookupService::~ManualLookupService()
{
    ManualLookupService::shutdown();
}

void ManualLookupService::delayedLookupThreadRoutine()
{
    std::unique_lock<std::mutex> lock(delayMutex_);
    // wait_for returns the predicate's value: true once cancelled, even if that happened before
    // the wait began, and false when the second has passed without it.
    if (delayCondition_.wait_for(lock, std::chrono::seconds(1), [this] { return delayCancelled_; }))
        return;
    lock.unlock();
    bus::post(EventId::ManualLookup);
}

void ManualLookupService::endDelayedLookup()
{
    {
        // Set under the mutex: otherwise the change could fall between the thread's check of the
        // flag and its sleep, and the notification would be lost.
        std::lock_guard<std::mutex> lock(delayMutex_);
        delayCancelled_ = true;
    }
    delayCondition_.notify_all();
    if (delayedLookupThread_.joinable())
        delayedLookupThread_.join();
}

void ManualLookupService::shutdown()
{
    endDelayedLookup();
    if (handlersBound_)
    {
        bus::unbind(EventId::AddManualHub, &ManualLookupService::handleAddManualHub, this);
        bus::unbind(EventId::ManualLookup, &ManualLookupService::handleManualLookup, this);
        bus::unbind(EventId::RemoveManualHub, &ManualLookupService::handleRemoveManualHub, this);
        handlersBound_ = false;
    }
    LookupService::shutdown();
}

void ManualLookupService::start() { lookupManualHubs(); }

// This service starts no worker through the base class, so there is nothing to stop and
// isStopped() stays true.
void ManualLookupService::stop() {}

void ManualLookupService::restart() { lookupManualHubs(); }

void ManualLookupService::handleManualLookup(wxThreadEvent&) { start(); }

bool ManualLookupService::parsePort(const wxString& text, int& port)
{
    const std::string bytes(text.utf8_str().data());
    const char* begin = bytes.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    // "7574" passes; an empty text fails because nothing was read, "75x" and "7574 " because of
    // what follows the digits. The INT_MIN and INT_MAX tests matter where long is wider than int.
    // On failure port keeps its value.
    if (end == begin || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    // strtol skips leading blanks and a sign; make sure digits followed.
    const char* digits = begin;
    while (*digits == ' ' || *digits == '\t' || *digits == '\n' || *digits == '\v' || *digits == '\f' ||
           *digits == '\r')
        ++digits;
    if (*digits == '+' || *digits == '-')
        ++digits;
    if (*digits < '0' || *digits > '9')
        return false;
    port = static_cast<int>(value);
    return true;
}

bool ManualLookupService::isSSLPort(int port, const wxString& ports)
{
    for (const wxString& piece : splitList(ports))
    {
        int value = 0;
        // "7574, 7575" matches both ports, since parsePort accepts the blank before 7575; a piece
        // that is no number is passed over.
        if (parsePort(piece, value) && value == port)
            return true;
    }
    return false;
}

bool ManualLookupService::parseHubItem(const wxString& item, wxString& host, int& port)
{
    // Rendezvous addresses share the list; having no ":" they end here too.
    const int colon = item.Find(':', true);
    if (colon == wxNOT_FOUND)
        return false;
    // The port is parsed before host is written, so host stays untouched on failure:
    // "lab.com:7574" gives "lab.com" and 7574.
    if (!parsePort(item.Mid(colon + 1), port))
        return false;
    host = item.Left(colon);
    return true;
}

void ManualLookupService::postServer(const wxString& host, int port, const wxString& serverSerial)
{
    const bool secure = isSSLPort(port, application_->readString(kSSLPortKey, kDefaultSSLPorts));
    postLookupStateChange(new TCPTransport(-1, application_, host, port, secure), serverSerial);
}

void ManualLookupService::lookupManualHubs()
{
    const wxString list = application_->readString(kManualHubsKey, wxString());
    if (list.empty())
        return;
    for (const wxString& item : splitList(list))
    {
        wxString host;
        int port = 0;
        if (parseHubItem(item, host, port))
            postServer(host, port, item);
    }
}

void ManualLookupService::handleAddManualHub(wxThreadEvent& event)
{
    event.Skip();
    HostPortPayload hub;
    if (!bus::readPayload(event, hub))
        return;
    const wxString entry = entryText(hub.host, hub.port);
    const wxString list = application_->readString(kManualHubsKey, wxString());
    // Already listed when an item equals it: a listed "lab.com:7575" does
    // not hide a new "ab.com:7575".
    for (const wxString& item : splitList(list))
        if (item.Strip(wxString::both) == entry)
            return;
    application_->writeString(kManualHubsKey, list.empty() ? entry : list + "," + entry);
    // The host goes out as received but the serial is the lower-case entry: "Lab.com" with 7574
    // gives "lab.com:7574", the serial that a later pass over the list posts too.
    postServer(hub.host, hub.port, entry);
}

void ManualLookupService::handleRemoveManualHub(wxThreadEvent& event)
{
    event.Skip();
    HostPortPayload hub;
    if (!bus::readPayload(event, hub))
        return;
    removeManualHub(hub.host, hub.port);
}

void ManualLookupService::removeManualHub(const wxString& host, int port)
{
    const wxString entry = entryText(host, port);
    bool dropped = false;
    wxString kept;
    for (const wxString& item : splitList(application_->readString(kManualHubsKey, wxString())))
    {
        if (item == entry)
        {
            dropped = true;
            continue;
        }
        // Empty items vanish from the rebuilt list: dropping "b:2" from "a:1,,b:2" leaves "a:1".
        if (item.empty())
            continue;
        if (!kept.empty())
            kept += ",";
        kept += item;
    }
    // Written only after a removal, so a request for an unlisted server leaves the setting as it
    // is.
    if (dropped)
        application_->writeString(kManualHubsKey, kept);
}
