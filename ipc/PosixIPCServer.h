#pragma once

#include "ipc/ChannelWake.h"
#include "ipc/IPCServer.h"
#include "ipc/PipeChannel.h"
#include "ipc/SocketChannel.h"

// The IPC server on its two local channels: the named pipes (PipeChannel)
// and the local stream socket (SocketChannel). Only root and the instance's
// own user may use them. It owns the wake-up that ends both channels'
// waits at a stop.
class PosixIPCServer : public IPCServer
{
public:
    PosixIPCServer(Application* application, IPCApplication* host, bool isService);
    ~PosixIPCServer() override;

    // Creates the pipes and the listening socket and starts the threads;
    // false (with an error record, nothing left behind) when any channel
    // cannot be set up.
    bool start() override;
    // Ends both channels: refuses new requests, answers pending ones with an
    // "ERROR:" text, wakes and joins every thread, removes the files.
    void stop() override;

private:
    ChannelWake wake_;
    PipeChannel pipes_;
    SocketChannel socket_;
    bool started_ = false;
    bool stopped_ = false;
};
