#include "connection/EventCredit.h"

std::shared_ptr<EventCredit> EventCredit::create(size_t bound)
{
    return std::shared_ptr<EventCredit>(new EventCredit(bound == 0 ? 1 : bound));
}

EventCredit::Event::Event(EventId id, std::shared_ptr<EventCredit> credit)
    : wxThreadEvent(wxEVT_THREAD, toInt(id)), credit_(std::move(credit))
{
}

// A copy the library makes (Clone) is a plain event: only the queued one
// carries the share.
EventCredit::Event::~Event() { credit_->give(); }

EventCredit::Event* EventCredit::take(EventId id)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (outstanding_ >= bound_ && !cancelled_)
        {
            ++waits_;
            posterWaits_ = true;
            room_.wait(lock, [&] { return outstanding_ < bound_ || cancelled_; });
            posterWaits_ = false;
        }
        ++outstanding_;
    }
    return new Event(id, shared_from_this());
}

void EventCredit::give()
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --outstanding_;
        // Woken once half the room is free, not for every event.
        wake = posterWaits_ && outstanding_ <= bound_ / 2;
        if (wake)
            posterWaits_ = false;
    }
    if (wake)
        room_.notify_one();
}

bool EventCredit::postString(EventId id, const wxString& text)
{
    Event* event = take(id);
    // wxThreadEvent::SetString makes a deep copy for the crossing.
    event->SetString(text);
    return bus::queue(event);
}

void EventCredit::cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    room_.notify_all();
}

size_t EventCredit::outstanding() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outstanding_;
}

uint64_t EventCredit::waits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
}
