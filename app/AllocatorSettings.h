#pragma once

#include <cstddef>

// How the C library's allocator keeps and gives back what this program
// frees. Left to itself it keeps a pool per thread (up to eight per core),
// and once a large block it mapped on its own is freed it maps only blocks
// larger than that one (up to 32 MiB): later message bodies of up to that
// size come from the pool of the receive thread that read them, and when
// another thread frees them they stay in that pool. Each connection's pool
// then keeps the largest bodies it ever held, and the process grows far
// beyond what the receive budget lets it hold at once.
//
// With these settings every block of more than 1 MiB (a message body of the
// room all connections share) is mapped on its own and goes back to the
// system when freed, and what the pools may keep free is bounded:
// kPools pools, each giving back free memory at its end beyond kKeptFree.
// Applied first thing in main, before any thread has a pool.
namespace allocator {

// Blocks of more than this are mapped on their own: bodies and messages of
// up to 1 MiB (with the allocator's own few bytes) still come from the
// pools, where the transfers of a device in use are reused without
// faulting their pages in again.
constexpr size_t kMappedAbove = 1024 * 1024 + 4096;
// The free memory a pool keeps at its end before it gives it back: the
// working set of a busy connection (a device's transfers in flight, or a
// few small frames of up to 1 MiB), which would otherwise go back and be
// faulted in again every few messages.
constexpr size_t kKeptFree = 2 * 1024 * 1024;
// What a pool keeps beyond what it needs when it grows or gives back: a
// block of up to 1 MiB (a reply text written out for the log or a control
// reply is about that at most) that is taken and freed again and again
// then reuses pages already in place instead of faulting fresh ones in
// each time, which costs more than writing the text.
constexpr size_t kTopPad = 1024 * 1024;
// At most this many pools whatever the number of cores (half the C
// library's own limit on two cores): what they keep free stays within
// kPools * kKeptFree (16 MiB). Threads beyond share them; a transfer's
// buffer is freed into its reader's pool by another thread anyway.
constexpr int kPools = 8;

// Applies these to this process, and has the free memory of the pools
// given back (giveBackFreeMemorySoon) whenever what the receive budget
// holds has drained after a burst; false when the C library refused one
// of them (a sanitizer's allocator takes no such settings).
bool giveFreedMemoryBack();

// The pools give back only what lies free at their ends: blocks freed
// between blocks still held stay resident, however long, and a mix of
// message sizes read by many threads leaves many such holes (strangers'
// frames of 256 KiB, 1 MiB and LZ4 blocks together left 40 to 58 MiB of
// them behind). This gives back every whole free page of every pool,
// keeping kKeptFree at the main pool's end; it takes each pool's lock in
// turn, for a few milliseconds.
void giveBackFreeMemory();
// The same on a thread of its own, started on the first request, at most
// once every kReturnEvery; never waits. Pages given back are faulted in
// again when used, so this is for after a burst, not during one.
void giveBackFreeMemorySoon();
constexpr int kReturnEveryMs = 2000;

} // namespace allocator
