#include "ipc/KernelEventMonitor.h"

#include <poll.h>

std::atomic<bool> monitorStopFlag{false};
std::thread monitorThread;

void* linuxMonitoringThreadRoutine(void*)
{
    // Sees the stop flag within 500 ms, as the real monitor does.
    while (!monitorStopFlag)
        poll(nullptr, 0, 50);
    return nullptr;
}
