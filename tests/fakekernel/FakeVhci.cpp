/*
 * Builds a sysfs tree shaped like that of the vhci_hcd driver and plays the driver behind it.
 * Writes into attach and detach arrive through a FifoWriteCatcher, whose thread runs onAttach()
 * and onDetach(): an attach turns the socket it names into a KernelPort in a slot, and a detach or
 * the end of the connection empties that slot and rewrites the status files. Slots, logs and
 * queues are shared under mutex_, with condition_ waking the waiting callers.
 * KernelPort::disconnect() joins a thread that itself takes mutex_, so it is called with that lock
 * released.
 */
#include "tests/fakekernel/FakeVhci.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fakekernel {

namespace {

constexpr int kStatusFree = 4;
constexpr int kStatusUsed = 6;

// The text goes into a file beside the target, which is then renamed over it, so a reader gets the
// whole old or the whole new text. The inner block closes the stream, and so flushes it, before
// the rename.
bool writeFileAtomically(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << text;
    }
    return rename(temporary.c_str(), path.c_str()) == 0;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

FakeVhci::FakeVhci(VhciOptions options) : options_(options)
{
    // The defaults give 2 * 1 * 15 = 30 slots. The older layout has one hub, and
    // options_.controllers has no effect there.
    const int hubs = options_.newLayout ? 2 * options_.controllers : 1;
    slots_.resize(static_cast<size_t>(hubs * options_.portsPerHub));
}

FakeVhci::~FakeVhci()
{
    stop();
}

std::string FakeVhci::deviceDir() const
{
    return options_.root + (options_.newLayout ? "/sys/devices/platform/vhci_hcd.0" : "/sys/devices/platform/vhci_hcd");
}

std::string FakeVhci::driversDir() const { return options_.root + "/sys/bus/platform/drivers/vhci_hcd"; }

int FakeVhci::firstPort(int controller, bool superSpeedHub) const
{
    if (!options_.newLayout)
        return 0;
    return controller * 2 * options_.portsPerHub + (superSpeedHub ? options_.portsPerHub : 0);
}

// Only the last directory level is created, so its parents must exist. The driver's entry is
// linked last, when the status files are written and the catcher runs, so a client that looks for
// the entry first finds a driver ready to serve it.
bool FakeVhci::start(std::string* error)
{
    const std::string dir = deviceDir();
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    {
        *error = "mkdir " + dir + ": " + std::strerror(errno);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writeStatusLocked();
    }
    std::ofstream(dir + "/nports") << slots_.size() << "\n";

    catcher_ = std::make_unique<FifoWriteCatcher>(options_.clientPid ? options_.clientPid : getpid());
    if (!catcher_->add(dir + "/attach", [this](const std::string& line) { onAttach(line); }, error) ||
        !catcher_->add(dir + "/detach", [this](const std::string& line) { onDetach(line); }, error) ||
        !catcher_->start(error))
        return false;

    // The driver's entry, as a loaded and bound vhci_hcd shows it.
    const std::string drivers = driversDir();
    mkdir(drivers.c_str(), 0755);
    const std::string name = options_.newLayout ? "vhci_hcd.0" : "vhci_hcd";
    const std::string link = drivers + "/" + name;
    unlink(link.c_str());
    // The four steps up lead from drivers/vhci_hcd back to sys, so the relative target stays below
    // options_.root.
    if (symlink(("../../../../devices/platform/" + name).c_str(), link.c_str()) != 0)
    {
        *error = "symlink " + link + ": " + std::strerror(errno);
        return false;
    }
    started_ = true;
    return true;
}

void FakeVhci::setClientPid(pid_t pid)
{
    if (catcher_)
        catcher_->setPid(pid);
}

// The order matters. A held attach blocks the catcher's thread inside onAttach(), so it is let go
// before the catcher is stopped, which joins that thread. The ports are gathered under the lock
// but disconnected without it, because each disconnect joins a reader thread that takes mutex_ in
// onPortClosed().
void FakeVhci::stop()
{
    holdAttaches(false);
    if (catcher_)
        catcher_->stop();
    std::vector<std::shared_ptr<KernelPort>> ports;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Slot& slot : slots_)
        {
            if (slot.port)
                ports.push_back(slot.port);
            slot = Slot();
        }
    }
    for (auto& port : ports)
        port->disconnect();
    if (!started_)
        return;
    started_ = false;
    const std::string dir = deviceDir();
    unlink((dir + "/attach").c_str());
    unlink((dir + "/detach").c_str());
    unlink((dir + "/nports").c_str());
    const int files = options_.newLayout ? options_.controllers : 1;
    for (int i = 0; i < files; ++i)
        unlink((dir + (i ? "/status." + std::to_string(i) : "/status")).c_str());
    rmdir(dir.c_str());
    unlink((driversDir() + (options_.newLayout ? "/vhci_hcd.0" : "/vhci_hcd")).c_str());
    rmdir(driversDir().c_str());
}

int FakeVhci::slotOfPort(int port) const
{
    if (port < 0 || port >= static_cast<int>(slots_.size()))
        return -1;
    return port;
}

int FakeVhci::slotForAttach(int port, int speed) const
{
    if (port < 0)
        return -1;
    if (!options_.newLayout)
        return port < options_.portsPerHub ? port : -1;
    const int perController = 2 * options_.portsPerHub;
    const int controller = port / perController;
    if (controller >= options_.controllers)
        return -1;
    // The port gives the controller and the position, the speed alone picks the hub. With 15 ports
    // per hub, port 3 at speed 5 gives 0 + 15 + 3 = 18, and port 18 at speed 3 gives 0 + 0 + 18 %
    // 15 = 3.
    return controller * perController + (speed == 5 ? options_.portsPerHub : 0) + port % options_.portsPerHub;
}

// The caller must hold mutex_; it is not recursive, so locking it here would deadlock.
void FakeVhci::error(const std::string& text)
{
    errors_.push_back(text);
}

// Runs on the catcher's thread while the writer is still blocked. The line holds port, descriptor,
// device id and speed in decimal: "3 7 65538 3" names port 3, descriptor 7 and devid 0x00010002 at
// speed 3. The duplicate from takeDescriptor() belongs to this method, so each refusal has to
// close it.
void FakeVhci::onAttach(const std::string& line)
{
    int port = -1, sockfd = -1, speed = -1;
    unsigned devid = 0;
    char tail = 0;
    const int fields = std::sscanf(line.c_str(), "%d %d %u %d%c", &port, &sockfd, &devid, &speed, &tail);
    const int fd = fields >= 4 ? catcher_->takeDescriptor(sockfd) : -1;

    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting here keeps the handler from returning, so the writer stays blocked, and detach lines
    // wait too because the same thread serves them. The line is logged only after the release.
    condition_.wait(lock, [this] { return !holdAttaches_; });
    attachLines_.push_back(line);
    if (fields < 4 || (fields == 5 && tail != '\n'))
    {
        error("attach: malformed line '" + line + "'");
        if (fd >= 0)
            close(fd);
        return;
    }
    int type = 0;
    socklen_t typeLength = sizeof(type);
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM)
    {
        error("attach: failed to lookup sock " + std::to_string(sockfd));
        if (fd >= 0)
            close(fd);
        return;
    }
    if (speed < 1 || speed > 5)
    {
        error("attach: unsupported USB speed " + std::to_string(speed));
        close(fd);
        return;
    }
    const int slot = slotForAttach(port, speed);
    if (slot < 0)
    {
        error("attach: port " + std::to_string(port) + " out of range");
        close(fd);
        return;
    }
    // The mismatch is only noted; the device is still attached, at the slot that the speed
    // selects.
    if (slot != port)
        error("attach: port " + std::to_string(port) + " named for a speed-" + std::to_string(speed) +
              " device lands on port " + std::to_string(slot));
    if (slots_[slot].used)
    {
        error("attach: port " + std::to_string(slot) + " already used");
        close(fd);
        return;
    }
    // The KernelPort takes over fd and starts its reader thread at once. If the peer has already
    // closed, that thread's onPortClosed() has to wait for mutex_, held here, and so finds the
    // slot filled; otherwise it could come too early and the port would stay used.
    auto kernelPort = std::make_shared<KernelPort>(fd, slot, devid, speed, &seqnums_, options_.nonIsoPackets,
                                                   [this](KernelPort* p) { onPortClosed(p); });
    Slot& s = slots_[slot];
    s.used = true;
    s.speed = speed;
    s.devid = devid;
    s.sockfd = sockfd;
    s.port = kernelPort;
    // allPorts_ keeps each KernelPort for errors() after its slot is cleared, while attached_ is
    // the queue that waitForAttach() empties.
    allPorts_.push_back(kernelPort);
    attached_.push_back(kernelPort);
    writeStatusLocked();
    condition_.notify_all();
}

// The slot is cleared before the connection ends, so the onPortClosed() that disconnect() sets off
// finds no match and leaves alone a device attached to the same port meanwhile.
void FakeVhci::onDetach(const std::string& line)
{
    std::shared_ptr<KernelPort> port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        detachLines_.push_back(line);
        char* end = nullptr;
        const long number = std::strtol(line.c_str(), &end, 10);
        const int slot = end != line.c_str() ? slotOfPort(static_cast<int>(number)) : -1;
        if (slot < 0 || !slots_[slot].used)
        {
            error("detach: not connected '" + line + "'");
        }
        else
        {
            // Null for a port marked by setPortUsed(), which has no connection to end.
            port = slots_[slot].port;
            slots_[slot] = Slot();
            detachedPorts_.push_back(slot);
            writeStatusLocked();
        }
    }
    // Like the kernel: the connection is shut down before the write returns.
    if (port)
        port->disconnect();
    condition_.notify_all();
}

void FakeVhci::onPortClosed(KernelPort* port)
{
    // The client ended the connection: vhci disconnects the device itself.
    std::lock_guard<std::mutex> lock(mutex_);
    for (Slot& slot : slots_)
    {
        if (slot.port.get() == port)
        {
            // This runs on the port's own reader thread. The reference in allPorts_ keeps the
            // KernelPort alive when the slot lets go of it; destroyed here, it would try to join
            // the thread it runs on.
            slot = Slot();
            writeStatusLocked();
            break;
        }
    }
    condition_.notify_all();
}

std::shared_ptr<KernelPort> FakeVhci::waitForAttach(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!condition_.wait_for(lock, timeout, [&] { return !attached_.empty(); }))
        return nullptr;
    auto port = attached_.front();
    attached_.pop_front();
    return port;
}

// detachedPorts_ is never cleared, so a detach that came before this call satisfies it at once.
bool FakeVhci::waitForDetach(int port, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, timeout, [&] {
        return std::find(detachedPorts_.begin(), detachedPorts_.end(), port) != detachedPorts_.end();
    });
}

bool FakeVhci::waitPortFree(int port, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const int slot = slotOfPort(port);
    return slot >= 0 && condition_.wait_for(lock, timeout, [&] { return !slots_[slot].used; });
}

void FakeVhci::setPortUsed(int port, bool used)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int slot = slotOfPort(port);
    if (slot < 0)
        return;
    slots_[slot] = Slot();
    if (used)
    {
        // These values only fill the row in the status file. Without a KernelPort the slot is not
        // counted by attachedCount().
        slots_[slot].used = true;
        slots_[slot].speed = 3;
        slots_[slot].devid = 0x00010002;
        slots_[slot].sockfd = 99;
    }
    writeStatusLocked();
}

void FakeVhci::holdAttaches(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holdAttaches_ = hold;
    }
    condition_.notify_all();
}

std::vector<std::string> FakeVhci::attachLines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return attachLines_;
}

std::vector<std::string> FakeVhci::detachLines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return detachLines_;
}

std::vector<std::string> FakeVhci::errors() const
{
    std::vector<std::string> all;
    std::vector<std::shared_ptr<KernelPort>> ports;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all = errors_;
        ports = allPorts_;
    }
    if (catcher_)
        for (const std::string& e : catcher_->errors())
            all.push_back(e);
    for (auto& port : ports)
        for (const std::string& e : port->errors())
            all.push_back(e);
    return all;
}

size_t FakeVhci::attachedCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.port != nullptr; }));
}

std::string FakeVhci::statusText(int controller) const
{
    return readFile(deviceDir() + (controller ? "/status." + std::to_string(controller) : "/status"));
}

std::string FakeVhci::statusTextLocked(int controller) const
{
    std::string text;
    char line[128];
    if (!options_.newLayout)
    {
        // The format of kernels before 4.13.
        text = "prt sta spd bus dev socket           local_busid\n";
        for (int i = 0; i < options_.portsPerHub; ++i)
        {
            const Slot& s = slots_[i];
            // Port 2 with speed 3 and devid 0x00010002 becomes "002 006 003 00010002
            // ffff88003b2c0002 1-3": the socket column is a fixed prefix followed by the port
            // number in hex.
            if (s.used)
                std::snprintf(line, sizeof(line), "%03u %03u %03u %08x ffff88003b2c%04x 1-%d\n", i, kStatusUsed,
                              s.speed, s.devid, i, i + 1);
            else
                std::snprintf(line, sizeof(line), "%03u %03u 000 000 000 0000000000000000 0-0\n", i, kStatusFree);
            text += line;
        }
        return text;
    }
    text = "hub port sta spd dev      sockfd local_busid\n";
    const int k = options_.portsPerHub;
    for (int hub = 0; hub < 2; ++hub)
    {
        for (int i = 0; i < k; ++i)
        {
            // With 15 ports per hub, the third port of controller 1's ss hub is 30 + 15 + 2 = 47,
            // and its bus id is 4-3, from 1 * 2 + 1 + 1 and 2 + 1.
            const int port = controller * 2 * k + hub * k + i;
            const Slot& s = slots_[port];
            const char* name = hub ? "ss" : "hs";
            if (s.used)
                std::snprintf(line, sizeof(line), "%s  %04u %03u %03u %08x %06u %d-%d\n", name, port, kStatusUsed,
                              s.speed, s.devid, s.sockfd, controller * 2 + hub + 1, i + 1);
            else
                std::snprintf(line, sizeof(line), "%s  %04u %03u 000 00000000 000000 0-0\n", name, port,
                              kStatusFree);
            text += line;
        }
    }
    return text;
}

// The caller holds mutex_, so the files are replaced in the order in which the slots change. A
// failure is recorded and the remaining files are still tried.
void FakeVhci::writeStatusLocked()
{
    const std::string dir = deviceDir();
    const int files = options_.newLayout ? options_.controllers : 1;
    for (int i = 0; i < files; ++i)
    {
        const std::string path = dir + (i ? "/status." + std::to_string(i) : "/status");
        if (!writeFileAtomically(path, statusTextLocked(i)))
            error("cannot write " + path);
    }
}

} // namespace fakekernel
