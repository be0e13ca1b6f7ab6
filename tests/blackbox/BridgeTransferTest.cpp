// The real client carrying USB transfers between the fake kernel and the
// device hub: attach, enumeration, bulk, interrupt, isochronous, cancels.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/blackbox/BridgeHarness.h"
#include "tests/massstorage/DiskPattern.h"

namespace bridgetest {
namespace {

class BridgeTransfer : public BridgeHarness
{
protected:
    // One high-speed loopback device, used and enumerated.
    void SetUp() override
    {
        startHub();
        model = addLoopback(2, &address);
        startClient();
        port = use(address);
        ASSERT_TRUE(port);
        ASSERT_TRUE(port->enumerate(&info)) << client->log();
    }

    std::shared_ptr<zvts::LoopbackModel> model;
    uint32_t address = 0;
    std::shared_ptr<KernelPort> port;
    fakekernel::DeviceInfo info;
};

TEST_F(BridgeHarness, UseAttachesWithThePortDeviceIdAndSpeedOfEachDevice)
{
    startHub();
    uint32_t full = 0, high = 0, super = 0;
    addLoopback(1, &full);
    addLoopback(2, &high);
    addLoopback(3, &super);
    startClient();

    struct Case
    {
        uint32_t address;
        int port;   // the first free port of the hub its speed needs
        uint32_t devid;
        int speed;  // vhci_hcd's speed number
    } cases[] = {
        {full, vhci().firstPort(0, false), 4, 2},
        {high, vhci().firstPort(0, false) + 1, 5, 3},
        {super, vhci().firstPort(0, true), 6, 5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("device " + std::to_string(c.address));
        auto port = use(c.address);
        ASSERT_TRUE(port);
        EXPECT_EQ(port->port(), c.port);
        EXPECT_EQ(port->devid(), c.devid);
        EXPECT_EQ(port->speed(), c.speed);
        const std::string line = vhci().attachLines().back();
        int linePort = -1, socket = -1;
        unsigned devid = 0, speed = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %u %u", &linePort, &socket, &devid, &speed), 4) << line;
        EXPECT_EQ(linePort, c.port);
        EXPECT_EQ(devid, c.devid);
        EXPECT_EQ(static_cast<int>(speed), c.speed);
        EXPECT_EQ(hub->boundSession(c.address), 1u);

        // The device block of the bind reply is what the kernel reads back.
        fakekernel::DeviceInfo info;
        ASSERT_TRUE(port->enumerate(&info));
        EXPECT_EQ(info.idVendor, zvts::LoopbackModel::kVendorId);
        EXPECT_EQ(info.deviceDescriptor[3], c.speed == 5 ? 0x03 : 0x02);
    }
    EXPECT_EQ(vhci().attachedCount(), 3u);
}

TEST_F(BridgeTransfer, EnumerationAndControlRequestsAreAnswered)
{
    EXPECT_EQ(info.deviceDescriptor, model->deviceDescriptor());
    EXPECT_EQ(info.configuration, model->configurationDescriptor(0));
    EXPECT_EQ(info.manufacturer, zvts::LoopbackModel::kManufacturer);
    EXPECT_EQ(info.product, zvts::LoopbackModel::kProduct);
    EXPECT_EQ(info.serial, zvts::LoopbackModel::kSerial);
    EXPECT_EQ(model->configuration(), 1);

    // Vendor requests: OUT data reaches the device, IN data comes back.
    const std::vector<uint8_t> data = randomBytes(100, 1);
    Reply r;
    ASSERT_TRUE(port->control(0x40, 0x01, 0, 0, 100, data, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actualLength, 100u);
    EXPECT_TRUE(r.data.empty());
    ASSERT_TRUE(port->control(0xc0, 0x02, 0, 0, 255, {}, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, data);

    // A request the device refuses: its stall reaches the kernel.
    ASSERT_TRUE(port->control(0xc0, 0x55, 0, 0, 8, {}, &r));
    EXPECT_EQ(r.status, -32);
    EXPECT_EQ(r.actualLength, 0u);

    // SET_ADDRESS is answered by the client; the server never sees it.
    ASSERT_TRUE(port->control(0x00, 5, 9, 0, 0, {}, &r));
    EXPECT_EQ(r.status, 0);
    const size_t controlsBefore = received(zvts::kCtrlTransfer).size();
    ASSERT_TRUE(port->control(0x80, 0, 0, 0, 2, {}, &r)); // GET_STATUS, for ordering
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0}));
    const auto controls = received(zvts::kCtrlTransfer);
    EXPECT_EQ(controls.size(), controlsBefore + 1);
    for (const auto& m : controls)
        EXPECT_NE(m.payload[9], 5) << "SET_ADDRESS reached the server";
}

TEST_F(BridgeTransfer, BulkDataIsIntactBothWays)
{
    uint32_t seed = 10;
    for (size_t size : {size_t(1), size_t(511), size_t(512), size_t(4096), size_t(65536), size_t(1) << 20})
    {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::vector<uint8_t> data = randomBytes(size, seed++);
        Reply out = transfer(*port, bulkOut(2, data));
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.actualLength, size);
        EXPECT_TRUE(out.data.empty());
        Reply in = transfer(*port, bulkIn(1, static_cast<uint32_t>(size)));
        EXPECT_EQ(in.status, 0);
        EXPECT_EQ(in.actualLength, size);
        EXPECT_TRUE(in.data == data) << "IN data differs from what went OUT";
    }

    // INs the device holds until data comes complete in order, the last one
    // short.
    std::vector<uint32_t> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(port->submit(bulkIn(1, 1000)));
    ASSERT_TRUE(zvtest::waitUntil([&] { return model->heldCount() == 3; }, 10s));
    const std::vector<uint8_t> data = randomBytes(2500, 99);
    EXPECT_EQ(transfer(*port, bulkOut(2, data)).actualLength, 2500u);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < held.size(); ++i)
    {
        Reply r;
        ASSERT_TRUE(port->waitReply(held[i], &r, 10s));
        EXPECT_EQ(r.actualLength, i < 2 ? 1000u : 500u);
        joined.insert(joined.end(), r.data.begin(), r.data.end());
    }
    EXPECT_TRUE(joined == data);

    // The source endpoint: a large IN, byte for byte.
    Reply r = transfer(*port, bulkIn(6, 65536));
    ASSERT_EQ(r.data.size(), 65536u);
    for (uint32_t k = 0; k < r.data.size(); ++k)
        ASSERT_EQ(r.data[k], zvts::LoopbackModel::sourceByte(k)) << "at " << k;

    // Bulk requests travel as bulk (type 3).
    const auto requests = received(zvts::kBulkIntTransfer);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(zvts::getU32(requests.front().payload.data() + 5), 3u);
}

TEST_F(BridgeTransfer, InterruptTransfers)
{
    for (uint8_t i = 0; i < 3; ++i)
    {
        Reply r = transfer(*port, bulkIn(3, 8));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.data, (std::vector<uint8_t>{i, 1, 2, 3, 4, 5, 6, 7}));
    }
    // A short buffer gets what fits.
    Reply r = transfer(*port, bulkIn(3, 4));
    EXPECT_EQ(r.data, (std::vector<uint8_t>{3, 1, 2, 3}));

    const auto requests = received(zvts::kBulkIntTransfer);
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& m : requests)
    {
        EXPECT_EQ(zvts::getU32(m.payload.data()), 0x83u);     // endpoint word
        EXPECT_EQ(zvts::getU32(m.payload.data() + 5), 1u);    // interrupt
    }
}

TEST_F(BridgeTransfer, ClearHaltAndConfigurationChange)
{
    // Halt bulk IN 0x81 on the device: its transfers stall until the
    // kernel clears the halt, which travels as a ClearHalt.
    Reply r;
    ASSERT_TRUE(port->control(0x02, 3, 0, 0x81, 0, {}, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(transfer(*port, bulkIn(1, 64)).status, -32);
    ASSERT_TRUE(port->control(0x02, 1, 0, 0x81, 0, {}, &r));
    EXPECT_EQ(r.status, 0);
    const auto clears = received(zvts::kClearHalt);
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(zvts::getU32(clears[0].payload.data()), 0x81u);
    EXPECT_EQ(transfer(*port, bulkOut(2, {1, 2, 3})).actualLength, 3u);
    EXPECT_EQ(transfer(*port, bulkIn(1, 64)).data, (std::vector<uint8_t>{1, 2, 3}));

    // Configuration 2 has other endpoints; the client learns them from the
    // device block.
    ASSERT_TRUE(port->control(0x00, 9, 2, 0, 0, {}, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(model->configuration(), 2);
    r = transfer(*port, bulkIn(8, 64));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "config2");
}

TEST_F(BridgeTransfer, UnlinkWhilePendingIsAnsweredOnceAndTheLateReplyDropped)
{
    hub->setLateReplyAfterUnlink(true);
    const uint32_t victim = port->submit(bulkIn(1, 512));
    ASSERT_NE(victim, 0u);
    ASSERT_TRUE(zvtest::waitUntil([&] { return model->heldCount() == 1; }, 10s));
    const uint32_t unlink = port->unlink(victim);
    Reply r;
    ASSERT_TRUE(port->waitReply(unlink, &r, 10s));
    EXPECT_EQ(r.command, 4u);
    EXPECT_EQ(r.status, -104);
    EXPECT_EQ(r.devid, port->devid());
    EXPECT_EQ(r.ep, 1u);
    ASSERT_TRUE(zvtest::waitUntil([&] { return !hub->unlinkedTags().empty(); }, 10s));
    EXPECT_EQ(hub->unlinkedTags(), std::vector<uint32_t>{victim});
    EXPECT_EQ(model->heldCount(), 0u);

    // The server's late reply to the cancelled request reaches the client
    // before the reply to the next request; the kernel sees only the latter.
    EXPECT_EQ(transfer(*port, bulkOut(2, {7})).actualLength, 1u);
    EXPECT_EQ(transfer(*port, bulkIn(1, 8)).data, std::vector<uint8_t>{7});
    EXPECT_FALSE(port->hasReply(victim));
}

TEST_F(BridgeTransfer, EveryRequestGetsExactlyOneAnswerWhenHalfAreUnlinked)
{
    hub->setLateReplyAfterUnlink(true);
    std::vector<uint32_t> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(port->submit(bulkIn(1, 100)));
    ASSERT_TRUE(zvtest::waitUntil([&] { return model->heldCount() == 8; }, 10s));
    std::vector<uint32_t> unlinks;
    for (size_t i = 1; i < held.size(); i += 2)
        unlinks.push_back(port->unlink(held[i]));
    for (uint32_t u : unlinks)
    {
        Reply r;
        ASSERT_TRUE(port->waitReply(u, &r, 10s));
        EXPECT_EQ(r.status, -104);
    }
    // The four left get the data in order; the cancelled ones nothing more
    // (the fake kernel reports any RET_SUBMIT after a RET_UNLINK).
    const std::vector<uint8_t> data = randomBytes(400, 4);
    EXPECT_EQ(transfer(*port, bulkOut(2, data)).actualLength, 400u);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < held.size(); i += 2)
    {
        Reply r;
        ASSERT_TRUE(port->waitReply(held[i], &r, 10s));
        joined.insert(joined.end(), r.data.begin(), r.data.end());
    }
    EXPECT_TRUE(joined == data);
    EXPECT_EQ(transfer(*port, bulkIn(6, 4)).actualLength, 4u);
    for (size_t i = 1; i < held.size(); i += 2)
        EXPECT_FALSE(port->hasReply(held[i]));
}

TEST_F(BridgeHarness, TwoDevicesCarryDataAtTheSameTime)
{
    startHub();
    uint32_t first = 0, second = 0;
    addLoopback(2, &first);
    addLoopback(2, &second);
    startClient();
    std::shared_ptr<KernelPort> ports[2] = {use(first), use(second)};
    ASSERT_TRUE(ports[0] && ports[1]);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int d = 0; d < 2; ++d)
    {
        fakekernel::DeviceInfo info;
        ASSERT_TRUE(ports[d]->enumerate(&info));
        threads.emplace_back([&, d] {
            for (uint32_t round = 0; round < 50; ++round)
            {
                const std::vector<uint8_t> data = randomBytes(1000 + round * 300, d * 1000 + round);
                const uint32_t in = ports[d]->submit(bulkIn(1, static_cast<uint32_t>(data.size())));
                const uint32_t out = ports[d]->submit(bulkOut(2, data));
                Reply r;
                if (!ports[d]->waitReply(out, &r, 20s) || !ports[d]->waitReply(in, &r, 20s) || r.data != data)
                    ++mismatches;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(BridgeTransfer, UnlinkAfterCompletionIsIgnored)
{
    const uint32_t done = port->submit(bulkIn(6, 16));
    ASSERT_TRUE(port->waitReply(done, nullptr, 10s));
    const uint32_t unlink = port->unlink(done);
    ASSERT_NE(unlink, 0u);
    // The client reads the kernel's requests in order: once the next one is
    // answered, the unlink has been handled.
    EXPECT_EQ(transfer(*port, bulkIn(6, 16)).actualLength, 16u);
    EXPECT_FALSE(port->hasReply(unlink));
    EXPECT_TRUE(hub->unlinkedTags().empty());
}

class BridgeIso : public BridgeHarness, public ::testing::WithParamInterface<std::array<uint8_t, 3>>
{
};

TEST_P(BridgeIso, IsochronousWithShortPackets)
{
    startHub(GetParam());
    uint32_t address = 0;
    auto model = addLoopback(2, &address);
    startClient();
    auto port = use(address);
    ASSERT_TRUE(port);
    fakekernel::DeviceInfo info;
    ASSERT_TRUE(port->enumerate(&info));

    // IN: eight packets of 64 bytes, the odd ones come back half full; the
    // kernel gets the packets back to back with their own lengths.
    Submit in;
    in.direction = 1;
    in.ep = 4;
    in.startFrame = 100;
    in.isoLengths.assign(8, 64);
    Reply r = transfer(*port, in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.startFrame, 101u);
    ASSERT_EQ(r.packets.size(), 8u);
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < 8; ++i)
    {
        const uint32_t actual = i % 2 ? 32 : 64;
        EXPECT_EQ(r.packets[i].offset, i * 64);
        EXPECT_EQ(r.packets[i].length, 64u);
        EXPECT_EQ(r.packets[i].actualLength, actual);
        EXPECT_EQ(r.packets[i].status, 0);
        for (uint32_t j = 0; j < actual; ++j)
            expected.push_back(static_cast<uint8_t>(i * 16 + j));
    }
    EXPECT_EQ(r.actualLength, expected.size());
    EXPECT_TRUE(r.data == expected);

    // OUT: three packets of different lengths.
    Submit out;
    out.direction = 0;
    out.ep = 5;
    out.isoLengths = {10, 20, 30};
    out.out = randomBytes(60, 5);
    r = transfer(*port, out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actualLength, 60u);
    EXPECT_EQ(model->isoOutData(), out.out);

    // Servers after 3.7 get the second form of the request.
    const bool v2 = GetParam()[0] > 3 || (GetParam()[0] == 3 && GetParam()[1] > 7);
    EXPECT_EQ(received(zvts::kIsoTransferV2).size(), v2 ? 2u : 0u);
    EXPECT_EQ(received(zvts::kIsoTransfer).size(), v2 ? 0u : 2u);
}

INSTANTIATE_TEST_SUITE_P(ServerVersions, BridgeIso,
                         ::testing::Values(std::array<uint8_t, 3>{3, 7, 0}, std::array<uint8_t, 3>{6, 1, 0}),
                         [](const auto& test) { return "v" + std::to_string(test.param[0]) + std::to_string(test.param[1]); });

// One SCSI command over bulk-only transport, with the data phase and the
// status queued at once (the device holds what comes early).
struct ScsiResult
{
    bool ok = false;
    uint8_t cswStatus = 0xff;
    std::vector<uint8_t> data;
};

ScsiResult scsi(KernelPort& port, uint32_t tag, const std::vector<uint8_t>& cdb, bool in, uint32_t length,
                const std::vector<uint8_t>& outData = {})
{
    std::vector<uint8_t> cbw(31, 0);
    const uint32_t words[] = {0x43425355, tag, length};
    std::memcpy(cbw.data(), words, sizeof words); // little-endian host
    cbw[12] = in ? 0x80 : 0x00;
    cbw[14] = static_cast<uint8_t>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), cbw.begin() + 15);

    ScsiResult result;
    const uint32_t command = port.submit(BridgeHarness::bulkOut(2, cbw));
    const uint32_t data = length ? port.submit(in ? BridgeHarness::bulkIn(1, length) : BridgeHarness::bulkOut(2, outData)) : 0;
    const uint32_t status = port.submit(BridgeHarness::bulkIn(1, 13));
    Reply r;
    if (!port.waitReply(command, &r, 20s) || r.status != 0)
        return result;
    if (data)
    {
        if (!port.waitReply(data, &r, 20s) || r.status != 0)
            return result;
        result.data = r.data;
    }
    if (!port.waitReply(status, &r, 20s) || r.status != 0 || r.data.size() != 13)
        return result;
    uint32_t signature = 0, echoed = 0;
    std::memcpy(&signature, r.data.data(), 4);
    std::memcpy(&echoed, r.data.data() + 4, 4);
    result.ok = signature == 0x53425355 && echoed == tag;
    result.cswStatus = r.data[12];
    return result;
}

std::vector<uint8_t> rw10(uint8_t op, uint32_t lba, uint16_t blocks)
{
    return {op, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba), 0, static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks), 0};
}

TEST_F(BridgeHarness, MassStorageReadsAndWritesThroughTheClient)
{
    startHub();
    uint32_t address = 0;
    auto disk = addMassStorage(&address);
    startClient();
    auto port = use(address);
    ASSERT_TRUE(port);
    fakekernel::DeviceInfo info;
    ASSERT_TRUE(port->enumerate(&info));
    EXPECT_EQ(info.product, "zvtest mass storage");

    // 64 sectors from LBA 100 hold the disk's known pattern.
    constexpr uint32_t kSector = zvtest::DiskPattern::kSectorSize;
    ScsiResult read = scsi(*port, 1, rw10(0x28, 100, 64), true, 64 * kSector);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.cswStatus, 0);
    ASSERT_EQ(read.data.size(), 64u * kSector);
    EXPECT_EQ(zvtest::DiskPattern::firstMismatch(100ull * kSector, read.data.data(), read.data.size()),
              read.data.size());

    // 16 sectors written at LBA 2048 land in the image and read back.
    const std::vector<uint8_t> data = randomBytes(16 * kSector, 77);
    ScsiResult write = scsi(*port, 2, rw10(0x2a, 2048, 16), false, 16 * kSector, data);
    ASSERT_TRUE(write.ok);
    EXPECT_EQ(write.cswStatus, 0);
    EXPECT_TRUE(disk->device().readImage(2048ull * kSector, data.size()) == data);
    read = scsi(*port, 3, rw10(0x28, 2048, 16), true, 16 * kSector);
    ASSERT_TRUE(read.ok);
    EXPECT_TRUE(read.data == data);
}

} // namespace
} // namespace bridgetest
