/*
 * Claims interface 0 of the device and runs a fixed table of checks over one UsbfsDevice, stopping
 * at the first failure. A check reports by string: empty means passed, anything else says what
 * went wrong, and run() puts the check's name in front. Checks share the device's state, so each
 * must leave it usable for the next: the loop drained, the halt cleared, configuration 1 active
 * and interface 0 claimed. Data is either generated from a seed and compared after its return, or
 * computed by the formula the device is expected to follow.
 */
#include "tests/vm/UsbfsLoopbackCheck.h"

#include "tests/vm/UsbfsDevice.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

namespace zvtest {

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The loopback device's endpoints (configuration 1, interface 0).
constexpr unsigned kLoopIn = 0x81;
constexpr unsigned kLoopOut = 0x02;
constexpr unsigned kInterruptIn = 0x83;
constexpr unsigned kIsoIn = 0x84;
constexpr unsigned kIsoOut = 0x05;
constexpr unsigned kSourceIn = 0x86;
constexpr unsigned kSinkOut = 0x07;
// Configuration 2.
constexpr unsigned kConfig2In = 0x88;
constexpr unsigned kConfig2InterruptOut = 0x09;

// Bounds the asynchronous waits and the cancel; the synchronous transfers have the time-out built
// into UsbfsDevice.
constexpr auto kLimit = 10000ms;

// The second term keeps the sequence from repeating every 256 bytes: index 0 gives 0, index 1
// gives 7, and index 256 gives 1792 + 1, which is 1 in the low byte. A lost or doubled 256-byte
// block therefore shows up.
std::uint8_t sourceByte(std::uint32_t index)
{
    return static_cast<std::uint8_t>(index * 7 + (index >> 8));
}

// A xorshift generator: the same seed gives the same bytes again. Each check passes its own seed,
// so data left over from another check does not match. The state must not start at zero, because
// it would stay zero; seeds 1 to 5 used here do not lead there.
Bytes seeded(std::size_t n, std::uint32_t seed)
{
    Bytes v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

// The lengths are compared first, which also keeps the loop inside both buffers. Empty means
// equal.
std::string firstDifference(const Bytes& want, const std::uint8_t* got, std::size_t gotLength)
{
    if (gotLength != want.size())
        return std::to_string(gotLength) + " bytes instead of " + std::to_string(want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        if (want[i] != got[i])
            return "byte " + std::to_string(i) + " is " + std::to_string(got[i]) + ", not " + std::to_string(want[i]);
    return std::string();
}

// An isochronous request with its packet table (usbfs wants them in one block).
struct IsoRequest
{
    // The packet table directly follows the urb, so both come from one zeroed allocation: 8
    // packets add 8 descriptors of 12 bytes each. The vector is never resized, so pointers from
    // urb() hold as long as the object lives.
    explicit IsoRequest(unsigned packets)
        : memory(sizeof(usbdevfs_urb) + packets * sizeof(usbdevfs_iso_packet_desc), 0)
    {
        // usbfs learns the length of the table from this field, so it must match the allocation.
        urb()->number_of_packets = static_cast<int>(packets);
    }
    usbdevfs_urb* urb() { return reinterpret_cast<usbdevfs_urb*>(memory.data()); }
    usbdevfs_iso_packet_desc& packet(unsigned i) { return urb()->iso_frame_desc[i]; }
    std::vector<std::uint8_t> memory;
};

// Each public method is one check. They expect interface 0 to be claimed already and return an
// empty string on success.
class Checks
{
public:
    explicit Checks(UsbfsDevice& device) : device_(device) {}

    // Sends 40 bytes with one vendor request and reads them back with another. 0x40 is vendor,
    // device, OUT; 0xc0 is the same with the IN bit. The read offers 64 bytes, so the device's own
    // length of 40 is tested as well.
    std::string vendorControl()
    {
        Bytes out = seeded(40, 1);
        if (device_.control(0x40, 0x01, 0, 0, out.data(), static_cast<std::uint16_t>(out.size())) !=
            static_cast<int>(out.size()))
            return "OUT: " + device_.error();
        Bytes in(64);
        const int n = device_.control(0xc0, 0x02, 0, 0, in.data(), static_cast<std::uint16_t>(in.size()));
        if (n < 0)
            return "IN: " + device_.error();
        return firstDifference(out, in.data(), static_cast<std::size_t>(n));
    }

    std::string bulkLoop()
    {
        // Not a whole number of packets: the last one is short.
        const Bytes out = seeded(3000, 2);
        // bulk() takes a writable pointer, so the reference data stays apart from what is handed
        // to the kernel.
        Bytes copy = out;
        if (device_.bulk(kLoopOut, copy.data(), static_cast<unsigned>(copy.size())) != static_cast<int>(out.size()))
            return "OUT: " + device_.error();
        // Larger than the 3000 bytes sent, so the read has to end on the short packet and not on a
        // full buffer.
        Bytes in(4096);
        const int n = device_.bulk(kLoopIn, in.data(), static_cast<unsigned>(in.size()));
        if (n < 0)
            return "IN: " + device_.error();
        return firstDifference(out, in.data(), static_cast<std::size_t>(n));
    }

    std::string sourceAndSink()
    {
        Bytes in(65536);
        const int n = device_.bulk(kSourceIn, in.data(), static_cast<unsigned>(in.size()));
        // A short count is no ioctl failure and leaves error() unset by this call, so the message
        // gives the count instead.
        if (n != static_cast<int>(in.size()))
            return "source: " + (n < 0 ? device_.error() : std::to_string(n) + " bytes");
        for (std::size_t k = 0; k < in.size(); ++k)
            if (in[k] != sourceByte(static_cast<std::uint32_t>(k)))
                return "source: byte " + std::to_string(k) + " wrong";
        // Only the number of bytes accepted is checked for the sink; nothing is read back.
        Bytes out = seeded(65536, 3);
        const int m = device_.bulk(kSinkOut, out.data(), static_cast<unsigned>(out.size()));
        if (m != static_cast<int>(out.size()))
            return "sink: " + (m < 0 ? device_.error() : std::to_string(m) + " bytes");
        return std::string();
    }

    // Two reports in a row must be 8 bytes each: byte 0 is a counter that rises by one, bytes 1 to
    // 7 hold their own index.
    std::string interruptIn()
    {
        std::uint8_t first[8] = {}, second[8] = {};
        if (device_.bulk(kInterruptIn, first, 8) != 8 || device_.bulk(kInterruptIn, second, 8) != 8)
            return device_.error();
        // The cast makes the counter wrap: after 255 the next report must carry 0, not 256.
        if (static_cast<std::uint8_t>(first[0] + 1) != second[0])
            return "the counter went from " + std::to_string(first[0]) + " to " + std::to_string(second[0]);
        for (int i = 1; i < 8; ++i)
            if (first[i] != i || second[i] != i)
                return "byte " + std::to_string(i) + " wrong";
        return std::string();
    }

    std::string haltAndClear()
    {
        // SET_FEATURE(ENDPOINT_HALT): the next transfer stalls (-EPIPE)
        // until CLEAR_FEATURE, which the kernel sends for usbfs' CLEAR_HALT.
        if (device_.control(0x02, 0x03, 0, kSourceIn, nullptr, 0) != 0)
            return "set halt: " + device_.error();
        std::uint8_t in[64];
        const int n = device_.bulk(kSourceIn, in, sizeof(in));
        // bulk() returns the negative errno, so a stall is told apart from a time-out or from
        // data.
        if (n != -EPIPE)
            return "a halted endpoint answered " + std::to_string(n) + ", not a stall";
        if (!device_.clearHalt(kSourceIn))
            return device_.error();
        // A full read shows that the endpoint moves data again, and leaves it working for the
        // configuration check.
        if (device_.bulk(kSourceIn, in, sizeof(in)) != static_cast<int>(sizeof(in)))
            return "after the clear: " + device_.error();
        return std::string();
    }

    std::string isoIn()
    {
        // Odd packets come back half full: the data arrives packed and the
        // kernel moves each packet to its offset by the answer's table.
        constexpr unsigned kPackets = 8, kLength = 256;
        IsoRequest request(kPackets);
        // The filler makes places the kernel did not write stand out from most of the expected
        // values.
        Bytes buffer(kPackets * kLength, 0xee);
        usbdevfs_urb* urb = request.urb();
        urb->type = USBDEVFS_URB_TYPE_ISO;
        urb->endpoint = kIsoIn;
        // Lets the kernel pick the starting frame, so no frame number has to be set.
        urb->flags = USBDEVFS_URB_ISO_ASAP;
        urb->buffer = buffer.data();
        urb->buffer_length = static_cast<int>(buffer.size());
        // usbfs derives the packet offsets by adding up these lengths, so packet i starts at i *
        // 256 in the buffer.
        for (unsigned i = 0; i < kPackets; ++i)
            request.packet(i).length = kLength;
        std::string error = submitAndWait(urb);
        if (!error.empty())
            return error;
        if (urb->status != 0 || urb->error_count != 0)
            return "status " + std::to_string(urb->status) + ", " + std::to_string(urb->error_count) + " errors";
        unsigned total = 0;
        for (unsigned i = 0; i < kPackets; ++i)
        {
            const usbdevfs_iso_packet_desc& packet = request.packet(i);
            // Even packets are full at 256 bytes, odd ones carry 128. Packet 2 thus arrives at
            // byte 384 of the packed data but must end up at byte 512 of the buffer.
            const unsigned want = (i % 2) ? kLength / 2 : kLength;
            if (packet.status != 0 || packet.actual_length != want)
                return "packet " + std::to_string(i) + ": status " + std::to_string(packet.status) + ", " +
                       std::to_string(packet.actual_length) + " bytes, not " + std::to_string(want);
            // Packets start with different values, so a swapped or shifted packet is noticed:
            // packet 3 starts at 48, and its byte 5, at buffer offset 773, must be 53.
            for (unsigned j = 0; j < want; ++j)
                if (buffer[i * kLength + j] != static_cast<std::uint8_t>(i * 16 + j))
                    return "packet " + std::to_string(i) + " byte " + std::to_string(j) + " wrong (misplaced data)";
            total += want;
        }
        // Counts the bytes received, not the span of the buffer: 4 * 256 + 4 * 128 = 1536,
        // although the buffer has 2048.
        if (urb->actual_length != static_cast<int>(total))
            return "actual length " + std::to_string(urb->actual_length) + ", packets hold " + std::to_string(total);
        return std::string();
    }

    // Sends 4 packets of 200 bytes and checks the reported status and length of each; the content
    // is not read back.
    std::string isoOut()
    {
        constexpr unsigned kPackets = 4, kLength = 200;
        IsoRequest request(kPackets);
        Bytes buffer = seeded(kPackets * kLength, 4);
        usbdevfs_urb* urb = request.urb();
        urb->type = USBDEVFS_URB_TYPE_ISO;
        urb->endpoint = kIsoOut;
        urb->flags = USBDEVFS_URB_ISO_ASAP;
        urb->buffer = buffer.data();
        urb->buffer_length = static_cast<int>(buffer.size());
        for (unsigned i = 0; i < kPackets; ++i)
            request.packet(i).length = kLength;
        std::string error = submitAndWait(urb);
        if (!error.empty())
            return error;
        if (urb->status != 0 || urb->error_count != 0)
            return "status " + std::to_string(urb->status) + ", " + std::to_string(urb->error_count) + " errors";
        for (unsigned i = 0; i < kPackets; ++i)
            if (request.packet(i).status != 0 || request.packet(i).actual_length != kLength)
                return "packet " + std::to_string(i) + ": status " + std::to_string(request.packet(i).status) + ", " +
                       std::to_string(request.packet(i).actual_length) + " bytes";
        return std::string();
    }

    std::string otherConfiguration()
    {
        // Endpoints of configuration 2 only exist after SET_CONFIGURATION.
        device_.release(0);
        // The interface had to be released first, since the kernel refuses to switch while it is
        // claimed. The switch replaces the interfaces, so interface 0 is claimed anew.
        if (!device_.setConfiguration(2) || !device_.claim(0, false))
            return device_.error();
        std::uint8_t in[64] = {};
        const int n = device_.bulk(kConfig2In, in, sizeof(in));
        // The answer has 7 characters and no terminating zero, so the string is built with an
        // explicit length.
        if (n != 7 || std::string(reinterpret_cast<char*>(in), 7) != "config2")
            return "bulk IN of configuration 2: " + (n < 0 ? device_.error() : std::to_string(n) + " bytes");
        std::uint8_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        if (device_.bulk(kConfig2InterruptOut, out, sizeof(out)) != 8)
            return "interrupt OUT of configuration 2: " + device_.error();
        // Goes back to configuration 1 with interface 0 claimed, as the next check and the final
        // release in run() expect.
        device_.release(0);
        if (!device_.setConfiguration(1) || !device_.claim(0, false))
            return "back to configuration 1: " + device_.error();
        std::uint8_t source[16];
        if (device_.bulk(kSourceIn, source, sizeof(source)) != static_cast<int>(sizeof(source)))
            return "configuration 1 again: " + device_.error();
        return std::string();
    }

    std::string cancelHeldIn()
    {
        // The loop is empty: the device holds the IN. Once it is cancelled,
        // data written later must reach the next IN, not the cancelled one.
        static Bytes buffer(512); // static: a cancel that never completes keeps using it
        static usbdevfs_urb urb;
        // Static storage keeps the values of an earlier call, so the urb is cleared before each
        // use.
        urb = usbdevfs_urb();
        urb.type = USBDEVFS_URB_TYPE_BULK;
        urb.endpoint = kLoopIn;
        urb.buffer = buffer.data();
        urb.buffer_length = static_cast<int>(buffer.size());
        if (!device_.submit(&urb))
            return device_.error();
        if (!device_.nothingCompletes(300ms))
            return "an IN on the empty loop completed";
        int status = 0;
        if (device_.cancel(&urb, kLimit, &status) != 0)
            return device_.error();
        // Both values mean cancelled: -ENOENT after a synchronous kill, -ECONNRESET after an
        // asynchronous unlink. A status of 0 would mean that the request completed normally.
        if (status != -ENOENT && status != -ECONNRESET)
            return "the cancelled IN came back with status " + std::to_string(status);
        const Bytes out = seeded(100, 5);
        Bytes copy = out;
        if (device_.bulk(kLoopOut, copy.data(), static_cast<unsigned>(copy.size())) != 100)
            return "OUT after the cancel: " + device_.error();
        Bytes in(512);
        // If the device still answered the cancelled request, these 100 bytes would go there and
        // this read would find nothing until its time-out.
        const int n = device_.bulk(kLoopIn, in.data(), static_cast<unsigned>(in.size()));
        if (n < 0)
            return "IN after the cancel: " + device_.error() + " (the data went to the cancelled request?)";
        return firstDifference(out, in.data(), static_cast<std::size_t>(n));
    }

private:
    // Empty only means that this urb came back within kLimit. The caller still has to look at its
    // status and its packet table.
    std::string submitAndWait(usbdevfs_urb* urb)
    {
        if (!device_.submit(urb))
            return device_.error();
        usbdevfs_urb* done = nullptr;
        if (device_.reap(&done, kLimit) != 0)
            return device_.error();
        // usbfs hands back the address given at submit, so comparing pointers identifies the
        // request.
        if (done != urb)
            return "another request completed";
        return std::string();
    }

    UsbfsDevice& device_;
};

} // namespace

UsbfsLoopbackCheck::Outcome UsbfsLoopbackCheck::run(const std::string& busid)
{
    Outcome out;
    UsbfsDevice device(busid);
    // Claims without unbinding: if a kernel driver holds interface 0, the run ends here.
    if (!device.isOpen() || !device.claim(0, false))
    {
        out.error = "open: " + device.error();
        return out;
    }
    Checks checks(device);
    // The order matters: bulk-loop empties the loop that cancel-held-in needs empty, and the
    // cancel comes last because a stuck one leaves the device unusable.
    const std::pair<const char*, std::function<std::string()>> table[] = {
        {"vendor-control", [&] { return checks.vendorControl(); }},
        {"bulk-loop", [&] { return checks.bulkLoop(); }},
        {"source-sink", [&] { return checks.sourceAndSink(); }},
        {"interrupt-in", [&] { return checks.interruptIn(); }},
        {"halt-clear", [&] { return checks.haltAndClear(); }},
        {"iso-in", [&] { return checks.isoIn(); }},
        {"iso-out", [&] { return checks.isoOut(); }},
        {"configuration", [&] { return checks.otherConfiguration(); }},
        {"cancel-held-in", [&] { return checks.cancelHeldIn(); }},
    };
    for (const auto& [name, check] : table)
    {
        const std::string error = check();
        if (!error.empty())
        {
            out.error = std::string(name) + ": " + error;
            // Copied out because the device object is destroyed on return. Unless it is stuck, its
            // destructor closes the descriptor, which also drops the claim.
            out.stuck = device.stuck();
            return out;
        }
        out.passed.push_back(name);
    }
    device.release(0);
    out.ok = true;
    return out;
}

} // namespace zvtest
