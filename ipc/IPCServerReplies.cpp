// The reply texts the IPC server composes itself: HELP, LIST, DEVICE INFO
// and MANUAL HUB LIST. People read them at a terminal and scripts parse
// them, so every blank and line break is part of the interface; a text a
// server chose is written out (servertext::forReply in LIST and DEVICE INFO,
// whose lines have fields; servertext::forLog elsewhere), so that it cannot
// add a line or a field of its own.

#include "ipc/IPCServer.h"

#include <arpa/inet.h>

#include <string>

#include "ipc/IPCApplication.h"
#include "ipc/RequestFields.h"
#include "payloads/AddressText.h"
#include "payloads/Application.h"
#include "payloads/ConnectionEvent.h"
#include "payloads/DeviceEvent.h"
#include "payloads/ProgramName.h"
#include "payloads/ServerText.h"

namespace {

// The state as it is now, for LIST; toggleWord gives the opposite for HELP. With auto-find on,
// LIST says "Auto-Find currently on" and HELP offers "Turn auto-find off".
const char* onOff(bool on) { return on ? "on" : "off"; }
// What the toggle would do now.
const char* toggleWord(bool on) { return on ? "off" : "on"; }

} // namespace

// The default comes from the host and is not a fixed value as with the other switches. HELP and
// LIST both read the setting here, so they agree even while the key has never been written.
bool IPCServer::readAutoFind()
{
    return application_->readBool("/General/AutoFind", host_->getAutoFindDefault());
}

// Lists the commands with their arguments, then two sample calls. The entries are kept by hand and
// are not derived from commandTable, so a command added there appears here only when it is entered
// here too.
wxString IPCServer::buildHelpText()
{
    struct Entry
    {
        // A wxString because four of the descriptions are formatted at run time; the command texts
        // are plain literals.
        wxString description;
        const char* command;
    };
    // The four switches are read afresh for each request, since their descriptions name what the
    // toggle would do at this moment. The table below is therefore rebuilt on every call and
    // cannot be static.
    const bool autoUseAll = application_->readBool("/AutoShare/All", false);
    const bool autoFind = readAutoFind();
    const bool reverse = application_->readBool("/General/ReverseLookup", false);
    const bool sslReverse = application_->readBool("/General/SSLReverseLookup", false);
    const Entry entries[] = {
        {"List devices", "\"LIST\""},
        {"Get the detailed full client state as an XML Document", "GET CLIENT STATE"},
        {"Use a device", "\"USE,<address>[,password]\""},
        {"Stop using a device", "\"STOP USING,<address>\""},
        {"Stop using all devices on all clients", "\"STOP USING ALL[,<address>[:port] | <Rendalo address>]\""},
        {"Stop using all devices just for this client", "\"STOP USING ALL LOCAL\""},
        {"Device Information", "\"DEVICE INFO,<address>\""},
        {"Server Information", "\"SERVER INFO,<server name>\""},
        {"Set device nickname", "\"DEVICE RENAME,<address>,<nickname>\""},
        {"Rename server", "\"SERVER RENAME,<hubaddress:port>,<new name>\""},
        {wxString::Format("Turn auto-use all devices %s", toggleWord(autoUseAll)), "\"AUTO USE ALL\""},
        {"Turn Auto-use all devices on this hub on/off", "\"AUTO USE HUB,<server name>\""},
        {"Turn Auto-use any device on this port on/off", "\"AUTO USE PORT,<address>\""},
        {"Turn Auto-use this device on any port on/off", "\"AUTO USE DEVICE,<address>\""},
        {"Turn Auto-use this device on this port on/off", "\"AUTO USE DEVICE PORT,<address>\""},
        {"Clear all auto-use settings", "\"AUTO USE CLEAR ALL\""},
        {"Specify server to connect to", "\"MANUAL HUB ADD,<address>[:port] | <Rendalo address>\""},
        {"Remove a manually specified hub", "\"MANUAL HUB REMOVE,<address>[:port] | <Rendalo address>\""},
        {"Remove all manually specified hubs", "\"MANUAL HUB REMOVE ALL\""},
        {"Add a reverse client to the server", "\"ADD REVERSE,<server serial>,<client address[:port]>\""},
        {"Remove a reverse client from the server", "\"REMOVE REVERSE,<server serial>,<client address[:port]>\""},
        {"List all reverse clients", "\"LIST REVERSE,<server serial>\""},
        {"List manually specified hubs", "\"MANUAL HUB LIST\""},
        {"Get path of the client log", "\"GET LOG PATH\""},
        {"Clear client log", "\"CLEAR LOG\""},
        {"Set a custom device event", "\"CUSTOM EVENT,<address>,<event>\""},
        {wxString::Format("Turn auto-find %s", toggleWord(autoFind)), "\"AUTOFIND\""},
        {wxString::Format("Turn reverse lookup %s", toggleWord(reverse)), "\"REVERSE\""},
        {wxString::Format("Turn reverse SSL lookup %s", toggleWord(sslReverse)), "\"SSLREVERSE\""},
        {"Shutdown the client", "\"EXIT\""},
        {"Help", "\"HELP\""},
    };

    wxString text = wxString::Format("\n%s (v%s) API commands (<> = required, [] = optional, | = OR):\n\n",
                                     getAppDisplayName(), ZV_VERSION_TEXT);
    // Each entry takes two lines, the description with a colon and then the command indented by
    // four blanks.
    for (const Entry& entry : entries)
        text += wxString::Format("%s:\n    %s\n", entry.description, entry.command);
    const wxString program = host_->getProgramPath();
    // The path is passed as an argument and not joined into the format, so a percent sign in it is
    // printed as it stands. Each sample starts with its line break, which leaves the whole text
    // without one at its end.
    text += wxString::Format("\nE.g: To get a list of devices, %s -t \"LIST\"", program);
    text += wxString::Format("\nE.g: Use a device, %s -t \"USE,QNAP.114\"", program);
    return text;
}

// Puts the device lines of the host between a fixed heading and the state of the switches. The
// settings are read during the call, so a toggle that was posted but not yet handled still shows
// its old state.
wxString IPCServer::buildListText()
{
    const wxString name = getAppDisplayName();
    wxString text = wxString::Format("%s IPC, below are the available devices:\n", name);
    text += "(Value in brackets = address, * = Auto-Use)\n\n";
    text += host_->buildDeviceListText();
    text += wxString::Format("\nAuto-Find currently %s\n", onOff(readAutoFind()));
    text += wxString::Format("Auto-Use All currently %s\n", onOff(application_->readBool("/AutoShare/All", false)));
    text += wxString::Format("Reverse Lookup currently %s\n",
                             onOff(application_->readBool("/General/ReverseLookup", false)));
    text += wxString::Format("Reverse SSL Lookup currently %s\n",
                             onOff(application_->readBool("/General/SSLReverseLookup", false)));
    // Reads "... is running as a service" or "... not running as a service", and unlike the lines
    // before it ends without a line break.
    text += wxString::Format("%s %s running as a service", name, isService_ ? "is" : "not");
    return text;
}

// Describes one device in labelled lines. An unknown device gives an empty text, not an error;
// DEVICE INFO then asks the host whether its report was dropped and words the error itself.
wxString IPCServer::buildDeviceInfoText(uint16_t connectionId, uint32_t address)
{
    ConnectionEvent connection;
    DeviceEvent device;
    if (!host_->findDevice(connectionId, address, &connection, &device))
        return wxString();

    using servertext::forReply;
    // The host name names the device only where it is not another server's.
    uint16_t holder = 0;
    // Two servers may report the same host name, and then the name leads to only one of them. If
    // "QNAP" belongs to connection 3 and the device is on connection 5, the name is withheld and
    // deviceAddressText has to work from the connection id.
    const bool ownName = host_->findConnectionIdByHostname(connection.hostname, &holder) && holder == connectionId;
    wxString text;
    text += wxString::Format("ADDRESS: %s\n",
                             deviceAddressText(ownName ? connection.hostname : wxString(), connectionId, address));
    text += wxString::Format("VENDOR: %s\n", forReply(device.vendor));
    // Padded to four digits, so an id of 0x5ac is printed as 0x05ac.
    text += wxString::Format("VENDOR ID: 0x%04x\n", static_cast<unsigned>(device.idVendor));
    text += wxString::Format("PRODUCT: %s\n", forReply(device.product));
    text += wxString::Format("PRODUCT ID: 0x%04x\n", static_cast<unsigned>(device.idProduct));
    // The serial and nickname lines are left out when empty, so a reader has to find lines by
    // their label and not by their position.
    if (!device.deviceSerial.empty())
        text += wxString::Format("SERIAL: %s\n", forReply(device.deviceSerial));
    if (!device.nickname.empty())
        text += wxString::Format("NICKNAME: %s\n", forReply(device.nickname));
    text += "IN USE BY: ";
    // The order of the tests matters. A free device must be caught first, as two empty UUIDs would
    // compare equal and show it as used by this client. The own use comes before the hidden case,
    // so this client still sees "YOU" when the user's details are hidden.
    if (device.clientId.empty())
    {
        text += "NO ONE\n";
    }
    else if (device.connectionUUID == device.boundConnectionUUID)
    {
        text += "YOU\n";
    }
    else if (device.hideClientInfo)
    {
        text += "SOMEONE";
    }
    else
    {
        // Large enough for both address families, and empty from the start so that a failed
        // conversion prints nothing instead of stray bytes.
        char ip[INET6_ADDRSTRLEN] = "";
        // Four zero bytes stand for "no IPv4 address"; only then is the IPv6 address printed.
        const bool hasIpv4 = device.boundConnectionIp != std::array<uint8_t, 4>{};
        if (hasIpv4)
            inet_ntop(AF_INET, device.boundConnectionIp.data(), ip, sizeof ip);
        else
            inet_ntop(AF_INET6, device.boundConnectionIp6.data(), ip, sizeof ip);
        // Brings its own leading blank and brackets, so a user without a known host name leaves no
        // blank at the end of the line: "user AT <ip> (pc7)" against "user AT <ip>".
        wxString hostPart;
        if (!device.boundClientHostname.empty())
            hostPart = wxString::Format(" (%s)", forReply(device.boundClientHostname));
        text += wxString::Format("%s AT %s%s\n", forReply(device.clientId), ip, hostPart);
    }
    return text;
}

wxString IPCServer::listManualHubs()
{
    // No server writes the list, but an entry given through EVT or
    // CONFIG_WRITE_STRING may hold anything: one line stays one entry.
    wxString text;
    // Splits the setting just as removeAllManualHubs does, so what is listed is what would be
    // removed. "nas:7575,pc7:8000" gives two lines, in the stored order.
    for (const wxString& entry : splitKeepingInnerEmpties(application_->readString("/Settings/ManualHubs", wxString()), ','))
        text += servertext::forLog(entry) + "\n";
    return text;
}
