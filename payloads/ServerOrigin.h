#pragma once

// How a found server came to the client, which decides whether the user
// chose it. Any host on the link can answer a multicast DNS question or
// connect in to a reverse listener; only the user puts servers into the
// manual list and rendezvous addresses into it.
enum class ServerOrigin
{
    Announced,   // a multicast DNS answer
    ConnectedIn, // a server that connected in to a reverse listener
    Listed,      // a "host:port" item of the manual list
    Rendezvous,  // a rendezvous address of the manual list
};

inline bool chosenByUser(ServerOrigin origin)
{
    return origin == ServerOrigin::Listed || origin == ServerOrigin::Rendezvous;
}

// Whether the identifier a lookup hands on with a server is a name the
// client gave it (the address it connected in from, the list's item), not
// a serial the server claims. Such a name is never compared with a serial:
// a server could claim it and keep out every other server so named.
inline bool namedByClient(ServerOrigin origin)
{
    return origin == ServerOrigin::ConnectedIn || origin == ServerOrigin::Listed;
}
