/*
 * The recorders append each call to a public list in call order, so a test can compare the whole
 * list afterwards. TestApplication keeps an index of the keys written through writeString and put,
 * and TestRemover depends on it: it asks keysUnder for the keys of a group and erases them one at
 * a time. The event builders derive a connection's uuid from its id, and usedByUs and usedByOther
 * build on that by binding a device to its own connection's uuid or to a different one.
 */
#pragma once

// Shared pieces of the records tests: an application whose settings live in
// memory (and which knows its keys, so groups can be removed), a recording
// use scheduler, a hook shell that records instead of running, a log
// capture, and builders of connection and device reports.

#include <gtest/gtest.h>
#include <wx/log.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/ConfigRemover.h"
#include "app/ConnectionRecords.h"
#include "app/UseScheduler.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"

namespace recordstest {

class TestApplication : public zvtest::FakeApplication
{
public:
    bool writeString(const wxString& key, const wxString& value) override
    {
        remember(key);
        writes.push_back(key + "=" + value);
        return FakeApplication::writeString(key, value);
    }
    // Seeds a value without adding to writes itself, while still indexing the key so that a later
    // group removal finds it.
    void put(const wxString& key, const wxString& value)
    {
        remember(key);
        set(key, value);
    }
    wxString get(const wxString& key) { return readString(key, "<missing>"); }
    std::vector<wxString> keysUnder(const wxString& prefix)
    {
        std::lock_guard<std::mutex> lock(keysMutex_);
        std::vector<wxString> out;
        // The index never shrinks, so a key erased since it was written is still in it; has()
        // filters those out. The set yields the keys sorted and without duplicates.
        for (const wxString& key : keys_)
            if (key.StartsWith(prefix) && has(key))
                out.push_back(key);
        return out;
    }
    wxString getConnectionIpAsString(uint16_t connectionId) override
    {
        auto it = ips.find(connectionId);
        // Uses find rather than operator[], so asking for an unknown id returns an empty string
        // and leaves the map as the test filled it.
        return it == ips.end() ? wxString() : it->second;
    }
    wxString getSslPeerInfoString(uint16_t connectionId) override
    {
        auto it = certificates.find(connectionId);
        return it == certificates.end() ? wxString() : it->second;
    }

    std::map<uint16_t, wxString> ips;
    std::map<uint16_t, wxString> certificates;
    std::vector<wxString> writes;

private:
    void remember(const wxString& key)
    {
        std::lock_guard<std::mutex> lock(keysMutex_);
        keys_.insert(key);
    }
    std::mutex keysMutex_;
    std::set<wxString> keys_;
};

class TestRemover : public ConfigRemover
{
public:
    explicit TestRemover(TestApplication& app) : app_(app) {}
    bool deleteEntry(const wxString& key, bool flush) override
    {
        calls.push_back("entry " + key + (flush ? " flush" : ""));
        // Must be read before the erase, as the result tells whether the entry was there.
        const bool existed = app_.has(key);
        app_.erase(key);
        return existed;
    }
    bool deleteGroup(const wxString& group, bool flush) override
    {
        calls.push_back("group " + group + (flush ? " flush" : ""));
        // The group name comes without slashes: "AutoShare" becomes "/AutoShare/", and the closing
        // slash keeps a group such as "AutoShare2" out. The loop runs over a returned copy of the
        // keys, not over the index.
        const auto keys = app_.keysUnder("/" + group + "/");
        for (const wxString& key : keys)
            app_.erase(key);
        return !keys.empty();
    }
    std::vector<wxString> calls;

private:
    TestApplication& app_;
};

struct ScheduledUse
{
    uint32_t address;
    uint16_t connectionId;
    int delay;
    bool operator==(const ScheduledUse& o) const
    {
        return address == o.address && connectionId == o.connectionId && delay == o.delay;
    }
};

inline std::ostream& operator<<(std::ostream& os, const ScheduledUse& s)
{
    return os << "{" << s.address << "," << s.connectionId << ",delay " << s.delay << "}";
}

class RecordingScheduler : public UseScheduler
{
public:
    void scheduleUse(uint32_t address, uint16_t connectionId, int delaySeconds) override
    {
        uses.push_back(ScheduledUse{address, connectionId, delaySeconds});
    }
    std::vector<ScheduledUse> uses;
};

// Records the hook commands instead of running them.
class RecordingShell
{
public:
    int operator()(const std::string& command)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(command);
        return status;
    }
    // Returns a copy made under the lock, so a test can read it while another thread is still
    // recording commands.
    std::vector<std::string> commands() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }
    int status = 0;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
};

using LogCapture = zvtest::LogCapture;

inline std::array<uint8_t, 16> uuidOf(uint8_t first)
{
    // The braces zero the other fifteen bytes, so two ids are equal exactly when their first bytes
    // are.
    std::array<uint8_t, 16> id{};
    id[0] = first;
    return id;
}

inline ConnectionEvent makeConnection(uint16_t id, int state, const wxString& serial = "SER1",
                                      const wxString& name = "Lab")
{
    ConnectionEvent c;
    c.connectionId = id;
    c.state = state;
    c.serverSerial = serial;
    c.serverName = name;
    c.hostname = "pi";
    c.host = "10.0.0.5";
    c.port = 7575;
    // Only the low byte of the id is kept: connections 1 and 257 would get the same uuid.
    c.uuid = uuidOf(static_cast<uint8_t>(id));
    return c;
}

inline DeviceEvent makeDevice(uint16_t connectionId, uint32_t address, uint8_t state = 1,
                              uint16_t idVendor = 0x0403, uint16_t idProduct = 0x6001)
{
    DeviceEvent d;
    d.connectionId = connectionId;
    d.address = address;
    d.state = state;
    d.idVendor = idVendor;
    d.idProduct = idProduct;
    d.vendor = "FTDI";
    d.product = "Reader";
    d.serverSerial = "SER1";
    d.serverName = "Lab";
    d.connectionUUID = uuidOf(static_cast<uint8_t>(connectionId));
    return d;
}

// Marks a device as used through this client's own connection.
inline DeviceEvent usedByUs(DeviceEvent d)
{
    d.state = 3;
    d.boundConnectionUUID = d.connectionUUID;
    d.clientId = "me";
    return d;
}

inline DeviceEvent usedByOther(DeviceEvent d)
{
    d.state = 3;
    // Differs from the device's own connection uuid as long as that connection id does not have 99
    // as its low byte.
    d.boundConnectionUUID = uuidOf(99);
    d.clientId = "bob";
    return d;
}

} // namespace recordstest
