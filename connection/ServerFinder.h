#pragma once

// What the connection manager knows of a way of finding servers (the lookup
// services): it owns them, and shuts each down before deleting it. They
// hand the servers they find to the manager through the bus.
class ServerFinder
{
public:
    virtual ~ServerFinder() = default;
    // Unbinds every bus handler of the finder.
    virtual void shutdown() = 0;
};
