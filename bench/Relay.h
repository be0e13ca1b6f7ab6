#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

// The baseline of the benchmark: the same topology as the client's path
// (fake kernel, a process in the middle, a server on TCP loopback), with
// the middle doing no translation at all.

// The middle process: copies the bytes of the kernel's USB/IP connection
// to a TCP connection to 127.0.0.1:port and back, untouched, one thread
// per direction (like the client's receive and transmit threads). Returns
// when either side closes.
int runRelay(int kernelFd, uint16_t port);

// The far end of the relay: a USB/IP device on 127.0.0.1 (one connection)
// that answers CMD_SUBMIT like the loopback device's source and sink
// endpoints: every IN gets all it asked for, every OUT is taken whole.
class UsbipResponder
{
public:
    UsbipResponder();
    ~UsbipResponder();
    UsbipResponder(const UsbipResponder&) = delete;
    UsbipResponder& operator=(const UsbipResponder&) = delete;

    uint16_t port() const { return port_; }

private:
    void serve();

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> connectionFd_{-1};
    std::atomic<bool> stop_{false};
    std::vector<uint8_t> source_;
    std::thread thread_;
};
