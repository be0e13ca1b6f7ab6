#pragma once

// The kernel-event monitor: one background thread that listens to the
// kernel's object events and reports the video, serial and sound capture
// devices that appear below a vhci_hcd controller, each with the vhci_hcd
// port it sits on (EventId::VideoDeviceAdded, SerialDeviceAdded and
// SoundCaptureDeviceAdded with an OSDeviceAddedPayload). The controller
// starts it when it is constructed and stops and joins it when destroyed;
// there is at most one per process.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "usbip/Uevent.h"

class KernelSide;

extern std::atomic<bool> monitorStopFlag;
extern std::thread monitorThread;

// The thread body, on the kernel side's event socket and sysfs tree. Runs
// until monitorStopFlag is set or its socket fails.
void linuxMonitoringThreadRoutine(KernelSide* kernel);

// Sets monitorStopFlag and wakes the monitor at once (without the wake it
// still sees the flag within half a second).
void requestMonitorStop();

// The vhci_hcd port plus one of the device an event header names, from the
// controller's status file; 0 when it cannot be told.
uint16_t vhciPortForDevicePath(KernelSide& kernel, const std::string& header);

// What the V4L2 queries of a video node answered.
struct VideoDeviceInfo
{
    std::string card;
    std::string busInfo;
};

// Opens the node and asks it for its capabilities and its first capture
// format; false when it cannot be opened, is not a character device, or
// either query fails.
bool probeVideoDevice(const std::string& devicePath, VideoDeviceInfo* info);

using VideoProbe = std::function<bool(const std::string& devicePath, VideoDeviceInfo* info)>;

// Reports the OS device of one kernel event on the bus, if it is one. The
// monitor passes probeVideoDevice; returns whether an event was posted.
bool reportKernelEvent(KernelSide& kernel, const uevent::Message& event, const VideoProbe& probe = probeVideoDevice);
