#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "connection/ServerFinder.h"
#include "payloads/ServerOrigin.h"
#include "payloads/UniqueFd.h"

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
class LookupService : public wxEvtHandler, public ServerFinder
{
public:
    LookupService(Application* application, const wxString& name, const wxString& description);
    ~LookupService() override;
    LookupService(const LookupService&) = delete;
    LookupService& operator=(const LookupService&) = delete;

    // Unbinds the service's bus handlers (this base: LookupStateControl).
    void shutdown() override;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void restart() = 0;
    // What the servers this service finds are to the client: chosen by the
    // user, or offered by whoever is on the network. Handed on with each.
    virtual ServerOrigin serverOrigin() const = 0;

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
    // start runs `routine` on a new thread unless the service runs (true when
    // it started one); stop asks the thread to end (stopRequested, the wake
    // descriptor, onStopRequested), joins it and marks the service stopped
    // (true when it was running). A thread that ended by itself still counts
    // as running until the next stop. restart replaces the thread of a
    // running service and leaves a stopped one alone (true when it did).
    // These run on the main thread; the worker never takes the state lock.
    bool startLookupThread(const std::function<void()>& routine);
    bool stopLookupThread();
    bool restartLookupThread(const std::function<void()>& routine);
    bool isStopRequested() const { return stopRequested_.load(); }
    // Readable once a stop was requested: worker threads add it to their
    // waits so that a stop needs no time-out to be seen. -1 when the system
    // had no descriptor to spare (the waits' time-outs still bound a stop).
    int wakeDescriptor() const { return wakeFd_.get(); }
    // Called by stop and restart after the stop request was made and before
    // the join, on the calling thread: a place to cut a blocking step of the
    // worker short.
    virtual void onStopRequested() {}

    Application* const application_;

private:
    const wxString name_;
    const wxString description_;
    std::atomic<int> stopped_{1};
    std::mutex stateMutex_;
    std::thread lookupThread_;
    std::atomic<bool> stopRequested_{false};
    bool controlBound_ = false;
    UniqueFd wakeFd_;

    void requestStopAndJoin();
};
