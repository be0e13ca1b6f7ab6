#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Reads the kernel's requests on one USB/IP connection for its receive
// thread: what has arrived is taken a few kilobytes at a time, so that a run
// of small requests costs one read; a large block of data goes straight to
// where it belongs.
class LinkReader
{
public:
    explicit LinkReader(int fd) : fd_(fd) {}
    LinkReader(const LinkReader&) = delete;
    LinkReader& operator=(const LinkReader&) = delete;

    // Exactly `length` bytes, as readExact: -1 when nothing could be read
    // (errno set), else the bytes delivered; fewer than asked means end of
    // stream (errno 0) or an error after some bytes (errno set).
    ssize_t read(void* into, size_t length);

private:
    static constexpr size_t kBufferSize = 4096;

    const int fd_;
    uint8_t buffer_[kBufferSize];
    size_t start_ = 0;
    size_t end_ = 0;
};
