#pragma once

// The application as the control interface and the other components see
// it, for the fuzz targets: settings in a real ConfigStore (its own file in
// a private temporary directory), two servers with one device each, and
// nothing that acts on the machine.

#include <map>
#include <vector>

#include "app/ConfigStore.h"
#include "ipc/IPCApplication.h"
#include "payloads/Application.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/DeviceEvent.h"

namespace fuzzharness {

class FuzzHost : public Application, public IPCApplication
{
public:
    // Connection 1: host name "pi", server "Pi Hub" (serial "PI-0001"),
    // device 5; connection 2: host name "hub.local", server "Lab"
    // (serial "LAB-02"), device 7.
    FuzzHost();
    ~FuzzHost() override;

    // The settings file (created by the first write).
    const wxString& configPath() const { return configPath_; }
    // Loads the settings from the file anew.
    void reloadConfig();
    // Empties the settings and removes the file.
    void clearConfig();
    ConfigStore& store() { return store_; }

    bool writeString(const wxString& key, const wxString& value) override;
    bool writeBool(const wxString& key, bool value) override;
    bool writeLong(const wxString& key, long value, bool flush) override;
    bool readString(const wxString& key, wxString* out) override;
    bool readString(const wxString& key, wxString* out, const wxString& defaultValue) override;
    wxString readString(const wxString& key, const wxString& defaultValue) override;
    bool readLong(const wxString& key, long* out, long defaultValue) override;
    long readLong(const wxString& key, long defaultValue) override;
    long readInt(const wxString& key, long defaultValue) override;
    bool readBool(const wxString& key, bool defaultValue) override;
    wxString getConnectionIpAsString(uint16_t connectionId) override;
    wxString getSslPeerInfoString(uint16_t connectionId) override;
    wxString getLogPath() override { return "OSEventLog"; }
    bool hasCmdLineArg(const wxString&) override { return false; }
    bool isTraceMessages() const override { return false; }

    wxString buildDeviceListText() override;
    wxString buildClientStateXml() override { return "<state/>"; }
    wxString buildServerInfoText(const wxString& serverName) override;
    bool findConnectionIdByHostname(const wxString& hostname, uint16_t* connectionId) override;
    bool findDevice(uint16_t connectionId, uint32_t address, ConnectionEvent* connection,
                    DeviceEvent* device) override;
    bool deviceReportDropped(uint16_t, uint32_t) override { return false; }
    wxString useDeviceWithPassword(uint16_t connectionId, uint32_t address, const wxString& password) override;
    void setDeleteConfigOnExit() override {}
    bool getAutoFindDefault() const override { return true; }
    wxString getProgramPath() const override { return "/usr/sbin/zvclient"; }

    struct Record
    {
        ConnectionEvent connection;
        std::vector<DeviceEvent> devices;
    };
    std::map<uint16_t, Record> records;

private:
    wxString directory_;
    wxString configPath_;
    ConfigStore store_;
};

} // namespace fuzzharness
