// The bridge end to end in one process: the driver over the fake vhci_hcd,
// a fake server behind the driver's seam.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <random>

#include "payloads/Bus.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/QualifiedAddressPayload.h"
#include "tests/support/BusHarness.h"
#include "tests/support/LogFlood.h"
#include "tests/support/MessageBoxLog.h"
#include "tests/usbip/BridgeFixture.h"

namespace {

using fakekernel::KernelPort;
using fakekernel::Reply;
using fakekernel::Submit;
using usbiptest::BridgeFixture;
using Bytes = std::vector<uint8_t>;
constexpr auto kWait = std::chrono::seconds(30);

// An IN request states how much it wants in length; for OUT the tests pass 0 and the data goes in
// out. Nothing here names the transfer type, so the tests use it for interrupt endpoint 3 as well:
// the driver has to find the type from the endpoint.
Submit bulk(uint32_t ep, bool in, uint32_t length, Bytes out = {})
{
    Submit s;
    s.direction = in ? 1 : 0;
    s.ep = ep;
    s.length = length;
    s.out = std::move(out);
    return s;
}

// The fixed seed gives the same bytes in every run, so a failure can be repeated.
Bytes randomBytes(size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(generator());
    return b;
}

// Gives the tests on the default options a suite name of their own; the suites further down
// override the options instead.
struct Bridge : BridgeFixture
{
};

// The address of this program's driver listener.
socklen_t listenerAddress(struct sockaddr_un* address)
{
    // Built from the same options the fixture gives the driver, so that both arrive at the same
    // listener name.
    return LinuxClientDriver::listenerAddress(usbiptest::kernelOptions().listenerName, address);
}

// Makes the driver accept one more connection, which ends at once for want
// of an attach token, and returns once the driver has served it: every
// receive thread that had finished before that accept is reaped by then.
void acceptProbe()
{
    struct sockaddr_un address;
    const socklen_t length = listenerAddress(&address);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A probe that cannot be made is no failure by itself: the caller polls the thread count and
    // probes again.
    if (fd < 0)
        return;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), length) == 0)
    {
        // Ends the sending side without a byte sent, so the driver reads end of file where it
        // expects the token.
        shutdown(fd, SHUT_WR);
        char byte;
        (void)!read(fd, &byte, 1); // returns when the driver has closed it
    }
    close(fd);
}

// Attaches five devices in turn and checks the port, speed and id that the fake kernel took from
// the driver's attach writes, then the text of one such write.
TEST_F(Bridge, AttachLineNamesPortSocketDeviceIdAndSpeed)
{
    // The speed code of the bind reply is not the kernel's number: low, full, high and super are 0
    // to 3 in the reply, but 1, 2, 3 and 5 in the kernel. The slower devices share the ports from
    // 0 up, while super-speed ones start at 15.
    const struct
    {
        uint32_t address;
        uint8_t speedCode;
        int port;
        int speed;
    } rows[] = {{7, 2, 0, 3}, {8, 1, 1, 2}, {9, 0, 2, 1}, {10, 3, 15, 5}, {11, 3, 16, 5}};
    // Local device ids start at 4 and go up by one with each attach here, so the five devices get
    // 4 to 8.
    uint32_t devid = 4;
    for (const auto& row : rows)
    {
        auto port = attach(row.address, kConnection, row.speedCode);
        ASSERT_TRUE(port) << row.address;
        EXPECT_EQ(port->port(), row.port);
        EXPECT_EQ(port->speed(), row.speed);
        EXPECT_EQ(port->devid(), devid++);
    }
    const auto lines = vhci->attachLines();
    ASSERT_EQ(lines.size(), 5u);
    // The fourth line belongs to address 10, the first super-speed device: port 15, id 4 + 3 = 7,
    // speed 5.
    int port = -1, socket = -1, speed = -1;
    unsigned id = 0;
    ASSERT_EQ(std::sscanf(lines[3].c_str(), "%d %d %u %d", &port, &socket, &id, &speed), 4);
    EXPECT_EQ(port, 15);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(speed, 5);
    // The number is whatever descriptor the driver had free, so no exact value can be expected.
    EXPECT_GE(socket, 0);
    // The status file must show the same port 15, speed 5 and device id 7 as the attach line.
    EXPECT_NE(vhci->statusText(0).find("ss  0015 006 005 00000007"), std::string::npos) << vhci->statusText(0);
    EXPECT_EQ(driver->attachedDeviceCount(), 5u);
}

// Enumerates through the bridge as a kernel would, then sends vendor requests to see control data
// pass in both directions.
TEST_F(Bridge, EnumerationIsAnswered)
{
    auto port = attach();
    ASSERT_TRUE(port);
    fakekernel::DeviceInfo info;
    ASSERT_TRUE(port->enumerate(&info));
    EXPECT_EQ(info.idVendor, 0x1209);
    EXPECT_EQ(info.idProduct, 0x0001);
    EXPECT_EQ(info.maxPacketSize0, 64);
    EXPECT_EQ(info.manufacturer, "zvtest");
    EXPECT_EQ(info.product, "fake loop device");
    EXPECT_EQ(info.serial, "0001");
    EXPECT_EQ(info.configuration.size(), 53u);
    // Read from the device behind the fake server, which shows that the configuration request was
    // passed on and not just acknowledged on the way.
    EXPECT_EQ(device->configuration(), 1u);

    // A vendor OUT then IN carries the bytes both ways; an unknown request
    // stalls.
    Reply r;
    // Request 0x01 stores these five bytes and 0x02 reads them back. The IN asks for 64, so
    // comparing the vectors also checks that the short reply has length 5.
    const Bytes data = {9, 8, 7, 6, 5};
    ASSERT_TRUE(port->control(0x40, 0x01, 0, 0, 5, data, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actualLength, 5u);
    EXPECT_TRUE(r.data.empty());
    ASSERT_TRUE(port->control(0xc0, 0x02, 0, 0, 64, {}, &r));
    EXPECT_EQ(r.data, data);
    ASSERT_TRUE(port->control(0x40, 0x7f, 0, 0, 0, {}, &r));
    // -32 is -EPIPE, the way Linux reports a stalled endpoint.
    EXPECT_EQ(r.status, -32);
}

// The loopback device returns on endpoint 1 what it was sent on endpoint 2.
TEST_F(Bridge, BulkDataIsIntactBothWays)
{
    auto port = attach();
    ASSERT_TRUE(port);
    const Bytes out = randomBytes(70000, 1);
    Reply r;
    ASSERT_TRUE(port->waitReply(port->submit(bulk(2, false, 0, out)), &r, kWait));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actualLength, out.size());
    // Asks for more than the 70000 stored bytes: the transfer must end short, with just those
    // bytes.
    ASSERT_TRUE(port->waitReply(port->submit(bulk(1, true, 100000)), &r, kWait));
    EXPECT_EQ(r.data, out);

    // Eight INs in flight, then the data that completes them in order.
    std::vector<uint32_t> ins;
    // The loopback is empty at this point, so these requests have to wait at the device until data
    // arrives.
    for (int i = 0; i < 8; ++i)
        ins.push_back(port->submit(bulk(1, true, 512)));
    // 8 * 512 = 4096 bytes, enough to fill the eight waiting requests exactly.
    const Bytes more = randomBytes(8 * 512, 2);
    ASSERT_TRUE(port->waitReply(port->submit(bulk(2, false, 0, more)), &r, kWait));
    Bytes back;
    // Collected in the order of submission; a reply matched to the wrong request would put its 512
    // bytes in the wrong place.
    for (uint32_t seq : ins)
    {
        ASSERT_TRUE(port->waitReply(seq, &r, kWait));
        back.insert(back.end(), r.data.begin(), r.data.end());
    }
    EXPECT_EQ(back, more);
    // The large OUT, the large IN, the eight INs and the last OUT make 11 messages: even the
    // 70000-byte transfer is not split.
    EXPECT_EQ(server->count(MsgType::BulkIntTransfer), 1u + 1u + 8u + 1u);
}

// Interrupt transfers use the same message type as bulk ones, so the test looks into the last
// message for what sets them apart.
TEST_F(Bridge, InterruptTransfers)
{
    auto port = attach();
    ASSERT_TRUE(port);
    for (uint8_t i = 0; i < 3; ++i)
    {
        Reply r;
        ASSERT_TRUE(port->waitReply(port->submit(bulk(3, true, 8)), &r, kWait));
        // The device counts its reports in the first byte, so a lost or repeated report shows up.
        EXPECT_EQ(r.data, Bytes({i, 1, 2, 3, 4, 5, 6, 7}));
    }
    const auto received = server->received();
    ASSERT_FALSE(received.empty());
    // The three requests went out one after the other, each waited for, so the last message
    // received is the third of them.
    const auto& last = received.back();
    EXPECT_EQ(last.type, 18);
    EXPECT_EQ(last.payload[5], 1); // endpoint type: interrupt
    EXPECT_EQ(last.timeoutMs, 3000u);
}

// Sends one IN transfer whose odd packets come back half full, then one OUT transfer, and checks
// the packet table apart from the data.
TEST_F(Bridge, IsochronousWithShortPackets)
{
    auto port = attach();
    ASSERT_TRUE(port);
    Submit in;
    in.direction = 1;
    in.ep = 4;
    // Eight packets of 192 bytes ask for 1536 bytes; 1152 will arrive.
    in.isoLengths.assign(8, 192);
    in.transferFlags = 0x2; // URB_ISO_ASAP
    in.startFrame = 100;
    Reply r;
    ASSERT_TRUE(port->waitReply(port->submit(in), &r, kWait));
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.packets.size(), 8u);
    Bytes expected;
    for (uint32_t i = 0; i < 8; ++i)
    {
        // Packets 0, 2, 4 and 6 are full, 1, 3, 5 and 7 hold 96 bytes.
        const uint32_t actual = i % 2 ? 96 : 192;
        // The offset stays where the request laid the packet out, i * 192, although the data
        // itself comes without gaps: packet 2 is listed at 384 but its bytes begin at 192 + 96 =
        // 288.
        EXPECT_EQ(r.packets[i].offset, i * 192);
        EXPECT_EQ(r.packets[i].length, 192u);
        EXPECT_EQ(r.packets[i].actualLength, actual);
        // The pattern depends on packet and position, cut to eight bits: packet 2 starts with 32,
        // so exchanged packets would be noticed.
        for (uint32_t j = 0; j < actual; ++j)
            expected.push_back(static_cast<uint8_t>(i * 16 + j));
    }
    EXPECT_EQ(r.actualLength, 4u * 192 + 4u * 96);
    EXPECT_EQ(r.data, expected);
    // One above the requested 100, which tells a start frame from the reply apart from an echo of
    // the request.
    EXPECT_EQ(r.startFrame, 101u);
    // The eight packets travel as one message.
    EXPECT_EQ(server->count(MsgType::IsoTransfer), 1u);

    Submit out;
    out.direction = 0;
    out.ep = 5;
    out.isoLengths.assign(4, 100);
    // Four packets of 100 bytes, laid end to end.
    out.out = randomBytes(400, 3);
    ASSERT_TRUE(port->waitReply(port->submit(out), &r, kWait));
    EXPECT_EQ(r.actualLength, 400u);
    // An OUT reply reports its length but carries no data back.
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(device->isoOutData(), out.out);
}

// Cancels a request the server is still holding. The kernel must get one answer, to the cancel,
// even though the device then completes the request as well.
TEST_F(Bridge, UnlinkWhilePendingIsAnsweredOnceAndTheLateReplyDropped)
{
    device->setLateReplyAfterUnlink(true);
    auto port = attach();
    ASSERT_TRUE(port);
    const uint32_t held = port->submit(bulk(1, true, 512));
    // Without this wait the cancel could overtake the request, and the case under test would not
    // arise.
    ASSERT_TRUE(server->waitFor([&] { return device->heldCount() == 1; }));
    // The cancel has a sequence number of its own, and its answer comes under that number, not
    // under the request's.
    const uint32_t unlink = port->unlink(held);
    Reply r;
    ASSERT_TRUE(port->waitReply(unlink, &r, kWait));
    // Command 4 is RET_UNLINK in the usbip protocol, and -104 is -ECONNRESET, the status of a
    // request that was really cancelled.
    EXPECT_EQ(r.command, 4u);
    EXPECT_EQ(r.status, -104);
    EXPECT_EQ(r.direction, 1u);
    EXPECT_EQ(r.ep, 1u);
    // The kernel's answer does not prove that the server has been told yet, so that is waited for
    // separately.
    ASSERT_TRUE(server->waitFor([&] { return server->count(MsgType::UnlinkTransfer) == 1; }));
    const auto received = server->received();
    EXPECT_EQ(received.back().tag, held); // the cancelled request's number
    // The endpoint address, 0x81 for IN 1, as a little-endian 32-bit number.
    EXPECT_EQ(received.back().payload, Bytes({0x81, 0, 0, 0}));

    // The device keeps working; the late reply never reached the kernel (the
    // fake kernel reports a RET_SUBMIT after RET_UNLINK as an error).
    ASSERT_TRUE(port->waitReply(port->submit(bulk(2, false, 0, {1, 2})), &r, kWait));
    ASSERT_TRUE(port->waitReply(port->submit(bulk(1, true, 512)), &r, kWait));
    // Had the cancelled IN still been waiting at the device, it would have taken these two bytes.
    EXPECT_EQ(r.data, Bytes({1, 2}));
    EXPECT_FALSE(port->hasReply(held));
    // Neither the cancelled request nor the later ones may stay in the driver's table.
    EXPECT_EQ(driver->pendingRequestCount(), 0u);
}

TEST_F(Bridge, UnlinkAfterCompletionIsIgnored)
{
    auto port = attach();
    ASSERT_TRUE(port);
    Reply r;
    // Endpoint 3 answers at once, so the request is over before the cancel is sent.
    const uint32_t done = port->submit(bulk(3, true, 8));
    ASSERT_TRUE(port->waitReply(done, &r, kWait));
    const uint32_t unlink = port->unlink(done);
    // Replies on one connection come in order: once the next request is
    // answered, a RET_UNLINK would have come before it.
    ASSERT_TRUE(port->waitReply(port->submit(bulk(3, true, 8)), &r, kWait));
    EXPECT_FALSE(port->hasReply(unlink));
    // With nothing left to cancel, the server must not hear of it either.
    EXPECT_EQ(server->count(MsgType::UnlinkTransfer), 0u);
}

// Request 5 is SET_ADDRESS, here with address 2. The kernel gets its success from the driver and
// the server sees no control transfer.
TEST_F(Bridge, SetAddressIsAnsweredLocally)
{
    auto port = attach();
    ASSERT_TRUE(port);
    Reply r;
    ASSERT_TRUE(port->control(0x00, 5, 2, 0, 0, {}, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actualLength, 0u);
    EXPECT_EQ(server->count(MsgType::CtrlTransfer), 0u);
}

// Follows the two requests that get special treatment: clearing a halt becomes a message of its
// own, and a change of configuration makes the driver look up endpoint types anew.
TEST_F(Bridge, ClearHaltAndConfigurationChange)
{
    usbiptest::LogCapture log;
    auto port = attach();
    ASSERT_TRUE(port);
    Reply r;
    // Recipient endpoint, CLEAR_FEATURE, value 0 for ENDPOINT_HALT, endpoint 0x81: with these
    // values the driver sends ClearHalt instead of a control transfer.
    ASSERT_TRUE(port->control(0x02, 1, 0, 0x0081, 0, {}, &r));
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(server->count(MsgType::ClearHalt), 1u);
    EXPECT_EQ(server->received().back().payload, Bytes({0x81, 0, 0, 0}));
    EXPECT_EQ(server->received().back().timeoutMs, 0u);
    // With wValue 1 it is an ordinary control request.
    ASSERT_TRUE(port->control(0x02, 1, 1, 0x0081, 0, {}, &r));
    // Still one ClearHalt, so the second request took the ordinary road.
    EXPECT_EQ(server->count(MsgType::ClearHalt), 1u);
    EXPECT_EQ(server->count(MsgType::CtrlTransfer), 1u);

    // Bulk 0x81 is known in configuration 1 (and cached) ...
    ASSERT_TRUE(port->control(0x00, 9, 1, 0, 0, {}, &r));
    // One transfer in each direction makes the driver look up both endpoints, which puts the types
    // of configuration 1 to use before the change.
    ASSERT_TRUE(port->waitReply(port->submit(bulk(2, false, 0, {5})), &r, kWait));
    ASSERT_TRUE(port->waitReply(port->submit(bulk(1, true, 8)), &r, kWait));
    // ... but not in configuration 2, whose bulk IN is 0x86.
    ASSERT_TRUE(port->control(0x00, 9, 2, 0, 0, {}, &r));
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(port->waitReply(port->submit(bulk(6, true, 64)), &r, kWait));
    EXPECT_EQ(r.data, Bytes({'c', 'o', 'n', 'f', 'i', 'g', '2'}));
    // Taken before the request to the unknown endpoint, so that any message it caused would raise
    // the count.
    const size_t sent = server->count(MsgType::BulkIntTransfer);
    const uint32_t unknown = port->submit(bulk(1, true, 8));
    // Unknown endpoint: nothing for the server, no answer; its cancel is
    // still answered.
    const uint32_t unlink = port->unlink(unknown);
    ASSERT_TRUE(port->waitReply(unlink, &r, kWait));
    // The cancel succeeds as for a request in flight, although the server was never given this
    // one.
    EXPECT_EQ(r.status, -104);
    EXPECT_FALSE(port->hasReply(unknown));
    EXPECT_EQ(server->count(MsgType::BulkIntTransfer), sent);
    EXPECT_EQ(server->count(MsgType::UnlinkTransfer), 0u);
    // Device 4 is the local id the kernel knows; the server's address for it is 7.
    EXPECT_TRUE(log.contains("Unknown endpoint type for device 4, ep 1"));
}

// Releases a device by the server's message, attaches it again on the same port, and checks that
// the old connection's thread goes away and that an UnbindAck for a stranger has no effect.
TEST_F(Bridge, UnbindAckDetaches)
{
    auto port = attach();
    ASSERT_TRUE(port);
    MsgPtr unbind = allocMsg(MsgType::UnbindAck, 0);
    unbind->address = kAddress;
    driver->queueDriverWork(std::move(unbind), kConnection);
    ASSERT_TRUE(vhci->waitForDetach(0));
    // A detach write holds nothing but the port number.
    EXPECT_EQ(vhci->detachLines(), std::vector<std::string>({"0"}));
    EXPECT_TRUE(port->waitClosed(kWait));
    // The detach is visible in the fake kernel before the driver has finished its own records,
    // hence the wait.
    EXPECT_TRUE(server->waitFor([&] { return driver->attachedDeviceCount() == 0; }));
    // The receive thread of the connection ends and is reaped with a later
    // accept (when it had not quite finished at the next attach's, with a
    // probe's).
    auto again = attach();
    ASSERT_TRUE(again);
    // Port 0 can be given out again because the detach freed it.
    EXPECT_EQ(again->port(), 0);
    EXPECT_EQ(again->devid(), 4u); // the id stays with the device until its connection closes
    // One thread means the old one was reaped at the new attach. Otherwise each try adds a probe,
    // whose own thread may still count, so two are accepted; with three the old one would still be
    // there.
    EXPECT_TRUE(server->waitFor([&] {
        if (driver->receiveThreadCount() == 1)
            return true;
        acceptProbe();
        return driver->receiveThreadCount() <= 2; // the new device's and the probe's
    }));

    // An UnbindAck for a device that is not attached writes nothing.
    unbind = allocMsg(MsgType::UnbindAck, 0);
    unbind->address = 99;
    driver->queueDriverWork(std::move(unbind), kConnection);
    Reply r;
    // The control reply goes through the same queue as the UnbindAck and behind it, so once it is
    // here the UnbindAck has been dealt with.
    ASSERT_TRUE(again->control(0x80, 0, 0, 0, 2, {}, &r)); // the transmit thread is past it
    EXPECT_EQ(vhci->detachLines().size(), 1u);
}

// Just puts the event on the bus. The tests pump the bus afterwards, which is when the driver gets
// to see it.
void postClosed(uint16_t connectionId)
{
    ConnectionEvent event;
    event.connectionId = connectionId;
    event.state = ConnectionStatus::Closed;
    bus::postPayload(EventId::ConnectionStateChanged, event);
}

// Uses address 7 on two connections, so a driver that went by the address alone would detach the
// wrong device or both.
TEST_F(Bridge, ClosedConnectionDetachesItsDevices)
{
    server->addConnection(2);
    auto mine = attach(kAddress, kConnection);
    auto other = attach(kAddress, 2);
    ASSERT_TRUE(mine && other);
    // The same address on another connection gets an id of its own, 5 after 4.
    EXPECT_EQ(other->devid(), 5u);
    postClosed(kConnection);
    // Pumps while waiting: the close reaches the driver through the bus, not through the queue
    // used for server messages.
    ASSERT_TRUE(zvtest::pumpUntil([&] { return mine->closed(); }));
    EXPECT_TRUE(vhci->waitForDetach(0));
    EXPECT_FALSE(other->closed());
    EXPECT_TRUE(server->waitFor([&] { return driver->attachedDeviceCount() == 1; }));
    // Its local id is free again.
    uint32_t address = 0;
    uint16_t connection = 0;
    EXPECT_TRUE(server->waitFor([&] { return !driver->localDeviceSlot(4, &address, &connection); }));
    // Id 5 still belongs to the other device, so a new address gets the lowest free one, 4.
    EXPECT_EQ(driver->compressAddress(50, 3), 4);
}

TEST_F(Bridge, BindAckStillQueuedWhenItsConnectionClosesIsDetachedToo)
{
    server->addConnection(2);
    // Holding back the first attach keeps the transmit thread busy, so the second BindAck is still
    // in the queue when its connection closes.
    vhci->holdAttaches(true);
    fakekernel::LoopbackDevice model;
    driver->queueDriverWork(model.makeBindAck(kAddress, "first"), kConnection);
    driver->queueDriverWork(model.makeBindAck(8, "second"), 2);
    postClosed(2);
    // Delivers the close while the attaches are still held; released earlier, the second device
    // might be attached before the close and the case would be missed.
    zvtest::pumpIdle();
    vhci->holdAttaches(false);
    auto first = vhci->waitForAttach();
    auto second = vhci->waitForAttach();
    ASSERT_TRUE(first && second);
    // The second device does get attached, since its BindAck was queued before the close, and must
    // then be taken away again.
    EXPECT_TRUE(second->waitClosed(kWait));
    EXPECT_TRUE(vhci->waitForDetach(second->port()));
    EXPECT_FALSE(first->closed());
    EXPECT_TRUE(server->waitFor([&] { return driver->attachedDeviceCount() == 1; }));
}

// A second BindAck for an attached device must not use up another port.
TEST_F(Bridge, RepeatedBindAckIsIgnored)
{
    usbiptest::LogCapture log;
    auto port = attach();
    ASSERT_TRUE(port);
    driver->queueDriverWork(device->makeBindAck(kAddress, "again"), kConnection);
    // A reply queued after it has passed the transmit thread: so has it.
    Reply r;
    ASSERT_TRUE(port->control(0x80, 0, 0, 0, 2, {}, &r));
    // The one line is from the first attach.
    EXPECT_EQ(vhci->attachLines().size(), 1u);
    EXPECT_TRUE(log.contains("Device 7 of connection 1 is attached already"));
    EXPECT_EQ(driver->attachedDeviceCount(), 1u);
}

// Stops the driver with two devices attached, one of them with a request that will not be
// answered. The stop must not wait for that answer.
TEST_F(Bridge, StopWithDevicesAttachedReturns)
{
    server->addConnection(2);
    auto a = attach(kAddress, kConnection);
    auto b = attach(kAddress, 2, 3);
    ASSERT_TRUE(a && b);
    const uint32_t pending = a->submit(bulk(1, true, 512)); // held by the device
    ASSERT_TRUE(server->waitFor([&] { return device->heldCount() == 1; }));
    // Runs on another thread so that the test can put a limit of 30 seconds on it. TearDown stops
    // the driver once more, so stop() has to bear being called twice.
    auto stopped = std::async(std::launch::async, [this] { driver->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(vhci->waitForDetach(a->port()));
    EXPECT_TRUE(vhci->waitForDetach(b->port()));
    EXPECT_TRUE(a->closed());
    EXPECT_TRUE(b->closed());
    // The open request gets no made-up reply; the kernel learns of its end from the closed
    // connection.
    EXPECT_FALSE(a->hasReply(pending));
    EXPECT_EQ(driver->receiveThreadCount(), 0u);
    EXPECT_EQ(driver->attachedDeviceCount(), 0u);
}

// Sends messages that carry the tag of a waiting request but differ in connection, address or
// type. None of them may complete it.
TEST_F(Bridge, RepliesAreMatchedByConnectionAndDevice)
{
    usbiptest::LogCapture log;
    server->addConnection(2);
    auto port = attach();
    ASSERT_TRUE(port);
    const uint32_t held = port->submit(bulk(1, true, 512));
    ASSERT_TRUE(server->waitFor([&] { return device->heldCount() == 1; }));

    // Builds a five-byte reply whose last byte, 0xee, is the one byte of data.
    auto forged = [&](MsgType type, uint16_t connection, uint32_t address) {
        MsgPtr m = allocMsg(type, 5);
        m->tag = held;
        m->address = address;
        msgPayload(m)[0] = 1;
        msgPayload(m)[4] = 0xee;
        driver->queueDriverWork(std::move(m), connection);
    };
    forged(MsgType::BulkIntTransferAck, 2, kAddress); // another server
    forged(MsgType::BulkIntTransferAck, kConnection, 8); // another device
    forged(MsgType::DriverReply21, kConnection, kAddress); // not a reply type
    // The real answer still finds the request.
    forged(MsgType::BulkIntTransferAck, kConnection, kAddress);
    Reply r;
    ASSERT_TRUE(port->waitReply(held, &r, kWait));
    // Comes from the last message, whose connection, address and type all fit.
    EXPECT_EQ(r.data, Bytes({0xee}));
    // The reply of the wrong type must be named in the log; it must not take the request with it,
    // or the real answer would find nothing.
    EXPECT_TRUE(log.contains("Unexpected msg->type 21 response to usbip request"));
}

// Repeats three kinds of bad message many times over and checks that the log is limited for each
// kind by itself, while the devices go on working.
TEST_F(Bridge, FloodsOfBadRepliesGiveALineASecondOfEachKind)
{
    usbiptest::LogCapture log;
    auto port = attach();
    ASSERT_TRUE(port);
    // Device 9 has no model at the server: its requests wait for the short
    // replies the test sends.
    constexpr uint32_t kSilent = 9;
    auto silent = attach(kSilent);
    ASSERT_TRUE(silent);
    std::deque<uint32_t> waiting;
    size_t asked = 0;
    // Submits 200 more requests to the silent device and collects their tags as the server sees
    // them. asked counts over all batches, so the tags of the newest batch are the last 200.
    auto askMore = [&] {
        constexpr size_t kBatch = 200;
        for (size_t i = 0; i < kBatch; ++i)
            silent->submit(bulk(1, true, 64));
        asked += kBatch;
        std::vector<uint32_t> tags;
        ASSERT_TRUE(server->waitFor([&] {
            // The condition may be tried many times, and each try goes through the whole list
            // again.
            tags.clear();
            for (const auto& r : server->received())
                if (r.address == kSilent && r.type == toByte(MsgType::BulkIntTransfer))
                    tags.push_back(r.tag);
            return tags.size() == asked;
        }));
        waiting.assign(tags.end() - kBatch, tags.end());
    };
    auto shortReply = [&] {
        if (waiting.empty())
            askMore();
        // A failed ASSERT in askMore leaves only that lambda, so the queue can still be empty here
        // and front() would be undefined.
        if (waiting.empty())
            return;
        MsgPtr m = allocMsg(MsgType::BulkIntTransferAck, 2);
        m->address = kSilent;
        // Every short reply gets a tag that has not been used yet, so that it meets a waiting
        // request and is judged by its length.
        m->tag = waiting.front();
        waiting.pop_front();
        driver->queueDriverWork(std::move(m), kConnection);
    };
    // A row holds a description, the action that is repeated, and the log text it must give.
    const std::vector<zvtest::FloodRow> rows = {
        {"a reply of a type that answers no request",
         [&] {
             MsgPtr m = allocMsg(MsgType::DriverReply21, 4);
             m->address = kAddress;
             driver->queueDriverWork(std::move(m), kConnection);
         },
         "Unexpected msg->type 21 response to usbip request"},
        {"a repeated bind of an attached device",
         [&] { driver->queueDriverWork(device->makeBindAck(kAddress, "again"), kConnection); },
         "Device 7 of connection 1 is attached already, its repeated BindAck is ignored"},
        {"a reply too short for its request", shortReply,
         "Reply type 19 with 2 payload bytes is too short for usbip request"},
    };
    // A reply queued after them has passed the transmit thread: so have they.
    auto handled = [&] {
        Reply r;
        return port->control(0x80, 0, 0, 0, 2, {}, &r);
    };
    zvtest::floodAndAccount(rows, handled, log);

    // The devices serve on.
    Reply r;
    // The flood went through the thread that also carries the real replies; this one must still
    // get through.
    ASSERT_TRUE(port->waitReply(port->submit(bulk(3, true, 8)), &r, kWait));
    EXPECT_EQ(driver->attachedDeviceCount(), 2u);
    // Two attach lines for two devices: the repeated binds attached nothing.
    EXPECT_EQ(vhci->attachLines().size(), 2u);
}

// Switches the trace on around a single interrupt transfer and looks for its request, type 18, and
// its reply, type 19.
TEST_F(Bridge, MessageTraceOfTheTransmitThread)
{
    auto port = attach();
    ASSERT_TRUE(port);
    // Made after the attach, so what it catches belongs to the transfer.
    usbiptest::LogCapture log;
    app.trace = true;
    Reply r;
    ASSERT_TRUE(port->waitReply(port->submit(bulk(3, true, 8)), &r, kWait));
    app.trace = false;
    EXPECT_TRUE(log.contains("d->u:18 07"));
    EXPECT_TRUE(log.contains("u->d:19 07"));
}

// Writes raw headers to the driver's socket: one it can skip, and one after which it gives up the
// connection.
TEST_F(Bridge, MalformedKernelRequests)
{
    usbiptest::LogCapture log;
    auto port = attach();
    ASSERT_TRUE(port);
    // An unknown command is logged and skipped.
    uint8_t header[48] = {0, 0, 0, 9};
    ASSERT_TRUE(port->sendRaw(header, sizeof(header)));
    Reply r;
    // Shows that the driver skipped exactly one header: were it out of step, this request would
    // not be understood.
    ASSERT_TRUE(port->control(0x80, 0, 0, 0, 2, {}, &r));
    EXPECT_TRUE(log.contains("Unknown usbip header.base.command 9"));

    // Too many isochronous packets: the client ends the connection.
    uint8_t iso[48] = {0, 0, 0, 1, 0, 0, 0x10, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 4};
    iso[32] = 0;
    iso[33] = 0;
    iso[34] = 0x07;
    // 0x07d0 is 2000.
    iso[35] = 0xd0; // 2000 packets
    ASSERT_TRUE(port->sendRaw(iso, sizeof(iso)));
    EXPECT_TRUE(port->waitClosed(kWait));
    EXPECT_TRUE(log.contains("announces 2000 isochronous packets"));
    // vhci frees the port of a connection that ended; the driver forgets the
    // device instead of detaching that port later, and the server is asked
    // to release it.
    EXPECT_TRUE(vhci->waitPortFree(0));
    zvtest::BusRecorder recorder({EventId::PerformStopUsingDevice});
    ASSERT_TRUE(recorder.waitFor(EventId::PerformStopUsingDevice));
    EXPECT_EQ(driver->attachedDeviceCount(), 0u);
    EXPECT_TRUE(log.contains("vhci_hcd port 0 is free again"));
}

// ---- ports and kernel generations ----

struct BridgeFewPorts : BridgeFixture
{
    fakekernel::VhciOptions vhciOptions() override
    {
        // Two controllers with one port per hub: few enough to use up the ports of one speed and
        // make the search go on to the second controller.
        fakekernel::VhciOptions options;
        options.controllers = 2;
        options.portsPerHub = 1; // hs 0, ss 1, hs 2, ss 3
        options.nonIsoPackets = 0xffffffff;
        return options;
    }
};

// Fills the two high-speed ports, one by marking it used and one by an attach, then asks for a
// third.
TEST_F(BridgeFewPorts, SearchGoesOnWithTheNextStatusFileThenFails)
{
    usbiptest::LogCapture log;
    zvtest::BusRecorder recorder({EventId::PerformStopUsingDevice});
    vhci->setPortUsed(0, true);
    auto a = attach(7, kConnection, 2);
    ASSERT_TRUE(a);
    // Port 0 is marked used and port 1 is for super speed, so a high-speed device ends up on port
    // 2, the second controller's.
    EXPECT_EQ(a->port(), 2);
    auto b = attach(8, kConnection, 3);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->port(), 1);
    // No high-speed port left.
    fakekernel::LoopbackDevice model;
    // Port 3 is still free, but it is a super-speed port and of no use to this device.
    driver->queueDriverWork(model.makeBindAck(9, "third"), kConnection);
    ASSERT_TRUE(recorder.waitFor(EventId::PerformStopUsingDevice));
    QualifiedAddressPayload payload;
    // The request to give the device back must name both address and connection, as the address
    // alone is not unique.
    ASSERT_TRUE(bus::readPayload(*recorder.records()[0].event, payload));
    EXPECT_EQ(payload.address, 9u);
    EXPECT_EQ(payload.connectionId, kConnection);
    EXPECT_TRUE(log.contains("There are no more free vhci_hcd ports, this device cant be attached!"));
    EXPECT_EQ(driver->attachedDeviceCount(), 2u);

    // Requests carry number_of_packets 0xffffffff here, as newer kernels send.
    fakekernel::DeviceInfo info;
    EXPECT_TRUE(a->enumerate(&info));
}

TEST_F(BridgeFewPorts, FloodsOfUnaskedBindsGiveALineASecondOfEachKind)
{
    vhci->setPortUsed(0, true);
    auto a = attach(7, kConnection, 2);
    ASSERT_TRUE(a);
    ASSERT_TRUE(attach(8, kConnection, 3));
    // No high-speed port is left; device 9 has its local id, and then
    // every id is taken.
    ASSERT_NE(driver->compressAddress(9, kConnection), 0);
    // Two attached devices, address 9 and these 248 add up to the 251 local ids there are.
    for (uint32_t i = 0; i < 248; ++i)
        ASSERT_NE(driver->compressAddress(1000 + i, 9), 0);
    usbiptest::LogCapture log;
    zvtest::BusRecorder stops({EventId::PerformStopUsingDevice});
    fakekernel::LoopbackDevice model;
    size_t sent = 0;
    // Makes the action for one address. The address is captured by value, because the parameter is
    // gone by the time the action runs; the counter is shared between both rows.
    auto bindAck = [&](uint32_t address) {
        return [&, address] {
            ++sent;
            driver->queueDriverWork(model.makeBindAck(address, "unasked"), kConnection);
        };
    };
    // Address 9 has an id but finds no port; address 21 already fails for want of an id.
    const std::vector<zvtest::FloodRow> rows = {
        {"a granted bind with no port left", bindAck(9),
         "There are no more free vhci_hcd ports, this device cant be attached!"},
        {"a granted bind with no local id left", bindAck(21), "Internal error, out of addresses!"},
    };
    auto handled = [&] {
        Reply r;
        return a->control(0x80, 0, 0, 0, 2, {}, &r);
    };
    zvtest::floodAndAccount(rows, handled, log);

    // Each is still given back to the server, and the attached devices serve on.
    EXPECT_TRUE(stops.waitFor(EventId::PerformStopUsingDevice, sent, std::chrono::seconds(60)));
    // The limit holds for log lines, not for releases: there must be exactly one for each bind
    // sent, however few lines were written.
    EXPECT_EQ(stops.count(EventId::PerformStopUsingDevice), sent);
    EXPECT_EQ(driver->attachedDeviceCount(), 2u);
    fakekernel::DeviceInfo info;
    EXPECT_TRUE(a->enumerate(&info));
}

struct BridgeOldKernel : BridgeFixture
{
    // The older sysfs layout, together with the matching kernel release below. The eight ports are
    // enough for the one device these tests attach.
    fakekernel::VhciOptions vhciOptions() override
    {
        fakekernel::VhciOptions options;
        options.newLayout = false;
        options.portsPerHub = 8;
        return options;
    }
    std::string kernelRelease() override { return "4.9.0-19-amd64"; }
};

// A high-speed device works as usual over the older files, while a super-speed one is refused with
// a log line, a message box and a release at the server.
TEST_F(BridgeOldKernel, UsesTheOlderFilesAndRefusesSuperSpeed)
{
    usbiptest::LogCapture log;
    zvtest::BusRecorder recorder({EventId::PerformStopUsingDevice, EventId::DisplaySingleMessageBox});
    EXPECT_FALSE(driver->usesNewSysfsLayout());
    auto port = attach(7, kConnection, 2);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->port(), 0);
    fakekernel::DeviceInfo info;
    EXPECT_TRUE(port->enumerate(&info));

    fakekernel::LoopbackDevice superSpeed(3);
    driver->queueDriverWork(superSpeed.makeBindAck(8, "Fast Disk"), kConnection);
    ASSERT_TRUE(recorder.waitFor(EventId::DisplaySingleMessageBox));
    ASSERT_TRUE(recorder.waitFor(EventId::PerformStopUsingDevice));
    MessageBoxEvent box;
    ASSERT_TRUE(bus::readPayload(*recorder.recordsOf(EventId::DisplaySingleMessageBox)[0].event, box));
    EXPECT_EQ(box.style, 260);
    // Box and log line differ in wording: the box has a line break before OR, the log line stays
    // in one piece.
    EXPECT_EQ(box.message, "\"Fast Disk\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port before "
                           "using.\nOR use Linux kernel 4.13 or later");
    EXPECT_TRUE(log.contains("\"Fast Disk\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, OR use "
                             "Linux kernel 4.13 or later"));
    // The refused device never got as far as an attach write.
    EXPECT_EQ(vhci->attachLines().size(), 1u);

    MsgPtr unbind = allocMsg(MsgType::UnbindAck, 0);
    unbind->address = 7;
    driver->queueDriverWork(std::move(unbind), kConnection);
    EXPECT_TRUE(vhci->waitForDetach(0));
}

// The device name is the server's text: a line break in it stays inside the
// line and the box, whose own line break stays as it is.
TEST_F(BridgeOldKernel, ServersDeviceNameStaysOnTheLineOfTheRefusal)
{
    usbiptest::LogCapture log;
    zvtest::BusRecorder recorder({EventId::DisplaySingleMessageBox});
    fakekernel::LoopbackDevice superSpeed(3);
    // What follows the line break is shaped like a log line of its own, which is how it would
    // appear if the break were written out as it is.
    driver->queueDriverWork(superSpeed.makeBindAck(8, "Disk\n2030-01-01 00:00:00 INFO  :F"), kConnection);
    ASSERT_TRUE(recorder.waitFor(EventId::DisplaySingleMessageBox));
    MessageBoxEvent box;
    ASSERT_TRUE(bus::readPayload(*recorder.recordsOf(EventId::DisplaySingleMessageBox)[0].event, box));
    // The break in the name has turned into a backslash and an n, while the one before OR, from
    // the program's own text, is still a real one.
    EXPECT_EQ(box.message, "\"Disk\\n2030-01-01 00:00:00 INFO  :F\" is a USB 3.0 device, please plug it into a USB 2.0 "
                           "hub or port before using.\nOR use Linux kernel 4.13 or later");
    EXPECT_TRUE(log.contains("\"Disk\\n2030-01-01 00:00:00 INFO  :F\" is a USB 3.0 device, please plug it into a USB "
                             "2.0 hub or port, OR use Linux kernel 4.13 or later"));
}

TEST_F(BridgeOldKernel, FloodOfSuperSpeedBindsGivesALineAndABoxASecond)
{
    // Attached before the log is captured; the flood needs a working device to send its control
    // requests through.
    auto port = attach(7, kConnection, 2);
    ASSERT_TRUE(port);
    usbiptest::LogCapture log;
    zvtest::MessageBoxLog boxes;
    zvtest::BusRecorder stops({EventId::PerformStopUsingDevice});
    fakekernel::LoopbackDevice superSpeed(3);
    size_t sent = 0;
    const std::vector<zvtest::FloodRow> rows = {
        {"a granted bind of a super-speed device",
         [&] {
             ++sent;
             driver->queueDriverWork(superSpeed.makeBindAck(8, "Fast Disk"), kConnection);
         },
         "\"Fast Disk\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, OR use"},
    };
    // Its box is posted behind its stop-using request: once every request
    // is on the bus, so is every box.
    auto handled = [&] {
        Reply r;
        if (!port->control(0x80, 0, 0, 0, 2, {}, &r))
            return false;
        // The control reply shows that the transmit thread is past the binds, but the requests and
        // boxes they caused travel over the bus, so that has to be emptied as well.
        const bool all = stops.waitFor(EventId::PerformStopUsingDevice, sent, std::chrono::seconds(60));
        zvtest::pumpIdle();
        return all;
    };
    zvtest::floodAndAccount(rows, handled, log);

    // The words "before using." occur in the box and not in the log line, so the two can be
    // counted apart.
    const std::string box =
        "\"Fast Disk\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port before using.";
    EXPECT_EQ(log.count(box), log.count(rows[0].line));
    // Shown and left-out boxes must add up: with 500 binds and 3 boxes shown, 497 have to be
    // accounted for as left out.
    EXPECT_EQ(log.count(box) + log.leftOut(box), sent);
    EXPECT_EQ(stops.count(EventId::PerformStopUsingDevice), sent);
    EXPECT_EQ(vhci->attachLines().size(), 1u);
}

// Takes the attach file away so that the driver fails at the last step, when it has already picked
// a port and made a connection.
TEST_F(Bridge, FailedAttachWriteLeavesNothingBehind)
{
    usbiptest::LogCapture log;
    zvtest::BusRecorder recorder({EventId::PerformStopUsingDevice});
    // This is the system call, on a path inside the test's own sysfs tree.
    ASSERT_EQ(unlink(usbiptest::sysPath("/sys/devices/platform/vhci_hcd.0/attach").c_str()), 0);
    driver->queueDriverWork(device->makeBindAck(kAddress, "no attach file"), kConnection);
    ASSERT_TRUE(recorder.waitFor(EventId::PerformStopUsingDevice));
    // Error 2 is ENOENT, for the file just removed.
    EXPECT_TRUE(log.contains("Open error 2 while attaching device to the virtual host controller"));
    EXPECT_TRUE(log.contains("Error attaching remote device 7 to vhci_hcd virtual port 0"));
    EXPECT_EQ(driver->attachedDeviceCount(), 0u);
    // The connection made for it ends too.
    EXPECT_TRUE(server->waitFor([&] {
        const int probe = socket(AF_UNIX, SOCK_STREAM, 0); // each accept reaps finished threads
        struct sockaddr_un address;
        const socklen_t length = listenerAddress(&address);
        connect(probe, reinterpret_cast<struct sockaddr*>(&address), length);
        close(probe);
        // One thread is allowed, since the probe of this very round may still be counted.
        return driver->receiveThreadCount() <= 1;
    }));
}

// Two refusals before any attach write: a BindAck that is too short, and one that finds no free
// local id. Both devices must be given back to the server.
TEST_F(Bridge, RefusedAttachesAskTheServerToReleaseTheDevice)
{
    usbiptest::LogCapture log;
    zvtest::BusRecorder recorder({EventId::PerformStopUsingDevice});
    // A BindAck too short for its device block.
    MsgPtr shortAck = allocMsg(MsgType::BindAck, 1000);
    shortAck->address = 20;
    msgPayload(shortAck)[4] = 2;
    driver->queueDriverWork(std::move(shortAck), kConnection);
    // The recorder keeps adding up, so the first refusal is waited for as one event and the second
    // below as two.
    ASSERT_TRUE(recorder.waitFor(EventId::PerformStopUsingDevice, 1));
    EXPECT_TRUE(log.contains("BindAck of device 20 holds 1000 payload bytes"));

    // Every local device id taken: no attach with id 0.
    for (uint32_t i = 0; i < 251; ++i)
        driver->compressAddress(1000 + i, 9);
    fakekernel::LoopbackDevice model;
    driver->queueDriverWork(model.makeBindAck(21, "full"), kConnection);
    ASSERT_TRUE(recorder.waitFor(EventId::PerformStopUsingDevice, 2));
    EXPECT_TRUE(log.contains("Internal error, out of addresses!"));
    // Neither refusal may have written to the attach file.
    EXPECT_TRUE(vhci->attachLines().empty());
    EXPECT_EQ(driver->attachedDeviceCount(), 0u);
}

} // namespace

// ---- the fake kernel serving another process, as around the real program ----

namespace {

// Runs a driver with one loopback device in a child process until `done`
// reaches end of file.
[[noreturn]] void runDriverChild(int go, int done)
{
    // Blocks until the parent has its fake kernel running; the driver would find no files to work
    // with before that.
    char byte;
    if (read(go, &byte, 1) != 1)
        _exit(2);
    zvtest::FakeApplication app;
    auto server = std::make_shared<usbiptest::FakeServerLink>();
    server->addConnection(1);
    auto device = std::make_shared<fakekernel::LoopbackDevice>(2);
    server->addDevice(1, 7, device);
    int code = 0;
    {
        LinuxKernelSide::Options options = usbiptest::kernelOptions();
        options.release = "6.1.0";
        LinuxKernelSide kernel(options);
        LinuxClientDriver driver(&app, server, nullptr, kernel);
        server->setDriver(&driver);
        // The exit code tells the parent where it went wrong: 2 for no go signal, 3 for a failed
        // start, 4 for devices left after the stop. _exit keeps the child from running the exit
        // handlers it inherited from the test program.
        if (!driver.start())
            _exit(3);
        driver.queueDriverWork(device->makeBindAck(7, "child device"), 1);
        // The parent writes nothing here; read returns 0 once the last writing end of the pipe is
        // closed.
        while (read(done, &byte, 1) > 0)
        {
        }
        driver.stop();
        server->stop();
        code = driver.attachedDeviceCount() == 0 ? 0 : 4;
    }
    // Placed after the block, because _exit runs no destructors and the driver should be gone by
    // then.
    _exit(code);
}

// The parent plays the kernel and the child runs the driver, with one pipe to start the child and
// another to end it.
TEST(CrossProcess, FakeKernelServesADriverInAnotherProcess)
{
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    // Forked before the fake kernel exists, so the child has no copy of it and must reach it from
    // outside.
    const pid_t child = fork();
    if (child == 0)
    {
        // The child has to close its own copy of done[1]; while that is open, its read on done[0]
        // would not see end of file.
        close(go[1]);
        close(done[1]);
        runDriverChild(go[0], done[0]);
    }
    ASSERT_GT(child, 0);
    close(go[0]);
    close(done[0]);

    fakekernel::VhciOptions options;
    options.root = usbiptest::sysRoot();
    // The socket number in the attach line is a descriptor of the child, so the fake kernel is
    // told which process to look in.
    options.clientPid = child;
    fakekernel::FakeVhci vhci(options);
    std::string error;
    ASSERT_TRUE(vhci.start(&error)) << error;
    // Sent once start() has succeeded, as the child starts its driver upon this byte.
    ASSERT_EQ(write(go[1], "g", 1), 1);
    auto port = vhci.waitForAttach();
    ASSERT_TRUE(port);
    EXPECT_EQ(port->port(), 0);
    EXPECT_EQ(port->devid(), 4u);
    fakekernel::DeviceInfo info;
    EXPECT_TRUE(port->enumerate(&info));
    EXPECT_EQ(info.product, "fake loop device");
    Reply r;
    ASSERT_TRUE(port->waitReply(port->submit(bulk(2, false, 0, {4, 5, 6})), &r, kWait));
    ASSERT_TRUE(port->waitReply(port->submit(bulk(1, true, 64)), &r, kWait));
    EXPECT_EQ(r.data, Bytes({4, 5, 6}));

    close(done[1]); // the child stops its driver: the device is detached
    EXPECT_TRUE(vhci.waitForDetach(0));
    int status = 0;
    // Collects the child, so that no zombie remains, and waits until its whole shutdown is over
    // before the errors are looked at.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(go[1]);
    EXPECT_TRUE(vhci.errors().empty()) << ::testing::PrintToString(vhci.errors());
    vhci.stop();
}

} // namespace
