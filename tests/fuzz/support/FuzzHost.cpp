/*
 * Answers settings calls from a ConfigStore on a file in a private temporary directory, and server
 * and device queries from the public records table that the constructor fills. The lookups walk
 * that table anew on each call, so whatever a caller changes in it shows in the next answer. The
 * password call looks the device up and then only posts a request on the bus. The directory goes
 * with the destructor, or at process exit for a host that is never deleted.
 */
#include "tests/fuzz/support/FuzzHost.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/Bus.h"

namespace fuzzharness {

namespace {

// Fills the entry for id, creating it if needed. The connection fields are overwritten but the
// device is appended, so a second call for the same id would leave two devices.
void addServer(std::map<uint16_t, FuzzHost::Record>& records, uint16_t id, const char* hostname, const char* name,
               const char* serial, uint32_t address, const char* product)
{
    FuzzHost::Record& record = records[id];
    record.connection.connectionId = id;
    record.connection.hostname = hostname;
    record.connection.serverName = name;
    record.connection.serverSerial = serial;
    record.connection.host = hostname;
    record.connection.port = 7575;
    record.connection.state = 3;
    DeviceEvent device;
    device.connectionId = id;
    device.address = address;
    device.product = product;
    device.vendor = "Vendor";
    device.idVendor = 0x1234;
    device.idProduct = 0x5678;
    device.serverSerial = serial;
    device.serverName = name;
    record.devices.push_back(device);
}

// The fuzzer ends the process with exit(), which deletes no host: the
// directories go at exit instead.
std::vector<std::string>& directoriesToRemove()
{
    // The vector is never destroyed, so the exit handler can still walk it whatever order static
    // objects go in.
    static auto* directories = new std::vector<std::string>;
    return *directories;
}

void removeDirectories()
{
    // With an error_code, remove_all reports file system errors instead of throwing, and an
    // exception leaving an exit handler would terminate the process. A directory that a destructor
    // has already removed is no error.
    std::error_code ignored;
    for (const std::string& directory : directoriesToRemove())
        std::filesystem::remove_all(directory, ignored);
}

} // namespace

FuzzHost::FuzzHost() : store_(ConfigStore::Locations{})
{
    addServer(records, 1, "pi", "Pi Hub", "PI-0001", 5, "Reader");
    addServer(records, 2, "hub.local", "Lab", "LAB-02", 7, "Camera");
    char pattern[] = "/tmp/zvfuzz-XXXXXX";
    // mkdtemp replaces the X characters in place, which needs a writable array; afterwards pattern
    // holds the real path.
    if (!mkdtemp(pattern))
        std::abort();
    directory_ = pattern;
    // Must come before the push_back: entries are never taken out, so the list is empty only for
    // the first host, and the handler is registered once.
    if (directoriesToRemove().empty())
        std::atexit(&removeDirectories);
    directoriesToRemove().push_back(pattern);
    configPath_ = directory_ + "/zvclient.ini";
    store_.load(configPath_);
}

FuzzHost::~FuzzHost()
{
    // The store is a member and outlives this body, so it is emptied and released here, before the
    // directory beneath its file goes.
    store_.deleteAll();
    store_.release();
    std::error_code ignored;
    std::filesystem::remove_all(directory_.utf8_string(), ignored);
}

void FuzzHost::reloadConfig() { store_.load(configPath_); }

void FuzzHost::clearConfig() { store_.deleteAll(); }

bool FuzzHost::writeString(const wxString& key, const wxString& value) { return store_.writeString(key, value); }
bool FuzzHost::writeBool(const wxString& key, bool value) { return store_.writeBool(key, value); }
bool FuzzHost::writeLong(const wxString& key, long value, bool flush) { return store_.writeLong(key, value, flush); }
bool FuzzHost::readString(const wxString& key, wxString* out) { return store_.readString(key, out); }

bool FuzzHost::readString(const wxString& key, wxString* out, const wxString& defaultValue)
{
    return store_.readString(key, out, defaultValue);
}

wxString FuzzHost::readString(const wxString& key, const wxString& defaultValue)
{
    return store_.readString(key, defaultValue);
}

bool FuzzHost::readLong(const wxString& key, long* out, long defaultValue)
{
    return store_.readLong(key, out, defaultValue);
}

long FuzzHost::readLong(const wxString& key, long defaultValue) { return store_.readLong(key, defaultValue); }
long FuzzHost::readInt(const wxString& key, long defaultValue) { return store_.readLong(key, defaultValue); }
bool FuzzHost::readBool(const wxString& key, bool defaultValue) { return store_.readBool(key, defaultValue); }

wxString FuzzHost::getConnectionIpAsString(uint16_t connectionId)
{
    // Connection 2 has no address, so callers meet the empty answer for a known connection too.
    return connectionId == 1 ? "10.0.0.9" : "";
}

wxString FuzzHost::getSslPeerInfoString(uint16_t connectionId) { return connectionId == 1 ? "CN=pi" : ""; }

wxString FuzzHost::buildDeviceListText()
{
    // In order of connection id; the initial table gives "PI-0001.5 Reader" and "LAB-02.7 Camera",
    // one per line.
    wxString text;
    for (const auto& entry : records)
        for (const DeviceEvent& device : entry.second.devices)
            text += wxString::Format("%s.%u %s\n", entry.second.connection.serverSerial, device.address,
                                     device.product);
    return text;
}

wxString FuzzHost::buildServerInfoText(const wxString& serverName)
{
    for (const auto& entry : records)
        if (entry.second.connection.serverName == serverName)
            return "NAME: " + serverName + "\n";
    return wxString();
}

bool FuzzHost::findConnectionIdByHostname(const wxString& hostname, uint16_t* connectionId)
{
    // The lowest id wins when two records share a host name. Without a match *connectionId is left
    // as it was.
    for (const auto& entry : records)
        if (entry.second.connection.hostname == hostname)
        {
            *connectionId = entry.first;
            return true;
        }
    return false;
}

bool FuzzHost::findDevice(uint16_t connectionId, uint32_t address, ConnectionEvent* connection, DeviceEvent* device)
{
    auto it = records.find(connectionId);
    if (it == records.end())
        return false;
    // Addresses count only within their connection: 5 is found on connection 1 but not on 2. The
    // outputs are written only on a match.
    for (const DeviceEvent& d : it->second.devices)
        if (d.address == address)
        {
            *connection = it->second.connection;
            *device = d;
            return true;
        }
    return false;
}

wxString FuzzHost::useDeviceWithPassword(uint16_t connectionId, uint32_t address, const wxString& password)
{
    ConnectionEvent connection;
    DeviceEvent device;
    // The copies serve only this check. An empty return means that the request was posted, not
    // that the password was accepted.
    if (!findDevice(connectionId, address, &connection, &device))
        return "FAILED: Unknown device";
    AddressConnIdStringPayload request;
    request.address = address;
    request.connectionId = connectionId;
    request.string = password;
    bus::postPayload(EventId::PerformUseDeviceWithPassword, request);
    return wxString();
}

} // namespace fuzzharness
