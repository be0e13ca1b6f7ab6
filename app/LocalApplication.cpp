/*
 * Sets up the application object, forwards its settings calls to the ConfigStore, and decides at
 * start-up which settings files may be used. initializeAndLoadConfig locates the files, opens each
 * through FileTrust, refuses or tightens them, and only then lets the store load from the
 * descriptors that were judged. The path in configPath goes in as the requested file and comes out
 * as the one in use.
 */
#include "app/LocalApplication.h"

#include <wx/log.h>

#include <unistd.h>

#include <utility>

#include "app/FileTrust.h"
#include "app/SettingsFile.h"
#include "connection/ConnectionManager.h"
#include "ipc/Controller.h"
#include "ipc/IPCServer.h"
#include "payloads/SystemError.h"
#include "usbip/LinuxKernelSide.h"

LocalApplication::LocalApplication(wxAppConsole* app) : LocalApplication(app, ConfigStore::defaultLocations())
{
}

// Members are built in declaration order, so config and configRemover exist before deviceServices
// receives them. The two lambdas look up the password path and create the driver only when called,
// since configPath is not settled yet.
LocalApplication::LocalApplication(wxAppConsole* app, ConfigStore::Locations configLocations)
    : appObject(app), kernel(std::make_unique<LinuxKernelSide>()), config(std::move(configLocations)),
      deviceServices(
          *this, configRemover, [this] { return passwordStorePath(); }, [this] { return createClientDriver(); })
{
    // The flags are passed by address, not by value; they are declared before deviceServices and
    // so outlive it.
    deviceServices.records.followQualification(&qualifyByName, &qualifyByInterface);
    deviceServices.use.followModes(&adminMode, &daemonMode);
}

// The components and the records were deleted by the shutdown step.
LocalApplication::~LocalApplication() = default;

bool LocalApplication::writeString(const wxString& key, const wxString& value) { return config.writeString(key, value); }
bool LocalApplication::writeBool(const wxString& key, bool value) { return config.writeBool(key, value); }
bool LocalApplication::writeLong(const wxString& key, long value, bool flush) { return config.writeLong(key, value, flush); }
bool LocalApplication::readString(const wxString& key, wxString* out) { return config.readString(key, out); }

bool LocalApplication::readString(const wxString& key, wxString* out, const wxString& defaultValue)
{
    return config.readString(key, out, defaultValue);
}

wxString LocalApplication::readString(const wxString& key, const wxString& defaultValue)
{
    return config.readString(key, defaultValue);
}

bool LocalApplication::readLong(const wxString& key, long* out, long defaultValue)
{
    return config.readLong(key, out, defaultValue);
}

long LocalApplication::readLong(const wxString& key, long defaultValue) { return config.readLong(key, defaultValue); }
long LocalApplication::readInt(const wxString& key, long defaultValue) { return config.readLong(key, defaultValue); }
bool LocalApplication::readBool(const wxString& key, bool defaultValue) { return config.readBool(key, defaultValue); }
bool LocalApplication::readConfigBool(const wxString& key) { return readBool(key, false); }

bool LocalApplication::initializeAndLoadConfig(wxString* why)
{
    const ConfigStore::Files files = config.locate(configPath);
    // Derived from the located file, because configPath does not name the file in use until load
    // returns.
    const wxString passwords = passwordStorePathFor(files.local);
    // The effective user decides: with id 0 the problems found below end the start, with another
    // id they do not.
    const FileTrust trust(::geteuid());
    // Each file is judged on the descriptor it is then read from.
    SettingsFile local = trust.open(files.local);
    // Without a system-wide file an empty SettingsFile stands in. Opening an empty path would
    // resolve to the current directory and report a problem.
    SettingsFile global = files.global.empty() ? SettingsFile() : trust.open(files.global);
    // A link at this name is not followed. One owned by root or the trusted user adds no problem
    // of its own, so it does not stop the start by itself.
    const SettingsFile passwordFile = trust.open(passwords, FileTrust::LastLink::Refuse);
    if (trust.strict())
    {
        // Hook commands from these files run as root: none may be one that
        // another user can change.
        const std::pair<const SettingsFile*, const char*> checked[] = {
            {&local, "Config file"}, {&global, "System-wide config file"}, {&passwordFile, "Device password file"}};
        for (const auto& [file, what] : checked)
        {
            // A file that does not exist yet passes here when its directories are in order,
            // because the walk then notes no problem.
            if (file->path().empty() || file->problem().empty())
                continue;
            const wxString text =
                wxString::Format("%s %s is not safe to use as root: %s", what, file->path(), file->problem());
            wxLogError("%s", text);
            if (why)
                *why = text;
            return false;
        }
    }
    // They may hold the rendezvous id and PIN and device passwords.
    local.makePrivate("Config file");
    passwordFile.makePrivate("Device password file");
    // The opened files are moved into the store, so local and global must not be used after this
    // call.
    configPath = config.load(files, std::move(local), std::move(global));
    if (const int error = config.readError(); error != 0)
    {
        if (why)
            *why = wxString::Format("Cannot read config %s: error %d (%s)", configPath, error, syserr::text(error));
        return false;
    }
    return true;
}

wxString LocalApplication::getLogPath() { return logPath; }

bool LocalApplication::hasCmdLineArg(const wxString&) { return false; }

ClientDriver* LocalApplication::getClientDriver() const { return clientDriver.load(); }

void LocalApplication::setClientDriver(ClientDriver* driver) { clientDriver.store(driver); }

ConnectionManager* LocalApplication::getConnectionManager() const { return connectionManager.get(); }

bool LocalApplication::isTraceMessages() const { return traceMessages.load(); }

wxString toggleConfigFlag(Application* application, const wxString& key)
{
    wxString current;
    // Only an exact "1" counts as on: "true" first becomes "1", and the next call makes it "0".
    const wxString next = application->readString(key, &current) && current == "1" ? "0" : "1";
    application->writeString(key, next);
    return next;
}
