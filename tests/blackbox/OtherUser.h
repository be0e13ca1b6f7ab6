#pragma once

// Another user on this machine, for tests that play an attacker: a child
// process that drops to an unused user and group id (and no other groups)
// before it does anything. Root only.

#include <sys/types.h>

#include <functional>

namespace zvtest {

constexpr uid_t kAttackerId = 4242;

class OtherUser
{
public:
    OtherUser() = default;
    ~OtherUser(); // stops a loop still running
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    // Runs `work` as the other user and waits for it; false when the child
    // could not drop its rights or `work` returned false.
    static bool run(const std::function<bool()>& work);

    // Runs `step` as the other user again and again until stop(); `steps()`
    // counts the rounds done so far (shared with the child).
    bool startLoop(const std::function<void()>& step);
    long steps() const;
    void stop();

private:
    pid_t pid_ = -1;
    volatile long* steps_ = nullptr;
};

} // namespace zvtest
