// Memory the program frees goes back to the system, also when it lies
// between blocks still held: the allocator's pools give back only what is
// free at their ends, and messages of many sizes read by many threads leave
// holes behind (blocks freed with a small one still held above them). Once
// what the receive budget holds has drained, the program gives the free
// pages of every pool back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/AllocatorSettings.h"
#include "connection/ReceiveBudget.h"
#include "tests/support/ProcessStatus.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;

size_t residentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

} // namespace

TEST(AllocatorSettings, FreeMemoryBetweenHeldBlocksGoesBackOnceTheBudgetDrains)
{
    if (zvtest::kSanitized)
        GTEST_SKIP() << "a sanitizer's allocator takes no such settings";
    ASSERT_TRUE(allocator::giveFreedMemoryBack());

    // Four threads (pools of their own) each take 24 blocks of 512 KiB and
    // a small one after each, then free the large ones: 48 MiB of holes.
    const size_t before = residentBytes();
    std::vector<void*> pins;
    std::mutex pinsMutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            std::vector<void*> large;
            std::vector<void*> small;
            for (int i = 0; i < 24; ++i)
            {
                large.push_back(std::malloc(512 * 1024));
                std::memset(large.back(), 1, 512 * 1024);
                small.push_back(std::malloc(64));
            }
            for (void* block : large)
                std::free(block);
            std::lock_guard<std::mutex> lock(pinsMutex);
            pins.insert(pins.end(), small.begin(), small.end());
        });
    for (std::thread& thread : threads)
        thread.join();
    const size_t holes = residentBytes();
    EXPECT_GE(holes, before + 40 * kMiB) << "the pools gave the holes back by themselves";

    // A burst of received data drains: the holes go back.
    const std::shared_ptr<ReceiveBudget> budget = ReceiveBudget::processWide();
    const std::atomic<bool> never{false};
    ReceiveBudget::Holder holder;
    ASSERT_TRUE(budget->request(holder, BudgetLane::Large, 32 * kMiB, never, nullptr, 32 * kMiB, 32 * kMiB));
    budget->endPlace(holder, 32 * kMiB);
    size_t after = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            after = residentBytes();
            return after < before + 16 * kMiB;
        },
        10s))
        << "resident " << before / kMiB << " MiB before, " << holes / kMiB << " MiB with the holes, " << after / kMiB
        << " MiB after the budget drained";
    for (void* pin : pins)
        std::free(pin);
}
