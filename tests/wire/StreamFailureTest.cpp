// Bad frames and broken streams over a real TCP connection: what readMsg
// delivers and logs for each, and that it never hangs or reads past the
// frame that went wrong.

#include <gtest/gtest.h>

#include <lz4.h>

#include "connection/TCPTransport.h"
#include "tests/support/FakeApplication.h"
#include "tests/testserver/TestServer.h"
#include "tests/support/LogCapture.h"
#include "tests/wire/WireBytes.h"

using namespace zvtest;

namespace {

// Compresses into a buffer of LZ4's worst-case size, so room cannot run out, then trims it to the
// length actually produced.
Bytes lz4Block(const Bytes& plain)
{
    Bytes block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(plain.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(plain.data()),
                                       reinterpret_cast<char*>(block.data()), static_cast<int>(plain.size()),
                                       static_cast<int>(block.size()));
    block.resize(static_cast<size_t>(n));
    return block;
}

// What the peer does after sending its bytes. With Nothing the connection stays open, so a reader
// that wanted more than the bad frame would block instead of ending.
enum class Then
{
    Nothing,
    Fin,
    Reset,
};

struct Case
{
    const char* name;
    Bytes bytes;
    Then then;
    size_t messages;          // delivered before the failure
    std::string expectedLine; // the one line logged; a trailing '*' matches any rest
    // Copied into the connection flags before the transport connects.
    bool txEnded = false;
};

std::vector<Case> cases()
{
    // 36 bytes long: a 33-byte message header and 3 payload bytes. The 32- and 20-byte frames
    // below are therefore too short to hold even a header.
    const Bytes good = messageBytes(16, 1, 2, {7, 7, 7});
    const Bytes goodFrame = frameBytes(0, static_cast<uint32_t>(good.size()), good);
    const Bytes block = lz4Block(good);
    // A message whose header claims 5 payload bytes but which is 40 long.
    const Bytes lying = messageBytes(16, 1, 2, Bytes(7, 1), 5);
    // Compressed, the lie shows up only after decompression: 33 + 5 is 38, not the announced 40.
    const Bytes lyingBlock = lz4Block(lying);
    const uint32_t blockSize = static_cast<uint32_t>(block.size());

    std::vector<Case> all;
    all.push_back({"both sizes zero", frameBytes(0, 0, {}), Then::Nothing, 0,
                   "Data stream corruption, compressedSize=0, uncompressedSize=0"});
    all.push_back({"shorter than a message header", frameBytes(0, 32, Bytes(32, 0)), Then::Nothing, 0,
                   "Data stream corruption, compressedSize=0, uncompressedSize=32"});
    all.push_back({"payload length disagrees with the frame", frameBytes(0, 40, lying), Then::Nothing, 0,
                   "Data stream corruption, compressedSize=0, uncompressedSize=40"});
    all.push_back({"compressed message whose payload length disagrees",
                   frameBytes(static_cast<uint32_t>(lyingBlock.size()), 40, lyingBlock), Then::Nothing, 0,
                   "Data stream corruption, compressedSize=" + std::to_string(lyingBlock.size()) +
                       ", uncompressedSize=40"});
    // The log gives uncompressed size, compressed size and the decoder's result. The pattern fixes
    // the minus sign but leaves the exact negative value open, as it depends on the LZ4 library.
    all.push_back({"corrupt LZ4 block", frameBytes(6, 100, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), Then::Nothing, 0,
                   "Message decompression error (100:6:-*"});
    // The block decompresses without error, but to 36 bytes where the frame announced 50.
    all.push_back({"LZ4 block shorter than announced", frameBytes(blockSize, 50, block), Then::Nothing, 0,
                   "Message decompression error (50:" + std::to_string(blockSize) + ":36)"});
    // One byte over 50 MiB. No body follows, so the size must be refused before any attempt to
    // read it.
    all.push_back({"size over the limit", frameBytes(0, 52428801, {}), Then::Nothing, 0,
                   "Data stream corruption, compressedSize=0, uncompressedSize=52428801"});
    // Both frames go out in one buffer; the first must still be delivered before the second ends
    // the stream.
    Bytes goodThenBad = goodFrame;
    append(goodThenBad, frameBytes(0, 20, Bytes(20, 0)));
    all.push_back({"good frame, then a bad one", goodThenBad, Then::Nothing, 1,
                   "Data stream corruption, compressedSize=0, uncompressedSize=20"});
    // 10 of the 40 announced bytes arrive, and the log line is the same as for a close between
    // frames.
    all.push_back({"body cut short by the peer", frameBytes(0, 40, Bytes(10, 0)), Then::Fin, 0,
                   "Connection 7 remotely disconnected gracefully (rx)"});
    all.push_back({"frame header cut short", Bytes{1, 0, 0}, Then::Fin, 0,
                   "Connection 7 remotely disconnected gracefully (rx)"});
    all.push_back({"peer closes between frames", goodFrame, Then::Fin, 1,
                   "Connection 7 remotely disconnected gracefully (rx)"});
    all.push_back({"peer resets", {}, Then::Reset, 0, "Connection 7 remotely disconnected abruptly (rx)"});
    // Same bytes and close as the case before the reset, but with txEnded set the disconnect must
    // go unlogged.
    all.push_back({"peer closes while the transmit side is down", goodFrame, Then::Fin, 1, "", true});
    return all;
}

// Compares whole lines, or just the part before a trailing '*': "(100:6:-*" accepts "(100:6:-3)".
// A line shorter than that part does not match.
bool matches(const std::string& line, const std::string& pattern)
{
    if (!pattern.empty() && pattern.back() == '*')
        return line.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return line == pattern;
}

} // namespace

TEST(StreamFailure, EachBadStreamEndsWithItsOwnLine)
{
    for (const Case& c : cases())
    {
        SCOPED_TRACE(c.name);
        zvts::TestServer server;
        FakeApplication app;
        ConnectionFlags flags;
        // This id is the 7 in the expected "Connection 7" lines.
        flags.connectionId = 7;
        flags.txEnded = c.txEnded;
        TCPTransport transport(-1, &app, "127.0.0.1", server.port(), false);
        transport.setConnection(nullptr, &flags);
        ASSERT_EQ(transport.connect(), wxString());
        auto session = server.session();
        ASSERT_TRUE(session);

        // Starts after the connection is up, so that anything logged while connecting is not
        // counted against the single expected line.
        LogCapture log;
        if (!c.bytes.empty())
            session->sendRaw(c.bytes);
        if (c.then == Then::Fin)
            session->finish();
        else if (c.then == Then::Reset)
            session->reset();

        size_t delivered = 0;
        // A null message ends the loop, whether the cause was a bad frame, a close or a reset.
        while (MsgPtr msg = transport.readMsg())
        {
            ++delivered;
            EXPECT_EQ(+msg->type, 16);
            EXPECT_EQ(+msg->payloadLength, 3u);
            // Stops a reader that keeps delivering. A failed ASSERT leaves the whole test, so
            // later cases do not run.
            ASSERT_LE(delivered, c.messages);
        }
        EXPECT_EQ(delivered, c.messages);
        const auto lines = log.texts();
        if (c.expectedLine.empty())
        {
            EXPECT_TRUE(lines.empty());
        }
        else
        {
            // Must be an ASSERT, because lines[0] is read next.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(matches(lines[0], c.expectedLine)) << lines[0];
        }
    }
}
