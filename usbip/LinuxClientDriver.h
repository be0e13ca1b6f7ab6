#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "payloads/UniqueFd.h"
#include "usbip/ClientDriver.h"
#include "usbip/DeviceRecord.h"
#include "usbip/PendingUrbTable.h"
#include "usbip/UsbipProtocol.h"

class LinkReader;
class KernelSide;
class UsbipLink;

// The client driver on Linux: attaches devices to vhci_hcd through its sysfs
// files and serves the kernel's USB/IP connections on an abstract local
// socket. Threads: the accept thread, one receive thread per accepted
// connection, and the driver transmit thread.
//
// Before the transmit thread hands a connected socket to the kernel it
// writes a 4-byte attach token into it, which the receive thread reads
// first: so a receive thread knows its device, and when its connection ends
// without a detach of ours (vhci_hcd then frees the port by itself) the
// device's record goes too, instead of a later detach hitting whatever
// device the port holds by then.
class LinuxClientDriver : public ClientDriver
{
public:
    // kernel: the vhci_hcd files, the release that picks their layout, the
    // usbfs switch and the listener's name; it outlives the driver.
    LinuxClientDriver(Application* application, std::shared_ptr<ServerLink> serverLink,
                      std::shared_ptr<DeviceRecordFinder> deviceRecords, KernelSide& kernel);
    ~LinuxClientDriver() override;

    bool start() override;
    void stop() override;
    void handleSetDriverDebugLevel(wxThreadEvent& event) override;

    // The abstract address of a USB/IP listener of the name (the driver's:
    // the kernel side's, "usbip_local"); returns the address length to pass
    // to bind and connect.
    static socklen_t listenerAddress(const std::string& name, struct sockaddr_un* address);

    bool usesNewSysfsLayout() const;
    int getKernelMajor() const { return kernelMajor_; }
    int getKernelMinor() const { return kernelMinor_; }
    // Receive threads not yet reaped, and requests waiting for replies.
    size_t receiveThreadCount() const;
    size_t pendingRequestCount() const { return pendingUrbs_.size(); }

private:
    struct RxThread
    {
        std::thread thread;
        std::shared_ptr<UsbipLink> link;
        std::atomic<bool> done{false};
    };
    struct DeviceKey
    {
        uint32_t address;
        uint16_t connectionId;
        bool operator==(const DeviceKey& o) const { return address == o.address && connectionId == o.connectionId; }
    };
    struct DeviceKeyHash
    {
        size_t operator()(const DeviceKey& k) const { return std::hash<uint32_t>()(k.address); }
    };

    // Listener and accept thread.
    bool startUSBIPServer();
    void usbipServerThreadRoutine();
    void reapFinishedRxThreads();
    void shutdownAllLinks();

    // Kernel side: requests in, cancels, local answers.
    void usbipRxThreadRoutine(RxThread* self);
    // A bulk or interrupt OUT request whose data is read from the socket
    // straight into its message (not taken for other requests, which read
    // their data first).
    enum class DirectOut
    {
        Submitted,
        NotTaken,
        ReadFailed, // logged; the receive thread ends
    };
    DirectOut submitBulkOutDirect(const usbip::CmdSubmit& cmd, LinkReader& reader,
                                  const std::shared_ptr<UsbipLink>& link);
    bool translateCmdSubmitToZorvane(const usbip::CmdSubmit& cmd, const uint8_t* outData,
                                     const uint8_t* isoDescriptors, const std::shared_ptr<UsbipLink>& link);
    bool translateUSBIPCtrlRequestToZorvane(const usbip::CmdSubmit& cmd, const uint8_t* outData,
                                            const std::shared_ptr<UsbipLink>& link);
    void translateUnlinkSubmitToZorvane(const usbip::CmdUnlink& cmd, const std::shared_ptr<UsbipLink>& link);
    std::unique_ptr<PendingUrb> newPendingUrb(const usbip::CmdSubmit& cmd, const uint8_t* isoDescriptors,
                                              const std::shared_ptr<UsbipLink>& link);
    bool endpointType(uint32_t address, uint16_t connectionId, uint8_t endpointAddress, uint8_t* type);

    // Transmit thread: attach, detach, replies to the kernel.
    void driverTxThreadRoutine();
    // One work item, on the transmit thread or in its place; false when the
    // thread must end.
    bool handleWorkItem(DriverWorkItem item);
    bool handleReplyNow(DriverWorkItem& item) override;
    void translateToUSBIP(MsgHeader* msg, uint16_t connectionId);
    std::unique_ptr<PendingUrb> takePendingUrb(uint16_t connectionId, uint32_t address, uint32_t tag);
    void handleBindAck(MsgHeader* msg, uint16_t connectionId);
    int bindDevice(MsgHeader* msg, uint16_t connectionId);
    void handleDeviceUnbindAckMsg(MsgHeader* msg, uint16_t connectionId);
    void detachDevice(uint32_t address, uint16_t connectionId);
    void detachDevicesOf(bool allConnections, uint16_t connectionId);
    void forgetLostDevice(uint32_t attachToken);
    void setCurrentConfiguration(uint32_t address, uint16_t connectionId, uint32_t configuration);
    void postStopUsing(uint32_t address, uint16_t connectionId);

    KernelSide& kernel_;
    std::thread usbipServerThread_;
    std::list<std::unique_ptr<RxThread>> usbipRxThreads_;
    mutable std::mutex usbipRxThreadsMutex_;
    UniqueFd serverSocket_;
    std::atomic<bool> stopServer_{false};
    int kernelMajor_ = 0;
    int kernelMinor_ = 0;
    std::mutex deviceRecordsMutex_;
    PendingUrbTable pendingUrbs_; // its own mutex is the pending-requests mutex
    std::unordered_map<DeviceKey, std::unique_ptr<DeviceRecord>, DeviceKeyHash> deviceRecords_;
    uint32_t nextAttachToken_ = 1; // transmit thread only
    std::thread driverTxThread_;
    std::mutex txFinishedMutex_;
    std::condition_variable txFinishedCondition_;
    bool txFinished_ = false;
};
