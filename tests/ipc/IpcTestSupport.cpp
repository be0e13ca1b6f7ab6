/*
 * Gives the IPC tests an application to serve and clients to ask with. FakeHost answers the
 * server's questions from records the test fills in, and notes what it was asked so that the test
 * can check it afterwards. RequestThread sends a request from a second thread while the main
 * thread keeps pumping events, which a request may need before it can return. The pipe and socket
 * helpers talk to a running server through its real paths, so tests using them first check with
 * inPrivateTmp that /tmp belongs to the test run.
 */
#include "tests/ipc/IpcTestSupport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <linux/magic.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "ipc/IPCPaths.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/Bus.h"
#include "tests/support/BusHarness.h"

namespace ipctest {

ConnectionEvent& FakeHost::addConnection(uint16_t id, const wxString& hostname)
{
    // A second call with the same id reuses the record: the host name is replaced and the devices
    // stay. The returned reference remains valid when more connections are added, as map nodes do
    // not move.
    Record& record = records[id];
    record.connection.connectionId = id;
    record.connection.hostname = hostname;
    return record.connection;
}

DeviceEvent& FakeHost::addDevice(uint16_t connectionId, uint32_t address, const wxString& product)
{
    // Creates the record when the connection was not added before; its connection part is then
    // left unfilled.
    Record& record = records[connectionId];
    record.devices.emplace_back();
    // The reference points into a vector, so finish with it before adding another device to the
    // same connection.
    DeviceEvent& device = record.devices.back();
    device.connectionId = connectionId;
    device.address = address;
    device.product = product;
    return device;
}

wxString FakeHost::buildServerInfoText(const wxString& serverName)
{
    // addConnection does not set serverName; a test that wants a match sets it through the
    // reference it got back.
    for (auto& entry : records)
        if (entry.second.connection.serverName == serverName)
            return "NAME: " + serverName + "\n";
    return wxString();
}

bool FakeHost::findConnectionIdByHostname(const wxString& hostname, uint16_t* connectionId)
{
    // Records are visited in ascending id order, so of two equal host names the lower id is found.
    // Without a match the output is left untouched.
    for (auto& entry : records)
        if (entry.second.connection.hostname == hostname)
        {
            *connectionId = entry.second.connection.connectionId;
            return true;
        }
    return false;
}

bool FakeHost::findDevice(uint16_t connectionId, uint32_t address, ConnectionEvent* connection, DeviceEvent* device)
{
    // Uses find because operator[] would add an empty record for an unknown id. Both outputs are
    // written on a match and otherwise left alone.
    auto it = records.find(connectionId);
    if (it == records.end())
        return false;
    for (const DeviceEvent& d : it->second.devices)
        if (d.address == address)
        {
            *connection = it->second.connection;
            *device = d;
            return true;
        }
    return false;
}

wxString FakeHost::useDeviceWithPassword(uint16_t connectionId, uint32_t address, const wxString& password)
{
    // Counted before the checks, so calls that fail below are included.
    ++driverCreations;
    if (!driverStarts)
        return "FAILED: Client driver not available";
    ConnectionEvent c;
    DeviceEvent d;
    // An unknown device returns the same empty text as success; the difference shows in hooksRun
    // and in the event that is not posted.
    if (!findDevice(connectionId, address, &c, &d))
        return "";
    hooksRun.emplace_back(address, connectionId);
    if (postUseWithPassword)
    {
        AddressConnIdStringPayload request;
        request.address = address;
        request.connectionId = connectionId;
        request.string = password;
        bus::postPayload(EventId::PerformUseDeviceWithPassword, request);
    }
    return wxString();
}

bool FakeHost::writeLong(const wxString& key, long value, bool flush)
{
    // Noted here because the flush flag is what tests want to see; the value itself goes on to
    // FakeApplication.
    longWrites.emplace_back(key, flush);
    return FakeApplication::writeLong(key, value, flush);
}

wxString FakeHost::getConnectionIpAsString(uint16_t connectionId)
{
    // Queries for unknown connections are noted as well, before the answer is chosen.
    connectionQueries.push_back(connectionId);
    return connectionId == 1 ? "10.0.0.9" : "";
}

wxString FakeHost::getSslPeerInfoString(uint16_t connectionId)
{
    connectionQueries.push_back(connectionId);
    return connectionId == 1 ? sslPeerInfo : wxString();
}

RequestThread::RequestThread(IPCServer& server, const wxString& request)
{
    // A deep copy, so that the new thread shares no string buffer with the caller. The answer is
    // cloned on its way back for the same reason.
    const wxString text = request.Clone();
    thread_ = std::thread([this, &server, text] {
        wxString reply = server.processRequest(text);
        // Locked after processRequest has returned, so finished() can be polled while the request
        // runs. Answer and flag change under one lock: whoever sees the flag set also finds the
        // answer.
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = reply.Clone();
        finished_ = true;
    });
}

RequestThread::~RequestThread()
{
    if (thread_.joinable())
    {
        // Pumps before joining, because a plain join would block the main thread while the request
        // may still be waiting for it to handle events.
        waitDone();
        thread_.join();
    }
}

bool RequestThread::finished() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

wxString RequestThread::answer() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return answer_.Clone();
}

bool RequestThread::waitDone(std::chrono::milliseconds timeout)
{
    return zvtest::pumpUntil([this] { return finished(); }, timeout);
}

bool inPrivateTmp()
{
    // tests/ipc/runner mounts a fresh tmpfs on /tmp in a mount namespace of
    // its own and leaves there the random token it passes in the environment.
    const char* token = getenv("ZV_IPC_SANDBOX_TOKEN");
    // The environment token alone proves nothing about the mount, so /tmp must be a tmpfs and also
    // hold the file with the same token.
    struct statfs fs{};
    if (!token || std::strlen(token) < 16 || statfs("/tmp", &fs) != 0 ||
        fs.f_type != static_cast<decltype(fs.f_type)>(TMPFS_MAGIC))
        return false;
    // O_NOFOLLOW makes the open fail when the name is a symbolic link.
    int fd = open("/tmp/.zv-ipc-sandbox", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    char stored[128] = "";
    ssize_t n = read(fd, stored, sizeof stored - 1);
    close(fd);
    // The comparison is exact: a trailing newline in the file would make it fail, and so would a
    // token longer than the 127 bytes read.
    return n > 0 && std::string(stored, static_cast<size_t>(n)) == token;
}

namespace {

std::string readAll(int fd)
{
    std::string out;
    char buffer[4096];
    for (;;)
    {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A signal during the read is no end of data, so the read is repeated. Other errors end
        // the loop like end of file, and what came so far is returned.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

} // namespace

std::string pipeRequest(const std::string& request, bool readAnswer)
{
    // Opening a FIFO for writing blocks until a reader has it open, so this waits for the server.
    int fd = open(ipcRequestPipePath, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return "<cannot open request pipe>";
    size_t written = 0;
    // write may take fewer bytes than offered, so the rest is sent in further rounds.
    while (written < request.size())
    {
        ssize_t n = write(fd, request.data() + written, request.size() - written);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    // Closing gives the reader its end of file. It has to happen before the response pipe is
    // opened, as that open blocks until the server opens its end for writing.
    close(fd);
    if (!readAnswer)
        return std::string();
    fd = open(ipcResponsePipePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<cannot open response pipe>";
    std::string answer = readAll(fd);
    close(fd);
    return answer;
}

sockaddr_un controlSocketAddress()
{
    // Zeroed, and at most size - 1 bytes are copied, so sun_path stays null-terminated.
    struct sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, ipcSocketPath().utf8_str(), sizeof address.sun_path - 1);
    return address;
}

std::string socketExchange(const std::string& bytes, bool shutdownWrite)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = controlSocketAddress();
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        close(fd);
        return "<cannot connect>";
    }
    // With MSG_NOSIGNAL a peer that has already closed causes an error return instead of a SIGPIPE
    // that would end the test process.
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Closes the sending direction alone: the server sees end of input and can still send its
    // answer.
    if (shutdownWrite)
        shutdown(fd, SHUT_WR);
    std::string answer = readAll(fd);
    close(fd);
    return answer;
}

} // namespace ipctest
