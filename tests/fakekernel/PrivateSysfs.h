#pragma once

#include <string>

namespace fakekernel {

// Moves the calling thread (and every thread it starts afterwards) into a
// private mount and network namespace and lays tmpfs over the sysfs
// directories the bridge uses: /sys/devices/platform,
// /sys/bus/platform/drivers and /sys/module. The real system is not
// touched. Needs root. Call it before any other thread exists.
bool enterPrivateSysfs(std::string* error);

} // namespace fakekernel
