#include "tests/massstorage/DiskPattern.h"
#include "tests/massstorage/unit/MassStorageHarness.h"

#include <map>

namespace zvtest {
namespace {

using Bytes = std::vector<std::uint8_t>;

class MassStorageDeviceTest : public MassStorageHarness
{
};

// What Linux asks at enumeration, in the order it asks, with the bytes a
// high-speed bulk-only SCSI device must answer.
TEST_F(MassStorageDeviceTest, AnswersTheEnumerationRequests)
{
    const Bytes deviceDesc = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x09, 0x12, 0x01, 0x00,
                          0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
    const Bytes config = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
                          0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,
                          0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,
                          0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00};
    Bytes product = {40, 0x03};
    for (char ch : std::string("zvtest mass storage")) {
        product.push_back(static_cast<std::uint8_t>(ch));
        product.push_back(0);
    }

    struct Case
    {
        const char* what;
        std::array<std::uint8_t, 8> setup;
        Bytes expected;
    };
    const Case cases[] = {
        {"device, first 64", setup(0x80, 6, 0x0100, 0, 64), deviceDesc},
        {"device, 18", setup(0x80, 6, 0x0100, 0, 18), deviceDesc},
        {"device, 8", setup(0x80, 6, 0x0100, 0, 8), Bytes(deviceDesc.begin(), deviceDesc.begin() + 8)},
        {"configuration header", setup(0x80, 6, 0x0200, 0, 9), Bytes(config.begin(), config.begin() + 9)},
        {"whole configuration", setup(0x80, 6, 0x0200, 0, 255), config},
        {"languages", setup(0x80, 6, 0x0300, 0, 255), {0x04, 0x03, 0x09, 0x04}},
        {"product string", setup(0x80, 6, 0x0302, 0x0409, 255), product},
        {"qualifier", setup(0x80, 6, 0x0600, 0, 10), {0x0a, 0x06, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsbCompletion done = control(c.setup);
        EXPECT_EQ(done.status, usbstatus::kOk);
        EXPECT_EQ(done.data, c.expected);
        EXPECT_EQ(done.actualLength, c.expected.size());
    }

    EXPECT_EQ(control(setup(0x80, 8, 0, 0, 1)).data, Bytes{0});
    EXPECT_EQ(control(setup(0x00, 9, 1, 0, 0)).status, usbstatus::kOk);
    EXPECT_EQ(control(setup(0x80, 8, 0, 0, 1)).data, Bytes{1});
    EXPECT_EQ(device.configuration(), 1);

    UsbCompletion maxLun = control(setup(0xa1, 0xfe, 0, 0, 1));
    EXPECT_EQ(maxLun.status, usbstatus::kOk);
    EXPECT_EQ(maxLun.data, Bytes{0});
}

TEST_F(MassStorageDeviceTest, RefusesRequestsItDoesNotKnowWithAStall)
{
    const std::array<std::uint8_t, 8> refused[] = {
        setup(0x80, 6, 0x0304, 0x0409, 255), // no string 4
        setup(0x80, 6, 0x0201, 0, 255),      // no second configuration
        setup(0x80, 6, 0x0f00, 0, 5),        // no BOS at USB 2.0
        setup(0x00, 9, 2, 0, 0),             // no configuration 2
        setup(0xa1, 0xfe, 0, 1, 1),          // GET_MAX_LUN to an interface that does not exist
        setup(0x21, 0xff, 1, 0, 0),          // bulk-only reset with a value
        setup(0xc0, 0x01, 0, 0, 4),          // vendor request
    };
    for (const auto& s : refused) {
        SCOPED_TRACE(::testing::PrintToString(s));
        EXPECT_EQ(control(s).status, usbstatus::kStall);
    }
}

TEST_F(MassStorageDeviceTest, StallsBulkTransfersUntilConfigured)
{
    auto done = bulkIn(13, 7);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, usbstatus::kStall);
    configure();
    EXPECT_TRUE(bulkIn(13, 8).empty()); // now held: no command yet
}

TEST_F(MassStorageDeviceTest, ReadRoundTripWithHandBuiltWrapper)
{
    configure();
    // READ(10) of sectors 5 and 6, 1024 bytes in.
    const Bytes command = {0x55, 0x53, 0x42, 0x43, 0x78, 0x56, 0x34, 0x12, 0x00, 0x04, 0x00, 0x00, 0x80, 0x00, 0x0a,
                           0x28, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00};
    auto done = bulkOut(command, 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].tag, 1u);
    EXPECT_EQ(done[0].status, usbstatus::kOk);
    EXPECT_EQ(done[0].actualLength, 31u);

    done = bulkIn(1024, 2);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].tag, 2u);
    ASSERT_EQ(done[0].data.size(), 1024u);
    EXPECT_EQ(done[0].actualLength, 1024u);
    EXPECT_EQ(DiskPattern::firstMismatch(5 * 512, done[0].data.data(), 1024), 1024u);
    EXPECT_EQ(Bytes(done[0].data.begin(), done[0].data.begin() + 12),
              (Bytes{'z', 'v', 'm', 's', '-', 'l', 'b', 'a', 5, 0, 0, 0}));

    done = bulkIn(13, 3);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data, (Bytes{0x55, 0x53, 0x42, 0x53, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0}));
}

TEST_F(MassStorageDeviceTest, WriteRoundTripReachesTheImage)
{
    configure();
    Bytes sector(512);
    for (std::size_t i = 0; i < sector.size(); ++i)
        sector[i] = static_cast<std::uint8_t>(0xa5 ^ i);

    // WRITE(10) of sector 7, the data in two transfers.
    const Bytes command = {0x55, 0x53, 0x42, 0x43, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0a,
                           0x2a, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00};
    ASSERT_EQ(bulkOut(command, 1).size(), 1u);
    auto done = bulkOut(Bytes(sector.begin(), sector.begin() + 200), 2);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].actualLength, 200u);
    ASSERT_EQ(bulkOut(Bytes(sector.begin() + 200, sector.end()), 3).size(), 1u);
    done = bulkIn(13, 4);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data, (Bytes{0x55, 0x53, 0x42, 0x53, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));

    EXPECT_EQ(device.readImage(7 * 512, 512), sector);
    Bytes neighbour = device.readImage(6 * 512, 512);
    EXPECT_EQ(DiskPattern::firstMismatch(6 * 512, neighbour.data(), neighbour.size()), 512u);

    Result back = run(read10(7, 1), 512, true);
    EXPECT_EQ(back.data, sector);
    EXPECT_EQ(back.csw.status, 0);
}

TEST_F(MassStorageDeviceTest, HoldsBulkInUntilThereIsSomethingToSend)
{
    configure();
    // The data IN comes before its command, then the status IN before it is due.
    EXPECT_TRUE(bulkIn(36, 10).empty());
    auto done = bulkOut(cbw(0xabc, 36, true, {0x12, 0, 0, 0, 36, 0}), 11);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].tag, 11u); // the command wrapper first, then the held IN
    EXPECT_EQ(done[1].tag, 10u);
    EXPECT_EQ(done[1].data.size(), 36u);

    done = bulkIn(13, 12);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(parseCsw(done[0]).tag, 0xabcu);

    // A held IN can be cancelled once; a CBW then still finds its own IN.
    EXPECT_TRUE(bulkIn(512, 13).empty());
    EXPECT_TRUE(device.cancel(13));
    EXPECT_FALSE(device.cancel(13));
    EXPECT_EQ(bulkOut(cbw(0xabd, 0, false, {0x00, 0, 0, 0, 0, 0}), 14).size(), 1u);
    done = bulkIn(13, 15);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(parseCsw(done[0]).tag, 0xabdu);
}

TEST_F(MassStorageDeviceTest, HoldsTheNextCommandUntilTheStatusIsRead)
{
    configure();
    ASSERT_EQ(bulkOut(cbw(1, 0, false, {0x00, 0, 0, 0, 0, 0}), 1).size(), 1u);
    EXPECT_TRUE(bulkOut(cbw(2, 0, false, {0x00, 0, 0, 0, 0, 0}), 2).empty());
    auto done = bulkIn(13, 3);
    ASSERT_EQ(done.size(), 2u); // the status, then the held command is taken
    EXPECT_EQ(parseCsw(done[0]).tag, 1u);
    EXPECT_EQ(done[1].tag, 2u);
    done = bulkIn(13, 4);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(parseCsw(done[0]).tag, 2u);
}

TEST_F(MassStorageDeviceTest, DataPhaseSplitOverSeveralTransfers)
{
    configure();
    ASSERT_EQ(bulkOut(cbw(9, 2048, true, read10(100, 4)), 1).size(), 1u);
    Bytes all;
    for (std::uint32_t tag = 2; tag < 6; ++tag) {
        auto done = bulkIn(512, tag);
        ASSERT_EQ(done.size(), 1u);
        all.insert(all.end(), done[0].data.begin(), done[0].data.end());
    }
    EXPECT_EQ(DiskPattern::firstMismatch(100 * 512, all.data(), all.size()), 2048u);
    auto done = bulkIn(13, 6);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(parseCsw(done[0]).status, 0);
}

// The host and the device disagree about the data phase.
TEST_F(MassStorageDeviceTest, MismatchedDataPhases)
{
    configure();
    // Host wants less than the device has: the host's length, then phase error.
    Result r = run(read10(0, 1), 10, true);
    EXPECT_EQ(r.data.size(), 10u);
    EXPECT_EQ(r.csw.status, 2);

    // Host wants more than the device has: a short transfer and the residue.
    r = run({0x12, 0, 0, 0, 36, 0}, 64, true);
    EXPECT_EQ(r.data.size(), 36u);
    EXPECT_EQ(r.csw.status, 0);
    EXPECT_EQ(r.csw.residue, 28u);

    // Host expects data in, the command has none: IN halted, residue all.
    r = run({0x00, 0, 0, 0, 0, 0}, 8, true);
    EXPECT_TRUE(r.dataStalled);
    EXPECT_EQ(r.csw.status, 0);
    EXPECT_EQ(r.csw.residue, 8u);

    // Host sends data for a read: OUT halted, phase error, nothing written.
    r = run(read10(3, 1), 512, false, Bytes(512, 0xee));
    EXPECT_TRUE(r.dataStalled);
    EXPECT_EQ(r.csw.status, 2);
    Bytes sector = device.readImage(3 * 512, 512);
    EXPECT_EQ(DiskPattern::firstMismatch(3 * 512, sector.data(), 512), 512u);

    // Host says no data for a read of one block: phase error.
    r = run(read10(3, 1), 0, true);
    EXPECT_EQ(r.csw.status, 2);

    // The device still works normally afterwards.
    r = run({0x00, 0, 0, 0, 0, 0}, 0, false);
    EXPECT_EQ(r.csw.status, 0);
}

TEST_F(MassStorageDeviceTest, InvalidCommandWrapperNeedsResetRecovery)
{
    configure();
    Bytes bad = cbw(5, 0, false, {0x00, 0, 0, 0, 0, 0});
    bad[3] = 'X';
    ASSERT_EQ(bulkOut(bad, 1).size(), 1u);

    auto done = bulkIn(13, 2);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, usbstatus::kStall);
    // Clearing the halt alone does not help before the bulk-only reset.
    EXPECT_EQ(device.clearHalt(MassStorageDevice::kBulkIn), usbstatus::kOk);
    done = bulkIn(13, 3);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, usbstatus::kStall);
    EXPECT_EQ(control(setup(0x82, 0, 0, 0x81, 2)).data, (Bytes{1, 0})); // GET_STATUS: halted

    // Reset recovery: bulk-only reset, then CLEAR_FEATURE(HALT) on both.
    EXPECT_EQ(control(setup(0x21, 0xff, 0, 0, 0)).status, usbstatus::kOk);
    EXPECT_EQ(control(setup(0x02, 1, 0, 0x81, 0)).status, usbstatus::kOk);
    EXPECT_EQ(control(setup(0x02, 1, 0, 0x02, 0)).status, usbstatus::kOk);
    EXPECT_EQ(control(setup(0x82, 0, 0, 0x81, 2)).data, (Bytes{0, 0}));

    Result r = run({0x12, 0, 0, 0, 36, 0}, 36, true);
    EXPECT_EQ(r.data.size(), 36u);
    EXPECT_EQ(r.csw.status, 0);
}

TEST_F(MassStorageDeviceTest, ShortStatusRequestOverflows)
{
    configure();
    ASSERT_EQ(bulkOut(cbw(1, 0, false, {0x00, 0, 0, 0, 0, 0}), 1).size(), 1u);
    auto done = bulkIn(12, 2);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, usbstatus::kOverflow);
    done = bulkIn(13, 3); // the status is still there
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(parseCsw(done[0]).tag, 1u);
}

TEST_F(MassStorageDeviceTest, HaltSetByTheHostFailsHeldAndNewTransfers)
{
    configure();
    EXPECT_TRUE(bulkIn(13, 1).empty());
    UsbTransfer halt; // SET_FEATURE(ENDPOINT_HALT) on the IN endpoint
    halt.tag = 2;
    halt.setup = setup(0x02, 3, 0, 0x81, 0);
    auto done = device.submit(halt);
    ASSERT_EQ(done.size(), 2u); // the request, then the held IN it failed
    EXPECT_EQ(done[0].tag, 2u);
    EXPECT_EQ(done[0].status, usbstatus::kOk);
    EXPECT_EQ(done[1].tag, 1u);
    EXPECT_EQ(done[1].status, usbstatus::kStall);
    EXPECT_FALSE(device.cancel(1));

    done = bulkIn(13, 3);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, usbstatus::kStall);
    EXPECT_EQ(device.clearHalt(MassStorageDevice::kBulkIn), usbstatus::kOk);
    EXPECT_TRUE(bulkIn(13, 4).empty()); // held again: no command yet
}

TEST_F(MassStorageDeviceTest, ResetDropsHeldTransfersAndUnconfigures)
{
    configure();
    EXPECT_TRUE(bulkIn(13, 21).empty());
    EXPECT_TRUE(bulkIn(13, 22).empty());
    auto dropped = device.reset();
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].tag, 21u);
    EXPECT_EQ(dropped[1].status, usbstatus::kShutdown);
    EXPECT_EQ(device.configuration(), 0);
    EXPECT_FALSE(device.cancel(21));
}

TEST_F(MassStorageDeviceTest, UnknownEndpointStalls)
{
    configure();
    UsbTransfer t;
    t.tag = 1;
    t.endpoint = 0x83;
    t.length = 8;
    auto done = device.submit(t);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, usbstatus::kStall);
    EXPECT_EQ(device.clearHalt(0x83), usbstatus::kStall);
}

} // namespace
} // namespace zvtest

namespace zvtest {
namespace {

// Whatever a host throws at it, every transfer completes at most once, and
// reset recovery brings the device back.
TEST_F(MassStorageDeviceTest, SurvivesArbitraryTransfers)
{
    configure();
    std::uint32_t state = 12345;
    auto next = [&state](std::uint32_t limit) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % limit;
    };
    std::map<std::uint32_t, int> completions;
    std::map<std::uint32_t, bool> isIn;
    int csws = 0;
    std::vector<std::uint32_t> submitted;
    const std::uint8_t opcodes[] = {0x00, 0x03, 0x12, 0x1a, 0x1b, 0x1e, 0x25, 0x28, 0x2a, 0x35, 0x5a, 0x9e, 0x04, 0xff};
    for (std::uint32_t tag = 1; tag <= 3000; ++tag) {
        UsbTransfer t;
        t.tag = tag;
        const std::uint32_t kind = next(20);
        switch (kind < 7 ? 0 : kind < 14 ? 2 : kind < 17 ? 1 : 3) {
        case 0: { // a command wrapper, mostly well formed, with random fields
            Bytes cdb(1 + next(16));
            for (auto& b : cdb)
                b = static_cast<std::uint8_t>(next(256));
            cdb[0] = opcodes[next(sizeof opcodes)];
            const std::uint32_t hostLength = next(3) == 0 ? next(0xffffffffu) : next(70000);
            t.endpoint = MassStorageDevice::kBulkOut;
            t.data = cbw(tag, hostLength, next(2) == 0, cdb);
            if (next(10) == 0)
                t.data.resize(next(40));
            break;
        }
        case 1:
            t.endpoint = MassStorageDevice::kBulkOut;
            t.data.resize(next(1100), static_cast<std::uint8_t>(tag));
            break;
        case 2:
            t.endpoint = MassStorageDevice::kBulkIn;
            t.length = next(70000);
            break;
        default: // control requests, including halts and resets
            t.setup = setup(static_cast<std::uint8_t>(next(2) ? 0x02 : next(256)), static_cast<std::uint8_t>(next(13)),
                            static_cast<std::uint16_t>(next(3)), next(2) ? 0x81 : 0x02,
                            static_cast<std::uint16_t>(next(300)));
            if (t.setup[1] == 9) // keep the configuration
                t.setup[2] = 1;
            break;
        }
        t.length = t.endpoint == MassStorageDevice::kBulkOut ? static_cast<std::uint32_t>(t.data.size()) : t.length;
        submitted.push_back(tag);
        isIn[tag] = t.isIn();
        for (const UsbCompletion& c : device.submit(t)) {
            ++completions[c.tag];
            if (isIn[c.tag]) {
                EXPECT_EQ(c.data.size(), c.actualLength);
                csws += parseCsw(c).valid;
            } else {
                EXPECT_TRUE(c.data.empty());
            }
        }
        if (next(50) == 0)
            device.cancel(submitted[next(static_cast<std::uint32_t>(submitted.size()))]);
        if (next(15) == 0) { // reset recovery, as a host does after a phase error
            UsbTransfer reset;
            reset.tag = ++tag;
            reset.setup = setup(0x21, 0xff, 0, 0, 0);
            isIn[reset.tag] = false;
            for (const UsbCompletion& c : device.submit(reset))
                ++completions[c.tag];
            device.clearHalt(MassStorageDevice::kBulkIn);
            device.clearHalt(MassStorageDevice::kBulkOut);
        }
    }
    for (const auto& [tag, count] : completions)
        ASSERT_EQ(count, 1) << "tag " << tag;
    EXPECT_GT(csws, 50); // the sequence went through many whole commands (fixed seed: 91)

    for (std::uint32_t tag : submitted)
        device.cancel(tag);
    configure();
    EXPECT_EQ(control(setup(0x21, 0xff, 0, 0, 0)).status, usbstatus::kOk);
    EXPECT_EQ(device.clearHalt(MassStorageDevice::kBulkIn), usbstatus::kOk);
    EXPECT_EQ(device.clearHalt(MassStorageDevice::kBulkOut), usbstatus::kOk);
    Result r = run({0x12, 0, 0, 0, 36, 0}, 36, true);
    EXPECT_EQ(r.data.size(), 36u);
    EXPECT_EQ(r.csw.status, 0);
}

} // namespace
} // namespace zvtest
