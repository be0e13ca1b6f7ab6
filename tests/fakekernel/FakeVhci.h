#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakekernel/FifoWriteCatcher.h"
#include "tests/fakekernel/KernelPort.h"

namespace fakekernel {

struct VhciOptions
{
    // Where the sysfs tree lies: "" for the real paths (inside a private
    // mount namespace), else a directory of the test's own that the client
    // reaches through its kernel side's root.
    std::string root;
    // Kernels from 4.13: vhci_hcd.0 with "status", "status.1", ... and
    // hs/ss hubs; older ones: vhci_hcd with one status file.
    bool newLayout = true;
    int controllers = 1;
    // Newer layout: hs ports and ss ports of each controller; older: all ports.
    int portsPerHub = 15;
    // The process whose attach lines are served (0: this process; -1: any
    // process, e.g. a client that forks into a daemon).
    pid_t clientPid = 0;
    // number_of_packets of non-isochronous CMD_SUBMIT (0, or 0xffffffff as
    // newer kernels send).
    uint32_t nonIsoPackets = 0;
};

// A stand-in for vhci_hcd under a sysfs tree of its own (a private one, see
// enterPrivateSysfs, or one below a root directory): the driver's entry
// under /sys/bus/platform/drivers,
// status files in the kernel's own format, and attach and detach files that
// act like the kernel's. An attach line takes over the socket it names and
// the port's device is then served by a KernelPort; a detach line (or the
// client closing the connection) frees the port again. Attach lines the
// kernel would refuse are recorded as errors (the write itself succeeds).
class FakeVhci
{
public:
    explicit FakeVhci(VhciOptions options = VhciOptions());
    ~FakeVhci();
    FakeVhci(const FakeVhci&) = delete;
    FakeVhci& operator=(const FakeVhci&) = delete;

    bool start(std::string* error);
    // Ends every device connection and removes the tree.
    void stop();
    // Narrows the attach and detach writes served to one process (after
    // start with clientPid -1, once the client runs).
    void setClientPid(pid_t pid);

    // The next device attached (in order), or null after the time-out.
    std::shared_ptr<KernelPort> waitForAttach(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for a detach line naming the port.
    bool waitForDetach(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits until the port shows as free in its status file.
    bool waitPortFree(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Marks a port as used by some other device (no connection behind it).
    void setPortUsed(int port, bool used);
    // While held, an attach write stays blocked (nothing else is served).
    void holdAttaches(bool hold);

    std::vector<std::string> attachLines() const;
    std::vector<std::string> detachLines() const;
    // Lines the kernel would refuse, broken replies seen by the ports, and
    // trouble catching writes.
    std::vector<std::string> errors() const;
    size_t attachedCount() const;

    // The status file of a controller, as written.
    std::string statusText(int controller) const;
    // The port numbers of a hub ("hs" or "ss") of a controller.
    int firstPort(int controller, bool superSpeedHub) const;

private:
    struct Slot
    {
        bool used = false;
        int speed = 0;
        uint32_t devid = 0;
        int sockfd = 0;
        std::shared_ptr<KernelPort> port;
    };

    void onAttach(const std::string& line);
    void onDetach(const std::string& line);
    void onPortClosed(KernelPort* port);
    // The slot a port number names (newer layout: by its own hub); -1 when
    // out of range.
    int slotOfPort(int port) const;
    // Where an attach of this port and speed lands (the kernel picks the hub
    // by the speed); -1 when out of range.
    int slotForAttach(int port, int speed) const;
    void writeStatusLocked();
    std::string statusTextLocked(int controller) const;
    std::string deviceDir() const;
    std::string driversDir() const;
    void error(const std::string& text);

    const VhciOptions options_;
    std::unique_ptr<FifoWriteCatcher> catcher_;
    std::atomic<uint32_t> seqnums_{0};
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::vector<Slot> slots_; // newer layout: per controller hs then ss
    std::deque<std::shared_ptr<KernelPort>> attached_;
    std::vector<std::string> attachLines_;
    std::vector<std::string> detachLines_;
    std::vector<int> detachedPorts_;
    std::vector<std::string> errors_;
    std::vector<std::shared_ptr<KernelPort>> allPorts_;
    bool started_ = false;
    bool holdAttaches_ = false;
};

} // namespace fakekernel
