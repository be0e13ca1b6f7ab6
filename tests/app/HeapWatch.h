#pragma once

#include <cstddef>
#include <functional>

namespace zvtest {

// Finds what a thread leaves behind on the heap. This test program replaces
// the global operator new and delete: while a watch is on, every block that
// operator new hands to a watched thread is noted, and crossed off when it is
// deleted, on whatever thread. Blocks from malloc itself are not seen.
class HeapWatch
{
public:
    HeapWatch();
    ~HeapWatch();
    HeapWatch(const HeapWatch&) = delete;
    HeapWatch& operator=(const HeapWatch&) = delete;

    // Runs `body` on a new thread, watched, and joins it.
    void runWatchedThread(const std::function<void()>& body);

    // Blocks handed to watched threads and not deleted since.
    size_t held() const;

    // False when more blocks were held at once than a watch can note.
    bool complete() const;
};

} // namespace zvtest
