#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lookup/LookupService.h"

// The servers the user listed by address: every "host:port" item of
// /Settings/ManualHubs becomes an unconnected TCP transport handed to the
// connection manager, over TLS when the port is one of /General/SSLPort.
// It also keeps the list for the add and remove requests. Its handlers run
// on the main thread; the first pass runs one second after construction.
class ManualLookupService : public LookupService
{
public:
    explicit ManualLookupService(Application* application);
    ~ManualLookupService() override;

    void shutdown() override;
    // One pass over the list; stop has no effect.
    void start() override;
    void stop() override;
    void restart() override;
    ServerOrigin serverOrigin() const override { return ServerOrigin::Listed; }

    void handleAddManualHub(wxThreadEvent& event);
    void handleManualLookup(wxThreadEvent& event);
    void handleRemoveManualHub(wxThreadEvent& event);

    void lookupManualHubs();
    void removeManualHub(const wxString& host, int port);

    // True when the port is one of the comma-separated port numbers.
    static bool isSSLPort(int port, const wxString& ports);
    // A whole base-10 number within the signed 32-bit range; leading blanks
    // and a sign are accepted, nothing after the digits is.
    static bool parsePort(const wxString& text, int& port);
    // Splits an item at its last ":"; false when it has none or its port is
    // not a number.
    static bool parseHubItem(const wxString& item, wxString& host, int& port);

private:
    void delayedLookupThreadRoutine();
    void endDelayedLookup();
    void postServer(const wxString& host, int port, const wxString& serverSerial);

    bool handlersBound_ = false;
    std::mutex delayMutex_;
    std::condition_variable delayCondition_;
    bool delayCancelled_ = false;
    std::thread delayedLookupThread_;
};
