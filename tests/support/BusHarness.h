#pragma once

#include <wx/event.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "payloads/EventId.h"

namespace zvtest {

// Runs the application's pending events until `done` holds or the deadline
// passes; returns whether `done` held. Never sleeps a fixed time.
bool pumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs the pending events until the queue stays empty for a short while.
void pumpIdle(std::chrono::milliseconds quiet = std::chrono::milliseconds(20));

// Records every bus event of the ids it watches, as the newest handler for
// each id; it passes every event on (Skip), so the component under test
// still sees it. Bind it after the component under test if it must see the
// event first, before if it must see what the component did not consume.
class BusRecorder
{
public:
    struct Record
    {
        int id = 0;
        int intValue = 0;
        wxString text;
        std::shared_ptr<wxThreadEvent> event; // a clone: read payloads with bus::readPayload
    };

    explicit BusRecorder(std::vector<EventId> ids);
    ~BusRecorder();
    BusRecorder(const BusRecorder&) = delete;
    BusRecorder& operator=(const BusRecorder&) = delete;

    std::vector<Record> records() const;
    std::vector<Record> recordsOf(EventId id) const;
    size_t count(EventId id) const;
    void clear();

    // Waits (pumping events) until `n` events of the id were recorded.
    bool waitFor(EventId id, size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void handle(wxThreadEvent& event);

    std::vector<EventId> ids_;
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

} // namespace zvtest
