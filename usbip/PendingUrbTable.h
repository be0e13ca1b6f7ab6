#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class UsbipLink;

// A USB/IP request waiting for the server's reply.
struct PendingUrb
{
    uint32_t command = 1;
    uint32_t seqnum = 0;
    uint32_t devid = 0;          // as the kernel sent it; echoed in the reply
    uint32_t address = 0;        // server device address
    uint16_t connectionId = 0;   // the server connection the request went to
    uint32_t direction = 0;
    uint32_t ep = 0;
    uint32_t transferFlags = 0;
    uint32_t transferBufferLength = 0;
    uint32_t startFrame = 0;
    uint32_t numberOfPackets = 0; // packet count (0 for non-isochronous)
    uint32_t interval = 0;
    uint8_t setup[8] = {};
    std::vector<uint8_t> isoDescriptors; // the kernel's, as received
    std::shared_ptr<UsbipLink> link;     // where the reply goes
};

// The requests waiting for replies. A reply finds its request by connection,
// device address and tag, so one server can never answer another's request;
// a CMD_UNLINK finds it by its connection and sequence number. Every
// operation is one critical section.
class PendingUrbTable
{
public:
    // Stores the entry; one already stored under the same key is replaced.
    void add(std::unique_ptr<PendingUrb> urb);

    // Removes and returns the request a reply answers, or null.
    std::unique_ptr<PendingUrb> take(uint16_t connectionId, uint32_t address, uint32_t tag);

    // The connection a reply would go to (the request stays), or null.
    std::shared_ptr<UsbipLink> linkOf(uint16_t connectionId, uint32_t address, uint32_t tag) const;

    // Removes and returns the request `seqnum` that came on `link`, or null.
    std::unique_ptr<PendingUrb> takeForUnlink(const UsbipLink* link, uint32_t seqnum);

    // Removes every request that came on `link`; returns how many.
    size_t removeLink(const UsbipLink* link);

    size_t size() const;

private:
    struct Key
    {
        uint16_t connectionId;
        uint32_t address;
        uint32_t tag;
        bool operator==(const Key& other) const
        {
            return connectionId == other.connectionId && address == other.address && tag == other.tag;
        }
    };
    struct KeyHash
    {
        size_t operator()(const Key& k) const
        {
            return std::hash<uint64_t>()((static_cast<uint64_t>(k.tag) << 32) ^ (static_cast<uint64_t>(k.address) << 16) ^
                                         k.connectionId);
        }
    };

    mutable std::mutex mutex_;
    std::unordered_map<Key, std::unique_ptr<PendingUrb>, KeyHash> entries_;
};
