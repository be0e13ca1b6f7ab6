#pragma once

// Process-wide state of the kernel-event monitor thread, which the
// controller starts when it is constructed and stops and joins when it is
// destroyed. The monitor's body belongs to the USB/IP bridge; until it
// lands, the routine here only waits for its stop flag.

#include <atomic>
#include <thread>

extern std::atomic<bool> monitorStopFlag;
extern std::thread monitorThread;

void* linuxMonitoringThreadRoutine(void* unused);
