// Set-up shared by the wire tests.

#include <gtest/gtest.h>
#include <wx/log.h>

#include <thread>

namespace {

// The library creates the lock that guards log records of other threads on
// first use, inside code the thread sanitizer does not see. Making the
// first use here, on a thread joined before any test starts, orders it
// before every later thread.
class WireEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        wxLogNull quiet;
        std::thread([] { wxLogMessage("log records of other threads are ready"); }).join();
        wxLog::FlushActive();
    }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new WireEnvironment);

} // namespace
