#pragma once

// The application logic and state behind the one application object. The
// wxWidgets side is ConsoleApplication; components see only Application.
//
// Members are public: the program's own collaborators (start-up, the IPC
// server, the records and rules) read and set them on the main thread. The
// exceptions, used from any thread, are the configuration (ConfigStore, with
// its own lock), connectionStates (connectionStatesMutex), clientDriver (an
// atomic pointer) and traceMessages (an atomic flag).

#include <wx/app.h>
#include <wx/cmdline.h>

#include <atomic>
#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>

#include "app/Application.h"
#include "app/ConfigStore.h"
#include "payloads/AddressConnIdStringPayload.h"
#include "payloads/QualifiedAddressPayload.h"

class Controller;
class ConnectionState;
class IPCServer;
class wxLog;

// A saved device password sent on its own, waiting for the bind result.
struct PresavedPasswordSend
{
    uint16_t connectionId = 0;
    uint32_t address = 0;
    time_t sent = 0;
};

class LocalApplication : public Application
{
public:
    explicit LocalApplication(wxAppConsole* appObject);
    // Test seam: the configuration file is looked for in these places.
    LocalApplication(wxAppConsole* appObject, ConfigStore::Locations configLocations);
    ~LocalApplication() override;
    LocalApplication(const LocalApplication&) = delete;
    LocalApplication& operator=(const LocalApplication&) = delete;

    // ---- Application: configuration ----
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

    // ---- Application: queries ----
    wxString getConnectionIpAsString(uint16_t connectionId) override;
    wxString getSslPeerInfoString(uint16_t connectionId) override;
    wxString getLogPath() override;
    bool hasCmdLineArg(const wxString& name) override;
    ClientDriver* getClientDriver() const override;
    ConnectionManager* getConnectionManager() const override;
    bool isTraceMessages() const override;

    // readBool with the default false.
    bool readConfigBool(const wxString& key);

    // Finds or creates the configuration file (configPath, when set, names
    // it) and stores the full path of the file in use in configPath.
    void initializeAndLoadConfig();

    void setClientDriver(ClientDriver* driver);

    // ---- start-up, driven by ConsoleApplication ----
    bool OnInitImpl();
    void OnInitCmdLine(wxCmdLineParser& parser);
    bool OnCmdLineParsed(wxCmdLineParser& parser);

    // ---- state (defaults as the constructor sets them) ----
    bool qualifyByName = false;
    bool qualifyByInterface = false;
    bool debugMode = false;
    bool autoFind = true;
    bool deleteConfigOnExit = false;
    bool rdpMode = false;
    Controller* controller = nullptr;               // owned
    ConnectionManager* connectionManager = nullptr; // owned
    bool daemonMode = false;
    bool adminMode = false;
    bool preferIPv6 = false;
    std::atomic<bool> traceMessages{false};
    wxString logPath;
    wxString configPath;
    wxString language;
    wxString redirectPath;
    std::atomic<ClientDriver*> clientDriver{nullptr}; // owned
    IPCServer* ipcServer = nullptr;                   // owned
    wxLog* logSink = nullptr;
    wxString controlCommand;
    wxString debugMarker;
    wxAppConsole* appObject;
    ConfigStore config; // the store and configMutex
    std::list<AddressConnIdStringPayload> pendingPasswords;
    std::list<QualifiedAddressPayload> pendingBinds;
    std::list<QualifiedAddressPayload> kickedOffDevices;
    std::unordered_map<uint16_t, ConnectionState*> connectionStates; // owned records
    std::list<PresavedPasswordSend> presavedPasswordSends;
    std::mutex connectionStatesMutex;
};

// Flips a "1"/"0" setting: a key that holds exactly "1" becomes "0", anything
// else (missing included) becomes "1". Written with writeString (flushed);
// returns the new value.
wxString toggleConfigFlag(Application* application, const wxString& key);
