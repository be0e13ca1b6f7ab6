#pragma once

#include <gtest/gtest.h>

#include <sys/un.h>
#include <wx/log.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/IPCApplication.h"
#include "ipc/IPCServer.h"
#include "ipc/PosixIPCServer.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/DeviceEvent.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"

namespace ipctest {

// The application as the IPC server sees it: configuration in memory,
// connection records set by the test, and a trace of what was asked.
class FakeHost : public zvtest::FakeApplication, public IPCApplication
{
public:
    struct Record
    {
        ConnectionEvent connection;
        std::vector<DeviceEvent> devices;
    };

    // Adds a connection record with that id and host name.
    ConnectionEvent& addConnection(uint16_t id, const wxString& hostname);
    DeviceEvent& addDevice(uint16_t connectionId, uint32_t address, const wxString& product);

    wxString buildDeviceListText() override { return deviceListText; }
    wxString buildClientStateXml() override { return clientStateXml; }
    wxString buildServerInfoText(const wxString& serverName) override;
    bool findConnectionIdByHostname(const wxString& hostname, uint16_t* connectionId) override;
    bool findDevice(uint16_t connectionId, uint32_t address, ConnectionEvent* connection, DeviceEvent* device) override;
    bool deviceReportDropped(uint16_t connectionId, uint32_t address) override
    {
        return droppedReports.count({connectionId, address}) != 0;
    }
    wxString useDeviceWithPassword(uint16_t connectionId, uint32_t address, const wxString& password) override;
    void setDeleteConfigOnExit() override { deleteConfigOnExit = true; }
    bool getAutoFindDefault() const override { return autoFindDefault; }
    wxString getProgramPath() const override { return programPath; }

    bool writeLong(const wxString& key, long value, bool flush) override;
    wxString getLogPath() override { return logPath; }
    wxString getConnectionIpAsString(uint16_t connectionId) override;
    wxString getSslPeerInfoString(uint16_t connectionId) override;

    std::map<uint16_t, Record> records;
    // Devices whose reports the client dropped: connection id, address.
    std::set<std::pair<uint16_t, uint32_t>> droppedReports;
    wxString deviceListText;
    wxString clientStateXml = "<state/>";
    wxString logPath = "OSEventLog";
    bool autoFindDefault = true;
    wxString programPath = "/usr/bin/zvclient";
    wxString sslPeerInfo = "CN=server"; // of connection 1
    bool driverStarts = true;
    int driverCreations = 0;
    std::vector<std::pair<uint32_t, uint16_t>> hooksRun;
    bool postUseWithPassword = true; // as the application does once its steps are done
    bool deleteConfigOnExit = false;
    std::vector<std::pair<wxString, bool>> longWrites; // key, flush
    std::vector<uint16_t> connectionQueries;
};

// An IPC server without channels: requests go through processRequest.
class BareServer : public IPCServer
{
public:
    BareServer(FakeHost* host, bool isService = false) : IPCServer(host, host, isService) {}
    ~BareServer() override { IPCServer::stop(); }
    bool start() override { return true; }
};

// Runs processRequest on a thread of its own, as a channel thread does.
class RequestThread
{
public:
    RequestThread(IPCServer& server, const wxString& request);
    ~RequestThread();
    bool finished() const;
    wxString answer() const;
    // Pumps the main thread until the request returned.
    bool waitDone(std::chrono::milliseconds timeout = std::chrono::seconds(15));

private:
    mutable std::mutex mutex_;
    bool finished_ = false;
    wxString answer_;
    std::thread thread_;
};

using LogCapture = zvtest::LogCapture;

// True when this process runs in a mount namespace of its own with a tmpfs
// on /tmp: only then may tests create the production IPC paths.
bool inPrivateTmp();

// Skips the calling test unless the production paths are the test's own.
#define REQUIRE_PRIVATE_TMP()                                                                  \
    do                                                                                         \
    {                                                                                          \
        if (!ipctest::inPrivateTmp())                                                          \
            GTEST_FAIL() << "run through tests/ipc/runner (private mount namespace, tmpfs /tmp)"; \
    } while (0)

// Named-pipe client: writes the request to the request pipe and, unless
// `readAnswer` is false, reads the answer from the response pipe.
std::string pipeRequest(const std::string& request, bool readAnswer = true);

// The address of the instance's control socket.
sockaddr_un controlSocketAddress();

// Socket client of raw bytes: sends them, then reads until the server
// closes. `shutdownWrite` closes the sending side after the bytes.
std::string socketExchange(const std::string& bytes, bool shutdownWrite = false);

} // namespace ipctest
