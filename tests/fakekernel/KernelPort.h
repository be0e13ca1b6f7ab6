#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fakekernel {

// One isochronous packet as USB/IP describes it.
struct IsoPacket
{
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t actualLength = 0;
    int32_t status = 0;
};

// A request the fake kernel sends (CMD_SUBMIT).
struct Submit
{
    uint32_t direction = 1; // 1 IN, 0 OUT
    uint32_t ep = 0;
    uint32_t transferFlags = 0;
    uint32_t length = 0;      // transfer_buffer_length (OUT: set from `out` when 0)
    uint8_t setup[8] = {};
    std::vector<uint8_t> out; // OUT data
    std::vector<uint32_t> isoLengths; // one entry per packet: an isochronous request
    uint32_t startFrame = 0;
    uint32_t interval = 0;
};

// A reply the client wrote (RET_SUBMIT or RET_UNLINK).
struct Reply
{
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    int32_t status = 0;
    uint32_t actualLength = 0;
    uint32_t startFrame = 0;
    uint32_t numberOfPackets = 0;
    uint32_t errorCount = 0;
    std::vector<uint8_t> data; // IN data as sent (isochronous: packet after packet)
    std::vector<IsoPacket> packets;
    uint64_t arrival = 0; // 1 for the first reply read on the port, and so on
};

// What enumeration learnt of a device.
struct DeviceInfo
{
    std::vector<uint8_t> deviceDescriptor;
    std::vector<uint8_t> configuration;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint8_t maxPacketSize0 = 0;
    std::string manufacturer;
    std::string product;
    std::string serial;
};

// vhci_hcd's end of one attached device's USB/IP connection: sends
// CMD_SUBMIT and CMD_UNLINK, reads the client's replies on its own thread
// and checks them against what the kernel would accept (known sequence
// number, echoed devid, direction and endpoint, lengths within the request,
// isochronous totals, no RET_SUBMIT after a request was answered by
// RET_UNLINK -ECONNRESET).
class KernelPort
{
public:
    // fd: the socket the client named in its attach line (now ours).
    // seqnums: the controller's counter, shared by all its ports.
    // onClosed runs on the reader thread when the client ends the connection
    // (or the kernel side does).
    KernelPort(int fd, int port, uint32_t devid, int speed, std::atomic<uint32_t>* seqnums,
               uint32_t nonIsoPackets, std::function<void(KernelPort*)> onClosed = nullptr);
    ~KernelPort();
    KernelPort(const KernelPort&) = delete;
    KernelPort& operator=(const KernelPort&) = delete;

    int port() const { return port_; }
    uint32_t devid() const { return devid_; }
    int speed() const { return speed_; }

    // Sends a request; returns its sequence number, 0 when the send failed.
    uint32_t submit(const Submit& request);
    // Sends CMD_UNLINK for a request; returns the unlink's sequence number.
    uint32_t unlink(uint32_t seqnum);
    // Waits for the reply to a request or to an unlink.
    bool waitReply(uint32_t seqnum, Reply* reply, std::chrono::milliseconds timeout);
    // Like waitReply, but forgets the reply (long runs keep nothing).
    bool takeReply(uint32_t seqnum, Reply* reply, std::chrono::milliseconds timeout);
    // True when a reply to that sequence number has arrived (without waiting).
    bool hasReply(uint32_t seqnum);

    // Synchronous helpers.
    bool control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                 const std::vector<uint8_t>& out, Reply* reply,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The usual sequence of a high-speed enumeration (vhci answers
    // SET_ADDRESS itself, so it is not sent), ending with SET_CONFIGURATION.
    bool enumerate(DeviceInfo* info, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Writes raw bytes (for malformed-request tests).
    bool sendRaw(const void* data, size_t length);

    // Stops (or resumes) reading the client's replies: a kernel that does
    // not keep up. Replies stay in the socket meanwhile.
    void pauseReading(bool paused);

    // The client closed its end.
    bool waitClosed(std::chrono::milliseconds timeout);
    bool closed();
    // Ends the connection from the kernel's side, as a detach does.
    void disconnect();

    std::vector<std::string> errors();

private:
    struct Outstanding
    {
        uint32_t direction = 0;
        uint32_t ep = 0;
        uint32_t length = 0;
        uint32_t packets = 0;
        bool iso = false;
    };

    void readerRoutine();
    bool readExact(void* buffer, size_t length);
    void error(const std::string& text);

    int fd_;
    const int port_;
    const uint32_t devid_;
    const int speed_;
    std::atomic<uint32_t>* seqnums_;
    const uint32_t nonIsoPackets_;
    const std::function<void(KernelPort*)> onClosed_;
    std::mutex disconnectMutex_;
    std::mutex writeMutex_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::map<uint32_t, Outstanding> outstanding_;
    std::map<uint32_t, uint32_t> unlinks_; // unlink seqnum -> victim
    std::set<uint32_t> cancelled_;         // answered by RET_UNLINK -ECONNRESET
    std::map<uint32_t, Reply> replies_;
    std::vector<std::string> errors_;
    bool closed_ = false;
    bool readingPaused_ = false;
    bool disconnecting_ = false;
    uint64_t arrivals_ = 0; // reader thread only
    std::thread reader_;
};

} // namespace fakekernel
