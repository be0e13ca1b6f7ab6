#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "connection/Transport.h"

namespace zvtest {

// A transport over scripted bytes, for the frame layer without sockets:
// reads hand out the queued input (at most `chunk` bytes per call) and then
// the queued results; writes collect into `output` until a programmed
// failure.
class ScriptedTransport : public Transport
{
public:
    explicit ScriptedTransport(Application* application = nullptr, bool secure = false);

    // Input: bytes handed out in calls of at most `chunk` bytes.
    void addInput(const std::vector<uint8_t>& bytes, size_t chunk = SIZE_MAX);
    // Input: one read call that returns `result` with errno `error`.
    void addReadResult(int result, int error);
    // When the input runs out reads return 0 (end of stream).

    // Write call number `call` (from 1) returns `result` with errno `error`.
    void failWrite(int call, int result, int error);

    std::vector<uint8_t> output;
    std::vector<bool> moreFlags; // per plain write call
    int readCalls = 0;
    int writeCalls = 0;
    size_t bytesRead = 0;
    int sslError = 0;

    wxString getName() const override { return "ScriptedTransport"; }
    bool needsConnect() const override { return false; }
    wxString connect() override { return wxString(); }
    void close() override {}
    wxString getPeerCertificateInfo() override { return wxString(); }
    void freeSSL() override {}
    int getLastSSLError() const override { return sslError; }
    int recv(void* buffer, size_t count) override { return read(buffer, count); }
    int sslRead(void* buffer, size_t count) override { return read(buffer, count); }
    int send(const void* buffer, size_t count, bool more) override;
    int sslWrite(const void* buffer, size_t count) override { return send(buffer, count, false); }
    int getPeerName(sockaddr*, socklen_t*) override { return ENOTCONN; }
    bool readsAhead() const override { return readAhead; }

    // Frames are read through the frame layer's read-ahead buffer.
    bool readAhead = false;

private:
    struct Step
    {
        std::vector<uint8_t> bytes;
        size_t offset = 0;
        size_t chunk = SIZE_MAX;
        int result = 0;
        int error = 0;
    };
    int read(void* buffer, size_t count);

    std::deque<Step> input_;
    int failCall_ = 0;
    int failResult_ = 0;
    int failError_ = 0;
};

} // namespace zvtest
