#pragma once

// The application logic and state behind the one application object. The
// wxWidgets side is ConsoleApplication; components see only Application.
//
// Members are public: the program's own collaborators (start-up, the IPC
// server, the records and rules) read and set them on the main thread. The
// exceptions, used from any thread, are the configuration (ConfigStore, with
// its own lock), the connection records (deviceServices.records, under its
// connectionStatesMutex), clientDriver (an atomic pointer) and
// traceMessages (an atomic flag).

#include <wx/app.h>
#include <wx/cmdline.h>

#include <array>
#include <atomic>
#include <memory>

#include "app/CommandServices.h"
#include "app/ConfigStore.h"
#include "app/ConfigStoreRemover.h"
#include "app/DeviceServices.h"
#include "app/WorkerLogFlusher.h"
#include "ipc/IPCApplication.h"
#include "payloads/Application.h"

class ClientDriver;
class ConnectionManager;
class Controller;
class IPCServer;
class KernelSide;
class wxLog;

class LocalApplication : public Application, public IPCApplication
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
    // The client driver (null until it is first created) and the connection
    // manager (null before start-up created it).
    ClientDriver* getClientDriver() const;
    ConnectionManager* getConnectionManager() const;
    bool isTraceMessages() const override;
    bool isPreferIPv6() const override { return preferIPv6; }

    // readBool with the default false.
    bool readConfigBool(const wxString& key);

    // Finds or creates the configuration file (configPath, when set, names
    // it) and stores the full path of the file in use in configPath. Run as
    // root, it refuses (one error line, false, nothing read) a
    // configuration file, system-wide file or device password file that
    // another user could change (FileTrust); files of the program's own
    // user that others may read are made owner-only first. A file in use
    // that exists but cannot be read is refused too (start-up would run
    // with settings other than those asked for). `why`, when given, gets
    // the refusal as the error line logged.
    bool initializeAndLoadConfig(wxString* why = nullptr);

    void setClientDriver(ClientDriver* driver);

    // ---- start-up, driven by ConsoleApplication ----
    bool OnInitImpl();
    void OnInitCmdLine(wxCmdLineParser& parser);
    bool OnCmdLineParsed(wxCmdLineParser& parser);

    // The rest of start-up after the process is what it will be (console
    // or daemon child): handlers, log sink, configuration, kernel driver,
    // control channels, controller, connection manager.
    bool startComponents();
    // Ends a failed start-up: exit code 1 (unless set), and a waiting
    // daemon parent hears it.
    bool failStartup();
    // Checks the options that name files, before anything else runs: a
    // `redirect` file that cannot be written, an empty `config` or
    // `redirect` name. False (after saying why with printStartupLine, the
    // exit code set) when one cannot work. In daemon mode it makes the
    // `config`, `log` and `redirect` paths absolute, so that they name the
    // same files after the change to "/".
    bool checkFileOptions();
    // One line on standard error for whoever started the program, after
    // the program's name ("zvclient: ..."); a daemon child hands it to its
    // waiting parent. Start-up says with it why it ends, whatever the log
    // is set to.
    void printStartupLine(const wxString& text);
    // Creates the IPC server and starts it; false (and no server) when it
    // cannot start.
    bool startIPCServer();
    // After the log sink is installed: says on standard error when the log
    // file cannot be opened (a daemon then ends: false) or nothing answers
    // on the system log's socket.
    bool checkLogSink();
    // What a second start says before it hands over and ends.
    wxString instanceRunningText() const;
    // At the end of a start: one line on standard error for each settings
    // file with lines that were not read (or values not used), naming where
    // the log lists them.
    void warnAboutUnusedSettings();
    // Where the log can be read, for a start-up line that points there.
    wxString whereTheLogIs() const;
    // Binds and unbinds every bus handler of the application.
    void bindEvents();
    void unbindEvents();
    // The path the program was started under (argv[0]).
    wxString programPath() const;

    // Creates and starts the client driver when none exists; false (with
    // the driver-failure text printed and stored in failureMessage) when it
    // cannot start.
    bool createClientDriver(wxString* failureMessage = nullptr);
    // The console has nobody to ask: logs the question and answers yes.
    void askQuestion(const wxString& question);

    // Bus handlers of the program's life.
    void handleAppExitRequest(wxThreadEvent& event);
    void handleShutdown(wxThreadEvent& event);
    void handleInstallService(wxThreadEvent& event);
    void handleNoOperation(wxThreadEvent& event);

    // ---- IPCApplication ----
    bool findConnectionIdByHostname(const wxString& hostname, uint16_t* connectionId) override;
    bool deviceReportDropped(uint16_t connectionId, uint32_t address) override;
    bool findDevice(uint16_t connectionId, uint32_t address, ConnectionEvent* connection,
                    DeviceEvent* device) override;
    void setDeleteConfigOnExit() override;
    bool getAutoFindDefault() const override;
    wxString getProgramPath() const override;

    // Writes one text for whoever started the program: into the redirect
    // file (replacing its content), else to standard error in daemon mode,
    // else to standard output.
    void responseOutputter(const wxString& text);

    // The control option: sends the command to the running instance, prints
    // the reply, sets the exit code; always returns false (the process ends).
    bool runControlInvocation();

    // ---- state (defaults as the constructor sets them) ----
    bool qualifyByName = false;
    bool qualifyByInterface = false;
    bool debugMode = false;
    bool autoFind = true;
    bool deleteConfigOnExit = false;
    bool rdpMode = false;
    bool daemonMode = false;
    bool adminMode = false;
    bool preferIPv6 = false;
    std::atomic<bool> traceMessages{false};
    wxString logPath;
    wxString configPath;
    wxString language;
    wxString redirectPath;
    // Owned; a raw pointer that other threads read atomically (deleted by
    // the shutdown step, or when it cannot start).
    std::atomic<ClientDriver*> clientDriver{nullptr};
    wxLog* logSink = nullptr;
    WorkerLogFlusher workerLogFlusher;
    wxString controlCommand;
    bool controlRequested = false; // the control option was given
    bool versionRequested = false; // --version: print the version and end
    // Whether these options were given at all (an empty value included).
    bool configGiven = false;
    bool logGiven = false;
    bool redirectGiven = false;
    wxString debugMarker;
    wxAppConsole* appObject;
    // The kernel: vhci_hcd, modules, the platform (the machine's own).
    std::unique_ptr<KernelSide> kernel;
    ConfigStore config; // the store and configMutex
    ConfigStoreRemover configRemover{config};
    // The connection and device records (connectionStates with
    // connectionStatesMutex, the pending-bind, kicked-off, pending-password
    // and sent-password lists), the auto-use rules, hooks, saved passwords
    // and the reports built from them.
    DeviceServices deviceServices;

    // ---- records and reports (LocalApplicationDevices.cpp) ----
    wxString qualifyAddress(const wxString& serverName, const wxString& serverSerial,
                            const wxString& interfaceName) const;
    // Finders for the USB/IP bridge (any thread; take the records lock).
    wxString findDeviceString(uint16_t connectionId, uint32_t address, uint16_t& idVendor, uint16_t& idProduct,
                              bool& found);
    void findDeviceInfo(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress,
                        std::array<uint8_t, 16>& parentHubContainerID, uint8_t& parentHubContainerIDPrefix,
                        uint8_t& parentHubPort, bool& found);
    // The reports of the control interface (main thread, no lock held).
    wxString buildDeviceListText() override;
    wxString buildClientStateXml() override;
    wxString buildServerInfoText(const wxString& serverName) override;
    // A use with a password takes the road of any use: the client driver is
    // made sure of and the device's before-bind hooks run; then the request
    // with the password is posted. Returns an error text ("" when the
    // request is on its way).
    wxString useDeviceWithPassword(uint16_t connectionId, uint32_t address, const wxString& password) override;
    // Where the saved device passwords live: beside the configuration file.
    wxString passwordStorePath() const;
    // The device password file that belongs to a configuration file.
    static wxString passwordStorePathFor(const wxString& configFile);

    // Binds and unbinds the bus handlers below on the application object.
    void bindDeviceHandlers();
    void unbindDeviceHandlers();

    // Bus handlers of the records, rules, uses, results, hooks and passwords.
    void handleConnectionStateChanged(wxThreadEvent& event);
    void handleSerialDeviceBound(wxThreadEvent& event);
    void handleDeviceInfo(wxThreadEvent& event);
    void handleUseDevice(wxThreadEvent& event);
    void handleStopUsingDevice(wxThreadEvent& event);
    void handleStopUsingAll(wxThreadEvent& event);
    void handleBindAck(wxThreadEvent& event);
    void handleBindPending(wxThreadEvent& event);
    void handleUnbindAck(wxThreadEvent& event);
    void handleToggleAutoUseAll(wxThreadEvent& event);
    void handleToggleAutoUseHub(wxThreadEvent& event);
    void handleToggleAutoUseDevicePort(wxThreadEvent& event);
    void handleToggleAutoUseDevice(wxThreadEvent& event);
    void handleToggleAutoUsePort(wxThreadEvent& event);
    void handleAutoUseDevicePortRequest(wxThreadEvent& event);
    void handleAutoUseDeviceRequest(wxThreadEvent& event);
    void handleAutoUseHubRequest(wxThreadEvent& event);
    void handleAutoUsePortRequest(wxThreadEvent& event);
    void handleClearAutoUse(wxThreadEvent& event);
    void handleSetConfigEntry(wxThreadEvent& event);
    void handleSetPresavedPassword(wxThreadEvent& event);
    void handleSynchronousGetPassword(wxThreadEvent& event);

    // ---- the user's commands (LocalApplicationCommands.cpp) ----
    // The lookup switches, debug mode, custom commands, device commands and
    // the port power cycle.
    CommandServices commandServices{*this, deviceServices.records, commandServicesOwner()};
    // What commandServices needs of the application.
    CommandServices::Owner commandServicesOwner();

    // Binds and unbinds the bus handlers below on the application object;
    // unbinding also drops a port power-on still waiting.
    void bindCommandHandlers();
    void unbindCommandHandlers();

    void handleToggleAutoFind(wxThreadEvent& event);
    void handleToggleReverseLookup(wxThreadEvent& event);
    void handleToggleSSLReverseLookup(wxThreadEvent& event);
    void handleAutoFindOff(wxThreadEvent& event);
    void handleToggleDebugMode(wxThreadEvent& event);
    void handleDebugFinished(wxThreadEvent& event);
    void handleCustomCommand(wxThreadEvent& event);
    void handleIgnoreDevice(wxThreadEvent& event);
    void handleTraceMessages(wxThreadEvent& event);
    void handleCustomDeviceEvent(wxThreadEvent& event);
    void handleSetDeviceNickname(wxThreadEvent& event);
    void handleStopUsingAllLocal(wxThreadEvent& event);
    void handlePortPowerCycle(wxThreadEvent& event);
    void handlePortPowerControlAck(wxThreadEvent& event);
    // Answers EchoReply on the requester carried as the event object (with
    // the application object as the reply's event object); a request
    // without one gets no answer.
    void handleEchoRequest(wxThreadEvent& event);

    // The components start-up makes and the shutdown step deletes
    // (declared last: when a test ends without that step, they go first).
    std::unique_ptr<IPCServer> ipcServer;
    std::unique_ptr<Controller> controller;
    std::unique_ptr<ConnectionManager> connectionManager;
};

// Flips a "1"/"0" setting: a key that holds exactly "1" becomes "0", anything
// else (missing included) becomes "1". Written with writeString (flushed);
// returns the new value.
wxString toggleConfigFlag(Application* application, const wxString& key);
