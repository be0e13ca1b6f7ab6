#pragma once

#include <wx/event.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "connection/EventRoom.h"

class EventLane;

// Hands the connections' events to the main thread in bounded slices and in
// fair turns. Each connection's events wait in its own lane (EventLane), in
// order; while any wait, one call of pump() is queued on the application
// (the library's CallAfter). Each pump hands at most kSliceEvents events
// to the bus (fewer once kSliceTime has passed), one from each connection
// in turn, those of the servers the user chose first, then strangers'; it
// then queues itself again behind whatever was queued meanwhile. A user's
// command (a control request, a use request) therefore waits behind at most
// one slice of server work, however many servers send, and a stranger's
// events wait behind the user's servers' events, never the other way round.
//
// What the servers' messages put here is bounded across connections as
// well as per connection (EventCredit): the events of the servers the user
// chose take one room, every stranger's another (EventRoom), and a stranger
// cannot fill the room of the user's servers.
//
// Threads: lanes post from any thread; pump() on the main thread.
class EventScheduler
{
public:
    // The most events one pump hands to the bus, and the time after which
    // it hands no more: a few milliseconds of the main thread's work.
    static constexpr size_t kSliceEvents = 16;
    static constexpr std::chrono::microseconds kSliceTime{2000};
    // The rooms: enough for a burst of every connection's events (a device
    // report is a few KiB) and for a few of the largest (a reply text of
    // 64 KiB is 256 KiB as the program holds it), little for the main
    // thread to work through.
    static constexpr size_t kChosenEvents = 2048;
    static constexpr size_t kChosenBytes = 16 * 1024 * 1024;
    static constexpr size_t kStrangerEvents = 1024;
    static constexpr size_t kStrangerBytes = 4 * 1024 * 1024;

    struct Limits
    {
        size_t sliceEvents = kSliceEvents;
        std::chrono::microseconds sliceTime = kSliceTime;
        size_t chosenEvents = kChosenEvents;
        size_t chosenBytes = kChosenBytes;
        size_t strangerEvents = kStrangerEvents;
        size_t strangerBytes = kStrangerBytes;
    };

    // The program's scheduler.
    static EventScheduler& instance();

    EventScheduler();
    explicit EventScheduler(const Limits& limits);
    ~EventScheduler();
    EventScheduler(const EventScheduler&) = delete;
    EventScheduler& operator=(const EventScheduler&) = delete;

    // A lane for one connection (see EventLane).
    std::shared_ptr<EventLane> openLane(std::function<bool()> chosen);

    // The room of the events of the servers the user chose, or of
    // strangers'.
    EventRoom& room(bool chosen) const { return chosen ? *chosenRoom_ : *strangerRoom_; }

    // Hands one slice of the waiting events to the bus (main thread).
    void pump();

    struct Figures
    {
        size_t waiting = 0;     // events in the lanes now
        size_t mostWaiting = 0; // the most there were at a time
        uint64_t handed = 0;    // events handed to the bus
        uint64_t slices = 0;    // pumps that handed any
        size_t longestSlice = 0;
    };
    Figures figures() const;

private:
    friend class EventLane;

    // `chosen`: whether the lane's server counts as one the user chose, for
    // the turn of a lane that had nothing waiting.
    bool queue(const std::shared_ptr<EventLane>& lane, wxThreadEvent* event, bool chosen, bool last);
    // Puts a lane with events at the end of the turns of its kind.
    void place(const std::shared_ptr<EventLane>& lane, bool chosen);
    // The lane whose turn it is, taken out of the turns.
    std::shared_ptr<EventLane> next();
    void requestPump();

    const Limits limits_;
    const std::unique_ptr<EventRoom> chosenRoom_;
    const std::unique_ptr<EventRoom> strangerRoom_;

    // The turns: the lanes with events waiting, in order. Posters take the
    // lock only when their lane had nothing waiting.
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<EventLane>> chosenTurns_;
    std::deque<std::shared_ptr<EventLane>> strangerTurns_;
    bool pumpQueued_ = false;
    Figures figures_; // handed, slices and longestSlice; the lock held
    std::atomic<size_t> waiting_{0};
    std::atomic<size_t> mostWaiting_{0};

    // Main thread.
    bool pumping_ = false;
    // What a queued pump call finds, once this scheduler is gone: nothing.
    std::shared_ptr<EventScheduler*> self_;
};
