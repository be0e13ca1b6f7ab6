#pragma once

// The one owner of a file descriptor: closes it when it goes out of scope
// or is reset, so no early return can leak it. Moves, never copies.

#include <utility>

class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and takes `fd`; errno is kept.
    void reset(int fd = -1) noexcept;
    // Closes now and returns close's result (0 when nothing was held), for
    // the callers to whom a failed close means lost data.
    int close() noexcept;

private:
    int fd_ = -1;
};
