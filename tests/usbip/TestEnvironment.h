#pragma once

#include <gtest/gtest.h>
#include <string>

#include "tests/support/LogCapture.h"

namespace usbiptest {

// This test program moves into a private mount and network namespace with
// tmpfs over the sysfs directories of the bridge before main runs, so the
// fixed production paths can be used without touching the real system (and
// the driver's abstract socket name is private to the program).
bool privateSysfsReady();
std::string privateSysfsError();

using LogCapture = zvtest::LogCapture;

} // namespace usbiptest

#define REQUIRE_PRIVATE_SYSFS()                                                                                   \
    do                                                                                                            \
    {                                                                                                             \
        if (!usbiptest::privateSysfsReady())                                                                      \
            GTEST_SKIP() << "needs a private mount namespace (root): " << usbiptest::privateSysfsError();         \
    } while (0)
