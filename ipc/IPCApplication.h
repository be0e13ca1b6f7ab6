#pragma once

#include <wx/string.h>

#include <cstdint>

class ConnectionEvent;
class DeviceEvent;

// What the IPC server needs of the application beyond the configuration
// interface of `Application`: the reports it returns, the connection and
// device records it resolves addresses against, the steps of a device use it
// must run itself, and a few flags. LocalApplication implements it next to
// Application. Every call is made on the main thread, from the request
// handler.
class IPCApplication
{
public:
    virtual ~IPCApplication() = default;

    // The device tree of the LIST reply (server lines and device lines),
    // built under the connection-state lock.
    virtual wxString buildDeviceListText() = 0;
    // The client state XML document (GET CLIENT STATE).
    virtual wxString buildClientStateXml() = 0;
    // The SERVER INFO text of the server that the name names, in any form
    // LIST shows of it (its name, the "host:port" in brackets after it, its
    // host name, its address); empty when none does.
    virtual wxString buildServerInfoText(const wxString& serverName) = 0;

    // Under the connection-state lock: the id of the first connection record
    // whose reported host name equals `hostname` exactly, the records of
    // servers the user chose (manual list, rendezvous) before the others,
    // each in the records' order. False when there is none.
    virtual bool findConnectionIdByHostname(const wxString& hostname, uint16_t* connectionId) = 0;
    // Under the connection-state lock: copies of the connection report of
    // `connectionId` and of the first device of that record whose address is
    // `address`. False when the connection or the device is not recorded.
    virtual bool findDevice(uint16_t connectionId, uint32_t address, ConnectionEvent* connection,
                            DeviceEvent* device) = 0;

    // Whether the client dropped the latest report of that device, which
    // its server reported present (past the devices the client keeps for
    // that server): the records do not hold it, and the user is told so.
    virtual bool deviceReportDropped(uint16_t connectionId, uint32_t address) = 0;

    // A use with a password takes the road of any use: the client driver is
    // created when none exists and the device's before-bind hooks run; then
    // the application posts EventId::PerformUseDeviceWithPassword itself.
    // Returns "" when the request is on its way or, as for a use without a
    // password, ends unseen because the records do not hold the device;
    // else the reply text ("FAILED: ..."), and nothing is posted.
    virtual wxString useDeviceWithPassword(uint16_t connectionId, uint32_t address, const wxString& password) = 0;

    // DELETE_CONFIG_ON_EXIT: the configuration is emptied before its final
    // flush at exit.
    virtual void setDeleteConfigOnExit() = 0;
    // Default of every read of /General/AutoFind (false after autofind-off).
    virtual bool getAutoFindDefault() const = 0;
    // The first command-line argument of the running instance (the path it
    // was started by), shown in the examples of the HELP reply.
    virtual wxString getProgramPath() const = 0;
};
