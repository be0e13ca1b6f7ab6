#pragma once

#include <gtest/gtest.h>
#include <string>

#include "tests/support/LogCapture.h"
#include "usbip/LinuxKernelSide.h"

namespace usbiptest {

// This test program's own kernel tree: a temporary root holding the sysfs
// directories the bridge uses (sys/devices/platform,
// sys/bus/platform/drivers, sys/module), and a USB/IP listener name of its
// own, so the tests need no root rights and run beside each other. Made
// before main runs and removed at its end.
const std::string& sysRoot();
// A kernel path below sysRoot().
std::string sysPath(const std::string& systemPath);
// Options of a kernel side over sysRoot() with this program's listener name
// (module files of this user are trusted).
LinuxKernelSide::Options kernelOptions();
// One kernel side of those options for the whole program.
LinuxKernelSide& treeKernel();

using LogCapture = zvtest::LogCapture;

} // namespace usbiptest
