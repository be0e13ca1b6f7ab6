// Fuzzes the receiving frame layer: the input is a byte stream that arrives
// in pieces (the first byte picks the piece size, so partial reads are
// covered too); readMsg runs until it gives up. Every message it delivers
// must describe exactly the bytes it holds, and nothing may be read past
// the input.

#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "connection/FrameCodec.h"
#include "connection/Transport.h"

namespace {

class NullLog : public wxLog
{
protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {}
};

class BytesTransport : public Transport
{
public:
    BytesTransport(const uint8_t* data, size_t size, size_t piece)
        : Transport(nullptr, "fuzz", 1, false), data_(data), size_(size), piece_(piece)
    {
    }

    wxString getName() const override { return "BytesTransport"; }
    bool needsConnect() const override { return false; }
    wxString connect() override { return wxString(); }
    void close() override {}
    wxString getPeerCertificateInfo() override { return wxString(); }
    void freeSSL() override {}
    int getLastSSLError() const override { return 0; }
    int recv(void* buffer, size_t count) override
    {
        if (count == 0 || offset_ > size_)
            std::abort(); // the frame layer asked for nothing or read past the end
        const size_t n = std::min({count, piece_, size_ - offset_});
        std::memcpy(buffer, data_ + offset_, n);
        offset_ += n;
        return static_cast<int>(n);
    }
    int sslRead(void* buffer, size_t count) override { return recv(buffer, count); }
    int send(const void*, size_t count, bool) override { return static_cast<int>(count); }
    int sslWrite(const void*, size_t count) override { return static_cast<int>(count); }
    int getPeerName(sockaddr*, socklen_t*) override { return ENOTCONN; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t piece_;
    size_t offset_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxInitialize();
    delete wxLog::SetActiveTarget(new NullLog);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = data[0] == 0 ? SIZE_MAX : data[0];
    BytesTransport transport(data + 1, size - 1, piece);
    ConnectionFlags flags;
    transport.setConnection(nullptr, &flags);
    while (const MsgPtr msg = transport.readMsg())
    {
        // The consumer's view: the payload ends where payloadLength says,
        // and those bytes are all there (ASan checks the reads).
        volatile uint8_t sum = msg->type;
        for (uint32_t i = 0; i < msg->payloadLength; ++i)
            sum = static_cast<uint8_t>(sum + msgPayload(msg)[i]);
    }

    // The pure decoder on the same bytes as one frame.
    if (size >= 1 + FrameHeader::kSize)
    {
        const FrameHeader header = FrameHeader::decode(data + 1);
        if (frame::checkHeader(header) == frame::DecodeError::None && header.bodySize() == size - 1 - FrameHeader::kSize)
        {
            auto* body = static_cast<uint8_t*>(std::malloc(header.bodySize()));
            std::memcpy(body, data + 1 + FrameHeader::kSize, header.bodySize());
            frame::DecodeError error;
            int lz4Result;
            if (const MsgPtr msg = frame::decodeBody(header, body, &error, &lz4Result))
            {
                if (msgSize(msg) != header.uncompressedSize)
                    std::abort();
            }
        }
    }
    return 0;
}
