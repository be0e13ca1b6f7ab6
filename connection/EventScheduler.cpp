/*
 * Hands the lanes' events to the application in slices, one event per turn. queue() appends to a
 * lane and, if it had no turn, place() puts it at the back of one of two turn lists and asks for a
 * pump; pump() takes lanes from the front and puts them back while they hold events. pumpQueued_
 * stops requests piling up. The scheduler's mutex and a lane's are not held together, which rules
 * out a deadlock between them.
 */
#include "connection/EventScheduler.h"

#include <wx/app.h>

#include <algorithm>

#include "connection/EventLane.h"
#include "payloads/Bus.h"

EventScheduler& EventScheduler::instance()
{
    // Never destroyed: connections' threads may post while the program ends.
    static EventScheduler* scheduler = new EventScheduler;
    return *scheduler;
}

EventScheduler::EventScheduler() : EventScheduler(Limits()) {}

EventScheduler::EventScheduler(const Limits& limits)
    : limits_(limits), chosenRoom_(std::make_unique<EventRoom>(limits.chosenEvents, limits.chosenBytes)),
      strangerRoom_(std::make_unique<EventRoom>(limits.strangerEvents, limits.strangerBytes)),
      self_(std::make_shared<EventScheduler*>(this))
{
}

EventScheduler::~EventScheduler()
{
    // A pump still queued holds a weak pointer to this token and does nothing once it is gone.
    self_.reset();
    // Lanes still waiting let their events go.
    std::deque<std::shared_ptr<EventLane>> lanes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lanes.swap(chosenTurns_);
        lanes.insert(lanes.end(), strangerTurns_.begin(), strangerTurns_.end());
        strangerTurns_.clear();
    }
    for (const auto& lane : lanes)
    {
        std::deque<wxThreadEvent*> events;
        {
            std::lock_guard<std::mutex> lock(lane->mutex_);
            events.swap(lane->events_);
            lane->turn_ = EventLane::Turn::None;
        }
        // Deleted outside the locks and while both rooms still exist: an event that took room
        // gives it back in its destructor.
        for (wxThreadEvent* event : events)
            delete event;
    }
}

std::shared_ptr<EventLane> EventScheduler::openLane(std::function<bool()> chosen)
{
    return std::make_shared<EventLane>(*this, std::move(chosen));
}

void EventScheduler::place(const std::shared_ptr<EventLane>& lane, bool chosen)
{
    bool pumpNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        (chosen ? chosenTurns_ : strangerTurns_).push_back(lane);
        pumpNow = !pumpQueued_;
        pumpQueued_ = true;
    }
    // Asked outside the lock, since requestPump() takes it when the request fails.
    if (pumpNow)
        requestPump();
}

std::shared_ptr<EventLane> EventScheduler::next()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<std::shared_ptr<EventLane>>& turns = !chosenTurns_.empty() ? chosenTurns_ : strangerTurns_;
    if (turns.empty())
        return nullptr;
    std::shared_ptr<EventLane> lane = std::move(turns.front());
    turns.pop_front();
    return lane;
}

bool EventScheduler::queue(const std::shared_ptr<EventLane>& lane, wxThreadEvent* event, bool chosen, bool last)
{
    if (!wxTheApp)
    {
        wxFAIL_MSG("need an object to queue event for");
        delete event;
        return false;
    }
    bool placeNow = false;
    {
        std::unique_lock<std::mutex> lock(lane->mutex_);
        if (lane->closed_)
        {
            lock.unlock();
            // After the connection's last event: dropped (its share, if
            // any, goes back with it).
            delete event;
            return false;
        }
        lane->events_.push_back(event);
        // Reached only while the lane is open, so an ordinary event cannot reopen a closed one.
        lane->closed_ = last;
        // A Placed or Busy lane is left alone: pump() will come to the new event, and the lane
        // stands in the turns at most once.
        if (lane->turn_ == EventLane::Turn::None)
        {
            lane->turn_ = EventLane::Turn::Placed;
            placeNow = true;
        }
    }
    const size_t waiting = ++waiting_;
    size_t most = mostWaiting_.load();
    while (waiting > most && !mostWaiting_.compare_exchange_weak(most, waiting))
    {
    }
    if (placeNow)
        place(lane, chosen);
    return true;
}

void EventScheduler::requestPump()
{
    if (bus::callAfter([self = std::weak_ptr<EventScheduler*>(self_)] {
            if (const auto scheduler = self.lock())
                (*scheduler)->pump();
        }))
        return;
    // Nothing runs a pump without an application object; the next post
    // asks again.
    std::lock_guard<std::mutex> lock(mutex_);
    pumpQueued_ = false;
}

void EventScheduler::pump()
{
    // A handler that ran the pending events itself would come back here.
    if (pumping_)
        return;
    pumping_ = true;
    const auto began = std::chrono::steady_clock::now();
    size_t handed = 0;
    // The first event goes whatever the time limit, so a short limit cannot stall the slice. If
    // lane A holds two events and B, behind it in the same list, one, they go A, B, A.
    while (handed < limits_.sliceEvents &&
           (handed == 0 || std::chrono::steady_clock::now() - began < limits_.sliceTime))
    {
        const std::shared_ptr<EventLane> lane = next();
        if (!lane)
            break;
        wxThreadEvent* event = nullptr;
        {
            std::lock_guard<std::mutex> lock(lane->mutex_);
            // Not empty: a lane gets a turn only with an event waiting.
            event = lane->events_.front();
            lane->events_.pop_front();
            lane->turn_ = EventLane::Turn::Busy;
        }
        --waiting_;
        if (wxTheApp)
            wxTheApp->ProcessEvent(*event);
        delete event;
        ++handed;

        // Its next turn among the servers the user chose, or strangers',
        // as its last poster found it.
        bool again = false;
        {
            std::lock_guard<std::mutex> lock(lane->mutex_);
            again = !lane->events_.empty();
            lane->turn_ = again ? EventLane::Turn::Placed : EventLane::Turn::None;
        }
        if (again)
        {
            // No request is needed here: the loop goes on, or the check at the end finds the lane.
            std::lock_guard<std::mutex> lock(mutex_);
            (lane->lastChosen_.load() ? chosenTurns_ : strangerTurns_).push_back(lane);
        }
    }
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        figures_.handed += handed;
        if (handed)
        {
            ++figures_.slices;
            figures_.longestSlice = std::max(figures_.longestSlice, handed);
        }
        // Decided under the lock place() uses: a lane placed before this is seen here, and one
        // placed after finds the flag as left here and asks for a pump if it is false.
        more = !chosenTurns_.empty() || !strangerTurns_.empty();
        pumpQueued_ = more;
    }
    pumping_ = false;
    // A new request rather than a longer loop lets the application's other events run between
    // slices.
    if (more)
        requestPump();
}

EventScheduler::Figures EventScheduler::figures() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Figures figures = figures_;
    // These two change without this lock, so they may be newer than the counts beside them.
    figures.waiting = waiting_.load();
    figures.mostWaiting = mostWaiting_.load();
    return figures;
}
