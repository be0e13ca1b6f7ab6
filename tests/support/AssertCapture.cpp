/*
 * Turns a failed check into a recorded text or a test failure. The handler builds one line of text
 * and gives it to the capture that is alive, or fails the running test when there is none. The
 * capture publishes itself in an atomic pointer and guards its list with a mutex, so checks may
 * fail on other threads.
 */
#include "tests/support/AssertCapture.h"

#include <gtest/gtest.h>

#include <atomic>

namespace zvtest {

namespace {
std::atomic<AssertCapture*> active{nullptr};
}

void testAssertHandler(const wxString& file, int line, const wxString& func,
                       const wxString& cond, const wxString& msg)
{
    // Reads as "msg [cond in func at file:12]", so contains() can match on any of these parts.
    std::string text = std::string(msg.utf8_str()) + " [" + std::string(cond.utf8_str()) + " in " +
                       std::string(func.utf8_str()) + " at " + std::string(file.utf8_str()) + ":" +
                       std::to_string(line) + "]";
    if (AssertCapture* capture = active.load())
    {
        capture->record(text);
        return;
    }
    ADD_FAILURE() << "unexpected failed check: " << text;
}

// One capture at a time: the pointer holds the newest, and the end of a capture clears it instead
// of bringing an earlier one back.
AssertCapture::AssertCapture() { active.store(this); }
AssertCapture::~AssertCapture() { active.store(nullptr); }

std::vector<std::string> AssertCapture::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

size_t AssertCapture::count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

bool AssertCapture::contains(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& m : messages_)
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

void AssertCapture::record(const std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
}

} // namespace zvtest
