#pragma once

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tests/support/Impairment.h"

// Two network namespaces, A (10.77.0.1) and B (10.77.0.2), each with a TUN
// device, and a forwarder thread that carries the IP packets between the two
// devices through an Impairment (loss, reordering, delay with a fixed seed).
// Whatever A and B exchange, UDP or TCP, crosses the same impaired path.
// Needs root (namespaces, /dev/net/tun).
class TunPair
{
public:
    static constexpr const char* kAddressA = "10.77.0.1";
    static constexpr const char* kAddressB = "10.77.0.2";

    // Null (with a message on standard error) when the namespaces or the
    // devices cannot be made.
    static std::unique_ptr<TunPair> create(const zvtest::ImpairmentSettings& settings);
    ~TunPair();
    TunPair(const TunPair&) = delete;
    TunPair& operator=(const TunPair&) = delete;

    // A socket made inside namespace A or B.
    int socketA(int type) { return socketIn(namespaceA_, type); }
    int socketB(int type) { return socketIn(namespaceB_, type); }
    zvtest::Impairment::Counters counters() { return impairment_.counters(); }

private:
    explicit TunPair(const zvtest::ImpairmentSettings& settings);
    static int socketIn(int namespaceFd, int type);
    void forwardThreadRoutine();

    zvtest::Impairment impairment_;
    int namespaceA_ = -1;
    int namespaceB_ = -1;
    int tunA_ = -1;
    int tunB_ = -1;
    int wake_ = -1;
    std::thread forwarder_;
};

// Address and port as a socket address.
sockaddr_in ipv4Address(const char* address, uint16_t port);
