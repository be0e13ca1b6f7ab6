#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/testserver/TestServer.h"

// A server the client did not choose, for zvflood: it connects in to the
// client's reverse listener from a loopback address of its own, logs in
// (answers the login with its hub information, never the client's pings)
// and then misbehaves in one of these ways:
//
//   Withhold: sends the 8-byte header of one frame and never its body;
//   Trickle:  sends frame after frame, each body paced out in chunks, the
//             next header at once when a body is done;
//   Drip:     sends frame after frame, the header with the body's first
//             byte, then one byte each tick, the next frame at once when
//             one is whole;
//   Stream:   sends frame after frame as fast as the client takes them,
//             until stopStreaming() (it ends on a frame's end);
//   Regain:   sends frame after frame, the header with the body's first
//             byte, `firstWait` later all of the body but its last
//             `keptBack` bytes, then one byte each tick, the next frame at
//             once when one is whole;
//   KeepPace: sends frame after frame, the header and `atOnce` bytes of
//             the body at once, then the rest in chunks, one each tick,
//             never more queued than the client takes.
//   ComeBack: sends one frame as KeepPace does, then ends its connection
//             and comes back on a new one (with a serial of its own each
//             time) for the next.
//
// With `reportsDevice` it also reports one free device as it logs in, and
// answers no request to use it or to stop using it. Whenever the client
// closes it, it connects in again at once and starts over. One thread per
// stranger.
class StrangerServer
{
public:
    enum class Behaviour
    {
        Withhold,
        Trickle,
        Drip,
        Stream,
        Regain,
        KeepPace,
        ComeBack,
    };

    struct Options
    {
        Behaviour behaviour = Behaviour::Withhold;
        int index = 0;             // names the server (serial, uuid)
        std::string sourceAddress; // a loopback address of its own, 127.x.y.z
        uint16_t listenerPort = 0; // the client's reverse listener on 127.0.0.1
        // Withhold: the header to send, and how long after the login.
        std::vector<uint8_t> header;
        std::chrono::milliseconds announceDelay{0};
        // Trickle, Drip, Regain and KeepPace: one whole frame (header and
        // body), sent again and again; the body goes out in `chunk` bytes
        // every `tick` (Drip and Regain: one byte; Stream: `chunk` bytes
        // whenever less than two chunks wait to be sent).
        std::shared_ptr<const std::vector<uint8_t>> frame;
        size_t chunk = 65536;
        std::chrono::microseconds tick{10000};
        // Regain: the wait before the bulk of the body, and the bytes held
        // back from it.
        std::chrono::milliseconds firstWait{2000};
        size_t keptBack = 4;
        // KeepPace: the body's bytes sent with the header.
        size_t atOnce = 8 * 1024 * 1024;
        bool reportsDevice = false;
    };

    struct Counts
    {
        uint64_t connections = 0;        // connects that reached the client
        uint64_t loggedIn = 0;           // connections the client logged in to
        uint64_t announced = 0;          // frames announced (headers sent)
        uint64_t framesDone = 0;         // trickled, dripped, regained, paced or streamed frames sent whole
        uint64_t bytesTaken = 0;         // Stream: bytes the client's socket took
        uint64_t filled = 0;             // regain: frames sent but their last bytes
        uint64_t closedByClient = 0;     // connections the client ended
        std::vector<double> heldSeconds; // withhold: announce to close, per close
    };

    explicit StrangerServer(Options options);
    ~StrangerServer();
    StrangerServer(const StrangerServer&) = delete;
    StrangerServer& operator=(const StrangerServer&) = delete;

    void start();
    void stop();
    // Stream: no frame after the current one; streamed() tells when the
    // client has read that one.
    void stopStreaming() { streaming_ = false; }
    bool streamed() const { return streamDone_.load(); }

    Counts counts() const;

private:
    void run();
    std::shared_ptr<zvts::Session> connectIn();
    // Sleeps until `until` unless the session ends or a stop comes first;
    // false then.
    bool sleepWhileOpen(zvts::Session& session, std::chrono::steady_clock::time_point until);
    bool sessionEnded(const zvts::Session& session) const;
    void withhold(zvts::Session& session);
    void trickle(zvts::Session& session);
    void drip(zvts::Session& session);
    void stream(zvts::Session& session);
    void regain(zvts::Session& session);
    // One frame when `once`, else frame after frame.
    void keepPace(zvts::Session& session, bool once = false);
    void sendPart(zvts::Session& session, size_t from, size_t to);

    const Options options_;
    zvts::TestServer server_;
    std::atomic<uint64_t> loginAcks_{0};
    std::atomic<uint64_t> pingAcks_{0};
    std::atomic<uint64_t> serials_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> streaming_{true};
    std::atomic<bool> streamDone_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    Counts counts_;
};
