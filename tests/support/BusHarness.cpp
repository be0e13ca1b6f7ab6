/*
 * Lets a test run the queued events itself and look at what went over the bus. A recorder binds
 * one handler for its ids, which stores a copy of the event and passes it on; waitFor() pumps the
 * queue until enough copies are there. The mutex is held for list access alone and is free while
 * events are pumped, so a handler run by the pump can add records.
 */
#include "tests/support/BusHarness.h"

#include <wx/app.h>

#include <thread>

#include "payloads/Bus.h"

namespace zvtest {

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (wxTheApp)
            wxTheApp->ProcessPendingEvents();
        if (done())
            return true;
        // Tested after `done`, so even a zero time-out runs the queue and asks once.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void pumpIdle(std::chrono::milliseconds quiet)
{
    auto lastWork = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - lastWork < quiet)
    {
        if (wxTheApp && wxTheApp->HasPendingEvents())
        {
            wxTheApp->ProcessPendingEvents();
            // Starts the quiet period again: with 20 ms, events at 15 ms move the earliest return
            // to about 35 ms.
            lastWork = std::chrono::steady_clock::now();
        }
        else
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

BusRecorder::BusRecorder(std::vector<EventId> ids) : ids_(std::move(ids))
{
    for (EventId id : ids_)
        bus::bind(id, &BusRecorder::handle, this);
}

BusRecorder::~BusRecorder()
{
    for (EventId id : ids_)
        bus::unbind(id, &BusRecorder::handle, this);
}

void BusRecorder::handle(wxThreadEvent& event)
{
    Record record;
    record.id = event.GetId();
    record.intValue = event.GetInt();
    record.text = event.GetString();
    // The dispatched event does not outlive its handling, so a clone is kept; copies of the record
    // share it.
    record.event.reset(static_cast<wxThreadEvent*>(event.Clone()));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::move(record));
    }
    event.Skip();
}

std::vector<BusRecorder::Record> BusRecorder::records() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::vector<BusRecorder::Record> BusRecorder::recordsOf(EventId id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Record> out;
    for (const Record& r : records_)
        if (r.id == toInt(id))
            out.push_back(r);
    return out;
}

size_t BusRecorder::count(EventId id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Record& r : records_)
        n += r.id == toInt(id);
    return n;
}

void BusRecorder::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

// Counts from the last clear(), so events recorded before the call count as well.
bool BusRecorder::waitFor(EventId id, size_t n, std::chrono::milliseconds timeout)
{
    return pumpUntil([&] { return count(id) >= n; }, timeout);
}

} // namespace zvtest
