/*
 * Keeps a table of live heap blocks behind one mutex, filled and emptied by the replaced global
 * operators. A block is entered only while a watch is on and its thread is marked; a delete on any
 * thread looks it up. The table belongs to the whole process, and starting a watch empties it, so
 * watches must not overlap.
 */
#include "tests/app/HeapWatch.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

namespace {

constexpr size_t kCapacity = 4096;

// Plain storage: noting a block must not allocate.
std::mutex notesMutex;
void* notes[kCapacity];
size_t noteCount = 0;
bool overflowed = false;
std::atomic<bool> watching{false};
thread_local bool watchedThread = false;

void note(void* block)
{
    std::lock_guard<std::mutex> lock(notesMutex);
    if (noteCount == kCapacity)
    {
        overflowed = true;
        return;
    }
    notes[noteCount++] = block;
}

void crossOff(void* block)
{
    std::lock_guard<std::mutex> lock(notesMutex);
    for (size_t i = 0; i < noteCount; ++i)
    {
        if (notes[i] == block)
        {
            // The last entry fills the gap; order in the table carries no meaning.
            notes[i] = notes[--noteCount];
            return;
        }
    }
}

} // namespace

void* operator new(std::size_t size)
{
    // malloc(0) may return null, which the next check would take for exhausted memory, so zero
    // asks for one byte.
    void* block = std::malloc(size ? size : 1);
    if (!block)
        throw std::bad_alloc();
    if (watchedThread && watching.load(std::memory_order_relaxed))
        note(block);
    return block;
}

void operator delete(void* block) noexcept
{
    if (block && watching.load(std::memory_order_relaxed))
        crossOff(block);
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace zvtest {

HeapWatch::HeapWatch()
{
    std::lock_guard<std::mutex> lock(notesMutex);
    noteCount = 0;
    overflowed = false;
    watching = true;
}

HeapWatch::~HeapWatch() { watching = false; }

void HeapWatch::runWatchedThread(const std::function<void()>& body)
{
    std::thread([&body] {
        watchedThread = true;
        body();
        watchedThread = false;
    }).join();
}

size_t HeapWatch::held() const
{
    std::lock_guard<std::mutex> lock(notesMutex);
    return noteCount;
}

bool HeapWatch::complete() const
{
    std::lock_guard<std::mutex> lock(notesMutex);
    return !overflowed;
}

} // namespace zvtest
