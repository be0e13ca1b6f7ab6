#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "tests/fakekernel/FakeVhci.h"
#include "tests/fakekernel/LoopbackDevice.h"
#include "tests/support/FakeApplication.h"
#include "tests/usbip/FakeServerLink.h"
#include "tests/usbip/TestEnvironment.h"
#include "usbip/DeviceRecordFinder.h"
#include "usbip/LinuxClientDriver.h"

namespace usbiptest {

// The trace switch may change while the driver's threads read it.
struct TracingApplication : zvtest::FakeApplication
{
    bool isTraceMessages() const override { return trace; }
    std::atomic<bool> trace{false};
};

// A started driver over the fake vhci_hcd (in this program's own sysfs
// tree), with a fake server behind its seam: connection 1 (version 3.7.0)
// shares a loopback device at address 7.
class BridgeFixture : public ::testing::Test
{
protected:
    static constexpr uint16_t kConnection = 1;
    static constexpr uint32_t kAddress = 7;

    virtual fakekernel::VhciOptions vhciOptions() { return fakekernel::VhciOptions(); }
    virtual std::string kernelRelease() { return "6.1.0-58-amd64"; }
    // The application's device records the driver reads (none by default).
    virtual std::shared_ptr<DeviceRecordFinder> deviceRecords() { return nullptr; }

    void SetUp() override
    {
        fakekernel::VhciOptions options = vhciOptions();
        options.root = sysRoot();
        vhci = std::make_unique<fakekernel::FakeVhci>(options);
        std::string error;
        ASSERT_TRUE(vhci->start(&error)) << error;
        server = std::make_shared<FakeServerLink>();
        server->addConnection(kConnection);
        device = std::make_shared<fakekernel::LoopbackDevice>(2);
        server->addDevice(kConnection, kAddress, device);
        LinuxKernelSide::Options kernelSide = kernelOptions();
        kernelSide.release = kernelRelease();
        kernel = std::make_unique<LinuxKernelSide>(kernelSide);
        driver = std::make_unique<LinuxClientDriver>(&app, server, deviceRecords(), *kernel);
        server->setDriver(driver.get());
        ASSERT_TRUE(driver->start());
    }

    void TearDown() override
    {
        if (driver)
            driver->stop();
        if (server)
            server->stop();
        driver.reset();
        if (vhci)
        {
            const auto errors = vhci->errors();
            EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
            vhci->stop();
        }
    }

    // Queues the BindAck of a device and waits for the kernel to see it.
    std::shared_ptr<fakekernel::KernelPort> attach(uint32_t address = kAddress, uint16_t connection = kConnection,
                                                   uint8_t speedCode = 2)
    {
        fakekernel::LoopbackDevice model(speedCode);
        const size_t before = driver->attachedDeviceCount();
        driver->queueDriverWork(model.makeBindAck(address, "Loop device"), connection);
        auto port = vhci->waitForAttach();
        // The driver records the device once the attach write returned.
        if (port && !server->waitFor([&] { return driver->attachedDeviceCount() > before; }))
            ADD_FAILURE() << "the driver did not record the device of port " << port->port();
        return port;
    }

    TracingApplication app;
    std::unique_ptr<LinuxKernelSide> kernel;
    std::unique_ptr<fakekernel::FakeVhci> vhci;
    std::shared_ptr<FakeServerLink> server;
    std::shared_ptr<fakekernel::LoopbackDevice> device;
    std::unique_ptr<LinuxClientDriver> driver;
};

} // namespace usbiptest
