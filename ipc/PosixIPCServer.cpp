/*
 * Brings up the pipe and socket channels behind one wake-up object and takes them down again.
 * start() makes the pipes, the wake-up and the socket before any thread runs, so a thread finds
 * everything it waits on in place. Both start() and stop() act only once per object; a failed
 * start() cannot be retried.
 */
#include "ipc/PosixIPCServer.h"

#include <wx/log.h>

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ipc/IPCPaths.h"
#include "payloads/SystemError.h"

PosixIPCServer::PosixIPCServer(Application* app, IPCApplication* ipcHost, bool service)
    : IPCServer(app, ipcHost, service), pipes_(*this, wake_), socket_(*this, wake_)
{
}

PosixIPCServer::~PosixIPCServer()
{
    PosixIPCServer::stop();
}

bool PosixIPCServer::start()
{
    if (started_ || stopRequested_)
        return false;
    started_ = true;

    if (!pipes_.create())
        return false;
    if (!wake_.open())
    {
        int error = errno;
        wxLogError("IPC Server eventfd failed, error %lu (%s)", syserr::number(error), syserr::text(error));
        pipes_.removePipes();
        return false;
    }
    if (!socket_.create())
    {
        pipes_.removePipes();
        rmdir(kIpcSocketDirectory);
        return false;
    }
    try
    {
        pipes_.startThread();
        socket_.startThread();
    }
    catch (const std::system_error& e)
    {
        wxLogError("IPC Server cannot start its threads (%s)", e.what());
        // stop() wakes and joins whichever thread did start and removes the files.
        return false;
    }
    return true;
}

void PosixIPCServer::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    // The base class stops first, so that threads woken by the signal find the stop already
    // requested. The wake-up is closed last because threads may wait on it until they are joined.
    IPCServer::stop();
    wake_.signal();
    socket_.stop();
    pipes_.join();
    wake_.close();
}
