#pragma once

// What the fuzz targets that run the program's own handlers share: the
// library with an application object whose event queue records what the
// code under test posts on the bus (nothing is ever dispatched), a log
// target that keeps the main thread's records, and an assert handler that
// aborts, so that a failed check of the library or of the program counts as
// a finding.

#include <wx/event.h>
#include <wx/log.h>
#include <wx/string.h>

#include <memory>
#include <vector>

#include "payloads/Bus.h"
#include "payloads/EventId.h"

namespace fuzzharness {

// Starts the library once per process (from LLVMFuzzerInitialize).
void start();

// Events queued on the application object by the main thread since the last
// call, in order; events queued by other threads are dropped.
std::vector<std::unique_ptr<wxThreadEvent>> takeEvents();

struct LogLine
{
    wxLogLevel level;
    wxString text;
};
// Log records of the main thread since the last call.
std::vector<LogLine> takeLog();

// Aborts with the text when the condition does not hold.
void require(bool condition, const char* what);

// The payload of an event, which must be of class T (aborts otherwise).
template <class T>
T payloadOf(const wxThreadEvent& event)
{
    require(bus::hasPayload<T>(event), "event carries the payload class its id expects");
    return bus::payloadOf(event).As<T>();
}

} // namespace fuzzharness
