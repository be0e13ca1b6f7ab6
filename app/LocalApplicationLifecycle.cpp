// The application's own bus handlers of the program's life: binding, the
// exit request, the last step of the exit chain, the install-service
// request; the lazy client driver; the control interface's services.
#include "app/AppHandlerBinding.h"
#include "app/LocalApplication.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/AppGlobals.h"
#include "app/ApplicationDeviceRecords.h"
#include "app/Daemon.h"
#include "connection/ConnectionManager.h"
#include "ipc/Controller.h"
#include "ipc/IPCServer.h"
#include "payloads/AppExitRequestPayload.h"
#include "payloads/Bus.h"
#include "payloads/MessageBoxEvent.h"
#include "payloads/Translation.h"
#include "usbip/ClientDriver.h"
#include "usbip/ConnectionManagerLink.h"
#include "usbip/KernelSide.h"
#include "usbip/LinuxClientDriver.h"

namespace {

// bindEvents and unbindEvents both walk this one table, so a handler added here is bound at start
// and unbound at shutdown without further edits.
const AppHandlerBinding kLifecycleBindings[] = {
    {EventId::AppExitRequest, &LocalApplication::handleAppExitRequest},
    {EventId::ShutdownApplication, &LocalApplication::handleShutdown},
    {EventId::InstallService, &LocalApplication::handleInstallService},
    {EventId::NoOperation, &LocalApplication::handleNoOperation},
};

} // namespace

void LocalApplication::bindEvents()
{
    bindAppHandlers(this, kLifecycleBindings);
    bindDeviceHandlers();
    bindCommandHandlers();
}

void LocalApplication::unbindEvents()
{
    unbindAppHandlers(this, kLifecycleBindings);
    unbindDeviceHandlers();
    unbindCommandHandlers();
}

void LocalApplication::handleNoOperation(wxThreadEvent&)
{
}

// Starts the exit chain. A request whose payload cannot be read is dropped and the program keeps
// running. With a client driver in place the chain begins at the driver; without one that step is
// skipped and it begins at the connection manager.
void LocalApplication::handleAppExitRequest(wxThreadEvent& event)
{
    AppExitRequestPayload request;
    if (!bus::readPayload(event, request))
        return;
    if (clientDriver.load())
        bus::post(EventId::ShutdownClientDriver);
    else
        bus::post(EventId::ShutdownConnectionManager);
}

// Refuses with a message box while the driver has at least one attached device. With no driver
// yet, or a count of 0, it posts an exit request that has confirmIfInUse turned off, so
// handleAppExitRequest takes over from there.
void LocalApplication::handleInstallService(wxThreadEvent&)
{
    ClientDriver* driver = clientDriver.load();
    if (driver && driver->attachedDeviceCount() > 0)
    {
        bus::postPayload(EventId::DisplaySingleMessageBox,
                         MessageBoxEvent(translate("INSTALL_SERVICE_BUSY_USING_MSG"), wxOK | wxICON_ERROR));
        return;
    }
    AppExitRequestPayload request;
    request.confirmIfInUse = false;
    bus::postPayload(EventId::AppExitRequest, request);
}

void LocalApplication::handleShutdown(wxThreadEvent&)
{
    // The handlers go first, so no later bus event can reach a handler whose components are
    // already destroyed.
    unbindEvents();
    if (ipcServer)
    {
        ipcServer->stop();
        ipcServer.reset();
    }
    if (controller)
    {
        controller->prepareShutdown();
        controller.reset();
    }
    // The exchange clears the shared pointer before the delete, so code that loads clientDriver
    // meanwhile gets null and not an object being destroyed. The driver goes before
    // connectionManager because its link fetches that manager through a callback.
    delete clientDriver.exchange(nullptr);
    connectionManager.reset();
    config.flush();
    if (daemonMode)
        appObject->ExitMainLoop();
    // Deletion comes after the flush; in the other order the flush could write settings back.
    if (deleteConfigOnExit)
        config.deleteAll();
    config.release();
    if (daemonMode)
    {
        const wxString problem = Daemon::removePidFile();
        if (!problem.empty())
        {
            const wxScopedCharBuffer bytes = problem.utf8_str();
            fprintf(stderr, "%s", bytes.data());
        }
        return;
    }
    // Console mode ends here. The components are gone; what is left of the
    // program's threads are detached short-lived ones, so the process ends
    // without running static destructors under them.
    wxLog::FlushActive();
    // _exit does not flush stdio buffers, so output still held in them would be lost without this
    // call.
    fflush(nullptr);
    _exit(0);
}

void LocalApplication::askQuestion(const wxString& question)
{
    wxLogMessage("%s -> defaulting to YES", question);
}

// Makes the driver on first need and returns true at once if one exists. On failure the text goes
// to responseOutputter and, when failureMessage is not null, to the caller too; a later call can
// try again because the pointer is null once more.
bool LocalApplication::createClientDriver(wxString* failureMessage)
{
    if (clientDriver.load())
        return true;
    auto* driver =
        new LinuxClientDriver(this, std::make_shared<ConnectionManagerLink>([this] { return connectionManager.get(); }),
                              std::make_shared<ApplicationDeviceRecords>(*this), *kernel);
    // The pointer is published before start(), so lookups made while it runs already find the
    // driver. A failed start withdraws it before the delete.
    clientDriver.store(driver);
    if (!driver->start())
    {
        clientDriver.store(nullptr);
        delete driver;
        const wxString text = clientDriverFailureMessage();
        responseOutputter(text);
        if (failureMessage)
            *failureMessage = text;
        return false;
    }
    return true;
}

bool LocalApplication::findConnectionIdByHostname(const wxString& hostname, uint16_t* connectionId)
{
    return deviceServices.records.findConnectionIdByHostname(hostname, connectionId);
}

bool LocalApplication::deviceReportDropped(uint16_t connectionId, uint32_t address)
{
    // Stays false when there is no manager or when withConnection does not run the callback.
    bool dropped = false;
    if (ConnectionManager* manager = connectionManager.get())
        manager->withConnection(
            connectionId, [&](Connection& connection) { dropped = connection.droppedReports().contains(address); });
    return dropped;
}

bool LocalApplication::findDevice(uint16_t connectionId, uint32_t address, ConnectionEvent* connection,
                                  DeviceEvent* device)
{
    return deviceServices.records.copyDevice(connectionId, address, connection, device);
}

// Only sets a flag; handleShutdown deletes the settings after flushing them.
void LocalApplication::setDeleteConfigOnExit() { deleteConfigOnExit = true; }

bool LocalApplication::getAutoFindDefault() const { return autoFind; }

wxString LocalApplication::getProgramPath() const { return programPath(); }
