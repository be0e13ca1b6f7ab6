#pragma once

#include <wx/string.h>

#include <mutex>
#include <string>
#include <vector>

namespace zvtest {

// The test assert handler: a failed library or program check fails the
// running test, unless an AssertCapture is alive, which records it instead.
void testAssertHandler(const wxString& file, int line, const wxString& func,
                       const wxString& cond, const wxString& msg);

// Records the failed checks raised while it lives (any thread).
class AssertCapture
{
public:
    AssertCapture();
    ~AssertCapture();
    AssertCapture(const AssertCapture&) = delete;
    AssertCapture& operator=(const AssertCapture&) = delete;

    std::vector<std::string> messages() const;
    size_t count() const;
    bool contains(const std::string& text) const;

    void record(const std::string& message);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

} // namespace zvtest
