#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class Application;
class Transport;

// Base of every way of finding servers. A lookup service hands each server
// it finds, as a transport, to the connection manager through the bus
// (ServerFound); it keeps no list of what it found. Services are started,
// stopped and restarted only through LookupStateControl events, which name
// one service or (empty name) all of them.
//
// The connection manager creates and owns the services. shutdown() unbinds
// every bus handler of a service and must run before it is deleted.
class LookupService : public wxEvtHandler
{
public:
    LookupService(Application* application, const wxString& name, const wxString& description);
    ~LookupService() override;
    LookupService(const LookupService&) = delete;
    LookupService& operator=(const LookupService&) = delete;

    // Unbinds the service's bus handlers (this base: LookupStateControl).
    virtual void shutdown();
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void restart() = 0;

    // LookupStateControl (main thread): acts when the event names this
    // service or no service; always passes the event on.
    void handleLookupStateControl(wxThreadEvent& event);

    const wxString& getName() const { return name_; }
    const wxString& getDescription() const { return description_; }
    Application* getApplication() const { return application_; }
    bool isStopped() const { return stopped_.load() != 0; }

protected:
    // Posts ServerFound for a server; the transport belongs to the event's
    // receiver from this call on. Any thread.
    void postLookupStateChange(Transport* transport, const wxString& serverSerial);

    // The start and stop discipline of services that own a worker thread:
    // start runs `routine` on a new thread unless the service runs; stop
    // asks the thread to end (stopRequested), joins it and marks the
    // service stopped. A thread that ended by itself still counts as running
    // until the next stop.
    void startLookupThread(const std::function<void()>& routine);
    void stopLookupThread();
    bool isStopRequested() const { return stopRequested_.load(); }

    Application* const application_;

private:
    const wxString name_;
    const wxString description_;
    std::atomic<int> stopped_{1};
    std::mutex stateMutex_;
    std::thread lookupThread_;
    std::atomic<bool> stopRequested_{false};
    bool controlBound_ = false;
};
