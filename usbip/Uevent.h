#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The kernel's object events (uevents) as text, and what the kernel-event
// monitor reads out of them. Pure functions; the monitor thread does the
// socket and file work.
namespace uevent {

// One kernel event datagram: a header "ACTION@DEVPATH", NUL, then
// "KEY=VALUE" records, each ending in NUL.
struct Message
{
    std::string header;  // "add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0"
    std::string action;  // "add"
    std::string devpath; // "/devices/platform/..."
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of a record, or null when the event has none.
    const std::string* field(const std::string& key) const;
};

// Reads one datagram of `length` bytes. False (with a reason) for anything
// the kernel does not send: no NUL after the header, a header without "@",
// an empty action, a device path that does not begin with "/", control
// characters or bytes that are not UTF-8 in the header, a record without
// "=" or with an empty key, a last record without its NUL (a cut datagram),
// and ACTION or DEVPATH records that disagree with the header.
bool parse(const uint8_t* data, size_t length, Message* out, std::string* why = nullptr);

enum class OsDeviceKind
{
    None,
    Video,
    Serial,
    SoundCapture,
};

// Sorts an event header, first rule that applies: not an "add@" header, or
// no "vhci_hcd." in it: None; "video4linux": Video (the device still has to
// answer the V4L2 queries); "ttyACM": Serial; a sound capture PCM node
// (".../sound/cardN/pcm...c"): SoundCapture; otherwise None.
OsDeviceKind classify(const std::string& header);

// ".../sound/card<N>/pcm...c" as a whole: the text after "/pcm" may be
// anything, the header must end in "c". The card number is one or more
// digits.
bool isSoundCapturePath(const std::string& header);

// The text after the last "/" of the header; empty when it is empty, "." or
// "..", so that "/dev/" + name always names a node directly in /dev.
std::string deviceNodeName(const std::string& header);

// Where a device below a vhci_hcd controller sits:
// "add@/devices/platform/vhci_hcd.<N>/usb<B>/<bus id>/...".
struct VhciLocation
{
    int controller = -1;        // N
    std::string controllerName; // "vhci_hcd.N"
    std::string busId;          // bus id of the device on the controller's port (behind a hub: of the hub)
};

// False when the header is not of that shape (not below /devices/platform,
// controller name other than "vhci_hcd." and up to four decimal digits, no
// bus id, blanks in the bus id).
bool locateVhciDevice(const std::string& header, VhciLocation* out);

// The sender of a datagram as the socket reports it.
struct Sender
{
    uint32_t portId = 0;  // nl_pid: 0 is the kernel
    uint32_t groups = 0;  // nl_groups: the multicast group mask it was sent to
    bool hasCredentials = false;
    uint32_t uid = 0;
    bool truncated = false; // the datagram did not fit the buffer
};

// The kernel's uevent multicast group, as a group mask.
constexpr uint32_t kKernelGroupMask = 1;

// Only whole datagrams that the kernel itself sent to its uevent group,
// with root credentials, are read.
bool isKernelDatagram(const Sender& sender);

} // namespace uevent
