// LinuxClientDriver: lifecycle, start and stop, the USB/IP listener and its
// accept thread, the debug level. The kernel side (receive threads) and the
// transmit thread live in their own files.
#include "usbip/LinuxClientDriver.h"

#include <wx/log.h>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "payloads/Bus.h"
#include "payloads/SetDebugLevelPayload.h"
#include "payloads/SystemError.h"
#include "usbip/KernelSide.h"
#include "usbip/UsbipLink.h"
#include "usbip/VhciStatus.h"

namespace {

constexpr int kListenBacklog = 5;

// How long stop waits for the transmit thread to finish its queued detaches
// before it cuts the kernel connections that may be holding it up.
constexpr auto kTransmitDrainTime = std::chrono::seconds(10);

} // namespace

LinuxClientDriver::LinuxClientDriver(Application* application, std::shared_ptr<ServerLink> serverLink,
                                     std::shared_ptr<DeviceRecordFinder> deviceRecords, KernelSide& kernelSide)
    : ClientDriver(application, std::move(serverLink), std::move(deviceRecords)), kernel_(kernelSide)
{
}

LinuxClientDriver::~LinuxClientDriver()
{
    unbindDriverHandlers();
    // Normally stopped already; a driver must never outlive its threads.
    stop();
}

socklen_t LinuxClientDriver::listenerAddress(const std::string& name, struct sockaddr_un* address)
{
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // The name overwrites its own first byte with the abstract namespace's
    // NUL, as the listener has always been named ("\0sbip_local").
    const size_t length = std::min(name.size(), sizeof(address->sun_path));
    std::memcpy(address->sun_path, name.data(), length);
    address->sun_path[0] = 0;
    return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);
}

bool LinuxClientDriver::usesNewSysfsLayout() const
{
    return vhci::usesNewSysfsLayout(vhci::KernelVersion{kernelMajor_, kernelMinor_});
}

bool LinuxClientDriver::start()
{
    if (driverTxThread_.joinable())
        return true;
    std::string release;
    if (!kernel_.release(&release))
    {
        const int error = errno;
        wxLogError("Error %d calling uname, %s", error, syserr::text(error));
        return false;
    }
    const vhci::KernelVersion version = vhci::parseKernelRelease(release.c_str());
    kernelMajor_ = version.major;
    kernelMinor_ = version.minor;
    return startUSBIPServer();
}

bool LinuxClientDriver::startUSBIPServer()
{
    serverSocket_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!serverSocket_)
    {
        wxLogError("Creating socket for unix domain server, error %lu (%s)", syserr::number(errno), syserr::text(errno));
        return false;
    }
    // A file of the listener's name may be left in the working directory by
    // older versions; the listener itself lives in the abstract namespace.
    const std::string listenerName = kernel_.usbipListenerName();
    unlink(listenerName.c_str());
    struct sockaddr_un address;
    const socklen_t length = listenerAddress(listenerName, &address);
    if (bind(serverSocket_.get(), reinterpret_cast<struct sockaddr*>(&address), length) != 0)
    {
        wxLogError("bind unix domain socket server, error %lu (%s)", syserr::number(errno), syserr::text(errno));
        serverSocket_.reset();
        return false;
    }
    if (listen(serverSocket_.get(), kListenBacklog) != 0)
    {
        wxLogError("listen unix domain socket server, error %lu (%s)", syserr::number(errno), syserr::text(errno));
        serverSocket_.reset();
        return false;
    }
    stopServer_ = false;
    {
        std::lock_guard<std::mutex> lock(txFinishedMutex_);
        txFinished_ = false;
    }
    usbipServerThread_ = std::thread(&LinuxClientDriver::usbipServerThreadRoutine, this);
    driverTxThread_ = std::thread(&LinuxClientDriver::driverTxThreadRoutine, this);
    openWorkList();
    return true;
}

void LinuxClientDriver::usbipServerThreadRoutine()
{
    for (;;)
    {
        struct sockaddr_un peer;
        socklen_t peerLength = sizeof(peer);
        UniqueFd fd(accept4(serverSocket_.get(), reinterpret_cast<struct sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC));
        if (!fd)
        {
            if (stopServer_)
                break;
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            wxLogError("accept unix domain socket server failed, error %lu (%s)", syserr::number(errno), syserr::text(errno));
            break;
        }
        reapFinishedRxThreads();
        if (stopServer_)
            break;
        // Only the connections this process makes for its own attaches are
        // served; the abstract name is reachable by every local process.
        struct ucred credentials = {};
        socklen_t credentialsLength = sizeof(credentials);
        if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) != 0 ||
            credentials.pid != getpid())
        {
            wxLogError("Refused a USB/IP connection from process %d", static_cast<int>(credentials.pid));
            continue;
        }
        auto rx = std::make_unique<RxThread>();
        rx->link = std::make_shared<UsbipLink>(fd.release());
        RxThread* raw = rx.get();
        std::lock_guard<std::mutex> lock(usbipRxThreadsMutex_);
        usbipRxThreads_.push_back(std::move(rx));
        raw->thread = std::thread(&LinuxClientDriver::usbipRxThreadRoutine, this, raw);
    }
}

void LinuxClientDriver::reapFinishedRxThreads()
{
    std::list<std::unique_ptr<RxThread>> finished;
    {
        std::lock_guard<std::mutex> lock(usbipRxThreadsMutex_);
        for (auto it = usbipRxThreads_.begin(); it != usbipRxThreads_.end();)
        {
            if ((*it)->done)
                finished.splice(finished.end(), usbipRxThreads_, it++);
            else
                ++it;
        }
    }
    for (auto& rx : finished)
        rx->thread.join();
}

size_t LinuxClientDriver::receiveThreadCount() const
{
    std::lock_guard<std::mutex> lock(usbipRxThreadsMutex_);
    return usbipRxThreads_.size();
}

void LinuxClientDriver::shutdownAllLinks()
{
    std::lock_guard<std::mutex> lock(usbipRxThreadsMutex_);
    for (auto& rx : usbipRxThreads_)
        rx->link->shutdown();
}

void LinuxClientDriver::stop()
{
    // Detach every attached device; the transmit thread does it in order.
    queueUnbindForAllBoundDevices();

    if (driverTxThread_.joinable())
    {
        queueDriverWork(nullptr, 0);
        std::unique_lock<std::mutex> lock(txFinishedMutex_);
        if (!txFinishedCondition_.wait_for(lock, kTransmitDrainTime, [this] { return txFinished_; }))
        {
            lock.unlock();
            // Most likely blocked writing to a kernel connection that stopped
            // reading: ending the connections frees it.
            wxLogWarning("The driver transmit thread did not finish, closing the USB/IP connections");
            shutdownAllLinks();
        }
        else
        {
            lock.unlock();
        }
        driverTxThread_.join();
    }

    if (usbipServerThread_.joinable())
    {
        stopServer_ = true;
        shutdown(serverSocket_.get(), SHUT_RDWR);
        usbipServerThread_.join();
    }
    serverSocket_.reset();

    // The kernel ends the connections of detached devices by itself; any
    // left (a failed attach, a stray local connection) must not hold stop.
    shutdownAllLinks();
    std::list<std::unique_ptr<RxThread>> threads;
    {
        std::lock_guard<std::mutex> lock(usbipRxThreadsMutex_);
        threads.swap(usbipRxThreads_);
    }
    for (auto& rx : threads)
        rx->thread.join();
}

void LinuxClientDriver::handleSetDriverDebugLevel(wxThreadEvent& event)
{
    if (!bus::hasPayload<SetDebugLevelPayload>(event))
        return;
    SetDebugLevelPayload payload;
    bus::readPayload(event, payload);
    const int on = payload.on ? 1 : 0;

    // Mark the moment in the system log, then switch the kernel's usbfs
    // traffic logging.
    syslog(LOG_USER | LOG_NOTICE, "zvui debug %s %s, %d", on ? "on" : "off",
           static_cast<const char*>(payload.marker.utf8_str()), on);

    int error = 0;
    if (!kernel_.setUsbfsSnoop(on != 0, &error))
    {
        std::fprintf(stderr, "Error %d setting driver debug level, %s", error,
                     static_cast<const char*>(syserr::text(error).utf8_str()));
        std::fflush(stderr);
    }
}
