#include "connection/EventScheduler.h"

#include <wx/app.h>

#include <algorithm>

#include "connection/EventLane.h"
#include "payloads/Bus.h"

namespace {

// How long the main thread goes by its last look at whether the user
// chose a lane's server: a look takes the receive budget's lock.
constexpr auto kChosenLookEvery = std::chrono::milliseconds(10);

} // namespace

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
            std::lock_guard<std::mutex> lock(mutex_);
            events.swap(lane->events_);
            lane->placed_ = false;
        }
        for (wxThreadEvent* event : events)
            delete event;
    }
}

std::shared_ptr<EventLane> EventScheduler::openLane(std::function<bool()> chosen)
{
    return std::make_shared<EventLane>(*this, std::move(chosen));
}

void EventScheduler::placeLocked(const std::shared_ptr<EventLane>& lane)
{
    lane->placed_ = true;
    (lane->ringChosen_ ? chosenTurns_ : strangerTurns_).push_back(lane);
}

std::shared_ptr<EventLane> EventScheduler::nextLocked()
{
    std::deque<std::shared_ptr<EventLane>>& turns = !chosenTurns_.empty() ? chosenTurns_ : strangerTurns_;
    if (turns.empty())
        return nullptr;
    std::shared_ptr<EventLane> lane = std::move(turns.front());
    turns.pop_front();
    lane->placed_ = false;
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
    bool pumpNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lane->closed_)
        {
            lane->events_.push_back(event);
            event = nullptr;
            lane->closed_ = last;
            if (!lane->placed_ && !lane->busy_)
            {
                lane->ringChosen_ = chosen;
                placeLocked(lane);
            }
            figures_.mostWaiting = std::max(figures_.mostWaiting, ++figures_.waiting);
            pumpNow = !pumpQueued_;
            pumpQueued_ = true;
        }
    }
    if (event)
    {
        // After the connection's last event: dropped (its share, if any,
        // goes back with it).
        delete event;
        return false;
    }
    if (pumpNow)
        requestPump();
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
    while (handed < limits_.sliceEvents &&
           (handed == 0 || std::chrono::steady_clock::now() - began < limits_.sliceTime))
    {
        std::shared_ptr<EventLane> lane;
        wxThreadEvent* event = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lane = nextLocked();
            if (!lane)
                break;
            event = lane->events_.front();
            lane->events_.pop_front();
            lane->busy_ = true;
            --figures_.waiting;
        }
        if (wxTheApp)
            wxTheApp->ProcessEvent(*event);
        delete event;
        ++handed;

        // Its next turn among the servers the user chose, or strangers'.
        const auto now = std::chrono::steady_clock::now();
        if (now - lane->lookedAt_ >= kChosenLookEvery)
        {
            lane->lookedChosen_ = lane->chosen();
            lane->lookedAt_ = now;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        lane->busy_ = false;
        lane->ringChosen_ = lane->lookedChosen_;
        if (!lane->events_.empty())
            placeLocked(lane);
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
        more = !chosenTurns_.empty() || !strangerTurns_.empty();
        pumpQueued_ = more;
    }
    pumping_ = false;
    if (more)
        requestPump();
}

EventScheduler::Figures EventScheduler::figures() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return figures_;
}
