#include "connection/EventCredit.h"

#include "connection/AvailableGadgetsPayload.h"
#include "connection/EventLane.h"
#include "connection/EventRoom.h"
#include "connection/EventScheduler.h"
#include "connection/RemoteExecResponse.h"
#include "connection/StartServerAdminPayload.h"
#include "payloads/DeviceEvent.h"
#include "payloads/ListReverseClientsAckPayload.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/ServerConfigChangedEvent.h"

namespace {

// A text's characters as the program holds them, with its terminator.
size_t textBytes(const wxString& text) { return (text.length() + 1) * sizeof(wxChar); }

} // namespace

size_t eventShare(const wxString& text) { return sizeof(wxString) + textBytes(text); }

size_t eventShare(const AvailableGadgetsPayload& gadgets) { return sizeof gadgets + gadgets.data.size(); }

size_t eventShare(const DeviceEvent& d)
{
    size_t bytes = sizeof d;
    for (const wxString* text : {&d.vendor, &d.product, &d.serverSerial, &d.serverName, &d.serverInterfaceName,
                                 &d.deviceSerial, &d.boundClientHostname, &d.nickname, &d.clientId, &d.boundTime})
        bytes += textBytes(*text);
    return bytes;
}

size_t eventShare(const ListReverseClientsAckPayload& list)
{
    return sizeof list + textBytes(list.serverSerial) + textBytes(list.reverseClients);
}

size_t eventShare(const MessageBoxEvent& box) { return sizeof box + textBytes(box.message); }

size_t eventShare(const RemoteExecResponse& response) { return sizeof response + response.data.size(); }

size_t eventShare(const ServerConfigChangedEvent& update)
{
    return sizeof update + textBytes(update.serverName) + textBytes(update.serverSerial);
}

size_t eventShare(const StartServerAdminPayload& reply)
{
    return sizeof reply + reply.data.size() + textBytes(reply.serverName);
}

std::shared_ptr<EventCredit> EventCredit::create(size_t bound, size_t byteBound, std::shared_ptr<EventLane> lane)
{
    return std::shared_ptr<EventCredit>(new EventCredit(bound == 0 ? 1 : bound, byteBound, std::move(lane)));
}

EventCredit::Event::Event(EventId id, std::shared_ptr<EventCredit> credit, size_t share, EventRoom* room)
    : wxThreadEvent(wxEVT_THREAD, toInt(id)), credit_(std::move(credit)), share_(share), room_(room)
{
}

// A copy the library makes (Clone) is a plain event: only the queued one
// carries the share.
EventCredit::Event::~Event()
{
    if (room_)
        room_->give(share_);
    credit_->give(share_);
}

bool EventCredit::fits(size_t share) const
{
    // One event alone always goes, however large: it cannot wait for room
    // that never comes.
    return outstanding_ == 0 || (outstanding_ < bound_ && outstandingBytes_ + share <= byteBound_);
}

EventCredit::Event* EventCredit::take(EventId id, size_t share)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!fits(share) && !cancelled_)
        {
            ++waits_;
            while (!fits(share) && !cancelled_)
            {
                posterWaits_ = true;
                waitingShare_ = share;
                room_.wait(lock);
            }
            posterWaits_ = false;
        }
        ++outstanding_;
        outstandingBytes_ += share;
    }
    // Then room among the other connections' events, in turn with their
    // posters. Only this thread posts on the credit: its own room, once
    // there, stays meanwhile.
    EventRoom* room = nullptr;
    if (lane_)
    {
        room = &lane_->room();
        room->take(share, cancelledNow_);
    }
    return new Event(id, shared_from_this(), share, room);
}

bool EventCredit::deliver(Event* event)
{
    if (!lane_)
        return bus::queue(event);
    // The room it took says whose turns it waits in.
    return lane_->queue(event, event->room() == &lane_->scheduler().room(true));
}

void EventCredit::give(size_t share)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --outstanding_;
        outstandingBytes_ -= share;
        // Woken once half the places are free and the waiting event fits,
        // not for every event.
        wake = posterWaits_ && (outstanding_ == 0 || (outstanding_ <= bound_ / 2 && fits(waitingShare_)));
        if (wake)
            posterWaits_ = false;
    }
    if (wake)
        room_.notify_one();
}

bool EventCredit::postString(EventId id, const wxString& text)
{
    Event* event = take(id, eventShare(text));
    // wxThreadEvent::SetString makes a deep copy for the crossing.
    event->SetString(text);
    return deliver(event);
}

void EventCredit::cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        cancelledNow_.store(true);
    }
    room_.notify_all();
    if (lane_)
    {
        // The poster may wait in either: the server's kind may have changed.
        lane_->scheduler().room(true).interrupt();
        lane_->scheduler().room(false).interrupt();
    }
}

size_t EventCredit::outstanding() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outstanding_;
}

size_t EventCredit::outstandingBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outstandingBytes_;
}

uint64_t EventCredit::waits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
}
